// Log tail: coded events of the producing device's diagnostic log (a record's severity, component
// and event code, a rotation, or a discarded line; never any log text), sent as sealed frames
// bound to one grant and one stream and keyed per record from the 64-byte feature root. Events
// carry a sequence and the source generation of the log file, which only a rotation raises, by
// exactly one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/diagrecord/diagrecord.h"
#include "diagnostics/logtail/catalog.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::logtail {

inline constexpr std::string_view kFeatureName = "log.tail.v1";
inline constexpr uint32_t kFeature = 1283;
inline constexpr std::string_view kSuiteLabel = "CadremFeature/log.tail.v1/E2EE-v1";

inline constexpr uint32_t kDescriptorRecord = 137;
inline constexpr uint32_t kEventRecord = 138;
inline constexpr uint32_t kFrameRecord = 139;  // the frame and its AAD

inline constexpr uint32_t kFieldSet = 1;
inline constexpr uint32_t kKindRecord = 1;
inline constexpr uint32_t kKindRotation = 2;
inline constexpr uint32_t kKindDiscarded = 3;
inline constexpr uint32_t kMaxSeverity = 3;   // INFO, WARN, ERROR
inline constexpr uint32_t kMaxComponent = 5;  // SESSION, TRANSPORT, PROTOCOL, DIAGNOSTIC, SERVICE
inline constexpr uint32_t kMaxEventCode = 8;  // STARTED ... UNAVAILABLE
inline constexpr uint32_t kMaxDiscardedCount = 256;
inline constexpr uint32_t kMinIntervalMs = 50;
inline constexpr uint32_t kMaxEvents = 256;
inline constexpr uint32_t kMaxSealedBytes = 65'536;
inline constexpr std::chrono::seconds kLifetime{300};

inline constexpr std::string_view kErrRootKeyInvalid = "LOG_TAIL_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSenderClosed = "LOG_TAIL_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "LOG_TAIL_RECEIVER_CLOSED";
inline constexpr std::string_view kErrRateLimited = "LOG_TAIL_RATE_LIMITED";
inline constexpr std::string_view kErrIntervalNotElapsed = kErrRateLimited;
inline constexpr std::string_view kErrEventLimit = "LOG_TAIL_EVENT_LIMIT_REACHED";
inline constexpr std::string_view kErrFeatureBytesExceeded = "LOG_TAIL_BYTE_LIMIT_REACHED";
inline constexpr std::string_view kErrByteLimit = kErrFeatureBytesExceeded;
inline constexpr std::string_view kErrDurationExceeded = "LOG_TAIL_DURATION_EXCEEDED";
inline constexpr std::string_view kErrIdleTimeout = "LOG_TAIL_IDLE_TIMEOUT";
inline constexpr std::string_view kErrSourceUnavailable = "LOG_TAIL_SOURCE_UNAVAILABLE";

inline constexpr std::string_view kErrProducerDirectionMismatch =
    "LOG_TAIL_PRODUCER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "LOG_TAIL_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrEventInvalid = "LOG_TAIL_EVENT_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "LOG_TAIL_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "LOG_TAIL_VERSION_MISMATCH";
inline constexpr std::string_view kErrIdInvalid = "LOG_TAIL_ID_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "LOG_TAIL_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "LOG_TAIL_DIRECTION_INVALID";
inline constexpr std::string_view kErrSourceIdentifierInvalid =
    "LOG_TAIL_SOURCE_IDENTIFIER_INVALID";
inline constexpr std::string_view kErrFieldSetInvalid = "LOG_TAIL_FIELD_SET_INVALID";
inline constexpr std::string_view kErrIntervalInvalid = "LOG_TAIL_INTERVAL_INVALID";
inline constexpr std::string_view kErrEventLimitInvalid = "LOG_TAIL_EVENT_LIMIT_INVALID";
inline constexpr std::string_view kErrByteLimitInvalid = "LOG_TAIL_BYTE_LIMIT_INVALID";
inline constexpr std::string_view kErrSourceGenerationInvalid =
    "LOG_TAIL_SOURCE_GENERATION_INVALID";
inline constexpr std::string_view kErrSequenceInvalid = "LOG_TAIL_SEQUENCE_INVALID";
inline constexpr std::string_view kErrEventKindInvalid = "LOG_TAIL_EVENT_KIND_INVALID";
inline constexpr std::string_view kErrSeverityInvalid = "LOG_TAIL_SEVERITY_INVALID";
inline constexpr std::string_view kErrComponentInvalid = "LOG_TAIL_COMPONENT_INVALID";
inline constexpr std::string_view kErrEventCodeInvalid = "LOG_TAIL_EVENT_CODE_INVALID";
inline constexpr std::string_view kErrDiscardedCountInvalid = "LOG_TAIL_DISCARDED_COUNT_INVALID";
inline constexpr std::string_view kErrRecordGenerationInvalid =
    "LOG_TAIL_RECORD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "LOG_TAIL_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "LOG_TAIL_LANE_ID_INVALID";
inline constexpr std::string_view kErrDigestInvalid = "LOG_TAIL_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "LOG_TAIL_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrPlaintextTooLarge = "LOG_TAIL_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrFrameTooLarge = "LOG_TAIL_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "LOG_TAIL_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrEventNonCanonical = "LOG_TAIL_EVENT_NON_CANONICAL";
inline constexpr std::string_view kErrFrameNonCanonical = "LOG_TAIL_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrGenerationMismatch = "LOG_TAIL_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "LOG_TAIL_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "LOG_TAIL_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "LOG_TAIL_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceBindingMismatch =
    "LOG_TAIL_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrSourceGenerationMismatch =
    "LOG_TAIL_SOURCE_GENERATION_MISMATCH";
inline constexpr std::string_view kErrEventResourceBindingMismatch =
    "LOG_TAIL_EVENT_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrEventBindingMismatch = "LOG_TAIL_EVENT_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "LOG_TAIL_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch = "LOG_TAIL_PAYLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kErrSequenceExhausted = "LOG_TAIL_SEQUENCE_EXHAUSTED";
inline constexpr std::string_view kErrSequenceReplayed = "LOG_TAIL_SEQUENCE_REPLAYED";
inline constexpr std::string_view kErrSequenceGap = "LOG_TAIL_SEQUENCE_GAP";
inline constexpr std::string_view kErrSourceGenerationExhausted =
    "LOG_TAIL_SOURCE_GENERATION_EXHAUSTED";
inline constexpr std::string_view kErrSourceGenerationReplayed =
    "LOG_TAIL_SOURCE_GENERATION_REPLAYED";
inline constexpr std::string_view kErrSourceGenerationGap = "LOG_TAIL_SOURCE_GENERATION_GAP";
inline constexpr std::string_view kErrRotationSourceGenerationInvalid =
    "LOG_TAIL_ROTATION_SOURCE_GENERATION_INVALID";

//   [137, 1, tail id, tail generation, producer direction, source identifier, field set,
//    minimum interval (ms), maximum events, maximum sealed bytes]
struct ResourceDescriptor {
  Bytes tail_id{};
  uint32_t tail_generation = 0;
  uint32_t producer_direction = 0;
  uint32_t source_identifier = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_events = 0;
  uint32_t maximum_sealed_bytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

//   [138, 1, tail id, tail generation, source generation, sequence, kind, ...]
//     record     severity, component, event code    (10 items)
//     rotation   -                                  (7 items)
//     discarded  discarded count                    (8 items)
// Fields of another kind are neither encoded nor checked, and read as 0.
struct Event {
  Bytes tail_id{};
  uint32_t tail_generation = 0;
  uint32_t source_generation = 0;
  uint32_t sequence = 0;
  uint32_t kind = 0;
  uint32_t severity = 0;
  uint32_t component = 0;
  uint32_t event_code = 0;
  uint32_t discarded_count = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// What a producer hands to the Sender, which adds the tail, the source generation and the
// sequence.
struct UnsequencedEvent {
  uint32_t kind = 0;
  uint32_t severity = 0;
  uint32_t component = 0;
  uint32_t event_code = 0;
  uint32_t discarded_count = 0;
};

// `source_generation` 0 binds any generation.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;  // the producer's
  Bytes tail_id{};
  uint32_t tail_generation = 0;
  uint32_t source_identifier = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_events = 0;
  uint32_t maximum_sealed_bytes = 0;
  uint32_t source_generation = 0;
};

// Both ends are built from one; it names the generation the stream starts at (not 0).
struct ReceiverContext {
  Context context{};
  uint32_t producer_direction = 0;
};

//   [139, 1, generation, grant id, lane id, direction, tail id, tail generation, source
//    identifier, field set, minimum interval, maximum events, maximum sealed bytes, source
//    generation, sequence, event kind, SHA-256 of the event, ciphertext]
//                                                 (frame; the AAD has the ciphertext's length)
struct Header {
  collabrecord::Binding binding{};
  Bytes tail_id{};
  uint32_t tail_generation = 0;
  uint32_t source_identifier = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_events = 0;
  uint32_t maximum_sealed_bytes = 0;
  uint32_t source_generation = 0;
  uint32_t sequence = 0;
  uint32_t event_kind = 0;
  Bytes payload_sha256{};
  uint32_t ciphertext_length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

struct Family {
  using Header = logtail::Header;
  using Record = Event;
  using Context = logtail::Context;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = diagrecord::kDerivation;
  static constexpr size_t kRootSize = diagrecord::kRootSize;
  static constexpr size_t kCiphertextMin = diagrecord::kCiphertextMin;
  static constexpr size_t kCiphertextMax = diagrecord::kCiphertextMax;
  static constexpr bool kPayloadDigest = true;
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 18,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = kErrFrameTooLarge,
      .max_frame_bytes = diagrecord::kMaxFrameBytes,
      .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
  };
  static constexpr collabrecord::Codes kCodes{
      .generation_invalid = kErrRecordGenerationInvalid,
      .grant_id_invalid = kErrGrantIdInvalid,
      .lane_id_invalid = kErrLaneIdInvalid,
      .direction_invalid = kErrDirectionInvalid,
      .root_key_invalid = kErrRootKeyInvalid,
      .sender_closed = kErrSenderClosed,
      .receiver_closed = kErrReceiverClosed,
      .exhausted = kErrSequenceExhausted,
      .replayed = kErrSequenceReplayed,
      .gap = kErrSequenceGap,
      .generation_mismatch = kErrGenerationMismatch,
      .grant_mismatch = kErrGrantBindingMismatch,
      .lane_mismatch = kErrLaneBindingMismatch,
      .direction_mismatch = kErrDirectionMismatch,
      .authentication_failed = kErrAuthenticationFailed,
      .payload_digest_mismatch = kErrPayloadDigestMismatch,
      .binding_mismatch = kErrEventBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = {},
  };

  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Event& ev, const Context& c);
  static Result<Event> unmarshal_record(ByteView plaintext, const Context& c);
  static Header make_header(const Context& c, const Event& ev);
  static bool record_matches(const Event& ev, const Header& h);
  static Status bind_resource(const Header& h, const Context& c);
  static Status validate_open(ByteView root, const Context& c);
};

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_event(const Event& ev);
Result<Event> unmarshal_event(ByteView data);
Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// Seals one complete event; opening is the Receiver's alone.
Result<Bytes> seal(ByteView root, const Context& c, const Event& ev);

// Numbers events, follows the source generation across rotations, spaces them by the minimum
// interval and keeps the count and byte limits. A refused event leaves it unchanged.
class Sender {
 public:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Result<Bytes> seal(const UnsequencedEvent& event);
  void close();

 private:
  friend Result<std::unique_ptr<Sender>> new_sender_with_clock_and_sequence(ByteView,
                                                                            const ReceiverContext&,
                                                                            const SteadyClock&,
                                                                            uint32_t);
  Sender(ByteView root, const ReceiverContext& c, const SteadyClock& clock, uint32_t first);
  void close_locked();

  std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  uint32_t next_;
  uint32_t source_generation_;
  diagrecord::Meter meter_;
  const SteadyClock* clock_;
  bool closed_ = false;
};

// Accepts only the next sequence and a source generation that stays, or rises by one with a
// rotation. It does not space events: the session paces what it receives. It keeps no event.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Result<Event> receive(ByteView frame);
  void close();

 private:
  friend Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView, const ReceiverContext&,
                                                                   const SteadyClock&);
  Receiver(ByteView root, const ReceiverContext& c, const SteadyClock& clock);
  Result<Event> receive_locked(ByteView frame, SteadyTime now);
  void close_locked();

  std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  uint32_t next_ = 1;
  uint32_t source_generation_;
  diagrecord::Meter meter_;
  const SteadyClock* clock_;
  bool closed_ = false;
};

// The clock outlives the stream. The first sequence must not be 0.
Result<std::unique_ptr<Sender>> new_sender_with_clock_and_sequence(ByteView root,
                                                                   const ReceiverContext& c,
                                                                   const SteadyClock& clock,
                                                                   uint32_t first_sequence);
Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root, const ReceiverContext& c,
                                                          const SteadyClock& clock);

}  // namespace cadrem::logtail
