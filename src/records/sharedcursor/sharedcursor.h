// Shared cursor: each end shows its pointer over a shared surface to the other. Positions travel
// as sealed datagrams on a lane that may lose or reorder them, so the Receiver keeps only the
// newest position and drops older ones without an error (latest wins).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::sharedcursor {

inline constexpr uint32_t kFeature = 1538;
inline constexpr std::string_view kSuiteLabel = "CadremFeature/collab.shared-cursor.v1/E2EE-v1";

inline constexpr uint32_t kPayloadRecord = 116;
inline constexpr uint32_t kDatagramRecord = 117;  // the datagram and its AAD
inline constexpr uint32_t kSurfaceDescriptorRecord = 1538;

inline constexpr size_t kRootSize = 32;
inline constexpr size_t kMaxSealPlaintext = 64;
inline constexpr size_t kMinCiphertext = 16;
inline constexpr size_t kMaxCiphertext = 80;
inline constexpr size_t kMaxDatagramBytes = 256;
inline constexpr uint32_t kMaxCoordinate = 65535;

// Results of Receive that are not failures.
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kStaleSequence = "stale-sequence";
inline constexpr std::string_view kStaleSurface = "stale-surface";

inline constexpr std::string_view kErrRootKeyInvalid = "SHARED_CURSOR_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSequenceInvalid = "SHARED_CURSOR_SEQUENCE_INVALID";
inline constexpr std::string_view kErrSequenceExhausted = "SHARED_CURSOR_SEQUENCE_EXHAUSTED";
inline constexpr std::string_view kErrSenderClosed = "SHARED_CURSOR_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "SHARED_CURSOR_RECEIVER_CLOSED";
inline constexpr std::string_view kErrDatagramTooLarge = "SHARED_CURSOR_DATAGRAM_TOO_LARGE";
inline constexpr std::string_view kErrDatagramInvalid = "SHARED_CURSOR_DATAGRAM_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "SHARED_CURSOR_VERSION_MISMATCH";
inline constexpr std::string_view kErrGenerationInvalid = "SHARED_CURSOR_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "SHARED_CURSOR_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "SHARED_CURSOR_LANE_ID_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "SHARED_CURSOR_DIRECTION_INVALID";
inline constexpr std::string_view kErrSurfaceIdInvalid = "SHARED_CURSOR_SURFACE_ID_INVALID";
inline constexpr std::string_view kErrSurfaceGenerationInvalid =
    "SHARED_CURSOR_SURFACE_GENERATION_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "SHARED_CURSOR_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrDatagramNonCanonical = "SHARED_CURSOR_DATAGRAM_NON_CANONICAL";
inline constexpr std::string_view kErrGenerationMismatch = "SHARED_CURSOR_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "SHARED_CURSOR_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "SHARED_CURSOR_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "SHARED_CURSOR_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "SHARED_CURSOR_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadBindingMismatch =
    "SHARED_CURSOR_PAYLOAD_BINDING_MISMATCH";
inline constexpr std::string_view kErrPlaintextTooLarge = "SHARED_CURSOR_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "SHARED_CURSOR_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "SHARED_CURSOR_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrPayloadInvalid = "SHARED_CURSOR_PAYLOAD_INVALID";
inline constexpr std::string_view kErrPayloadNonCanonical = "SHARED_CURSOR_PAYLOAD_NON_CANONICAL";
inline constexpr std::string_view kErrCoordinateInvalid = "SHARED_CURSOR_COORDINATE_INVALID";
inline constexpr std::string_view kErrVisibilityInvalid = "SHARED_CURSOR_VISIBILITY_INVALID";

// The grant's resource: [1538, 1, surface id, surface generation].
struct SurfaceDescriptor {
  Bytes surface_id{};
  uint32_t surface_generation = 0;
  friend bool operator==(const SurfaceDescriptor&, const SurfaceDescriptor&) = default;
};

// What the caller hands to the Sender.
struct Sample {
  uint32_t x = 0;  // 0..65535
  uint32_t y = 0;
  uint32_t visibility = 0;  // 0 or 1
};

// The plaintext: [116, 1, surface id, surface generation, sequence, x, y, visibility].
struct Payload {
  Bytes surface_id{};
  uint32_t surface_generation = 0;
  uint32_t sequence = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t visibility = 0;
  friend bool operator==(const Payload&, const Payload&) = default;
};

struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};  // the datagram lane identifier
  uint32_t direction = 0;
};

struct ReceiverContext {
  Context context{};
  Bytes surface_id{};
  uint32_t surface_generation = 0;
};

//   [117, 1, generation, grant id, lane id, direction, surface id, surface generation, sequence,
//    ciphertext]                                  (datagram; the AAD has the ciphertext's length)
struct Header {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes surface_id{};
  uint32_t surface_generation = 0;
  uint32_t sequence = 0;
  uint32_t ciphertext_length = 0;  // 16..80
  friend bool operator==(const Header&, const Header&) = default;
};

using Datagram = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

// The table the shared protection runs on.
struct Family {
  using Header = sharedcursor::Header;
  using Record = Payload;
  using Context = sharedcursor::Context;
  using ReceiverContext = sharedcursor::ReceiverContext;
  using SenderInput = Sample;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kLengthPrefixed;
  static constexpr size_t kRootSize = sharedcursor::kRootSize;
  static constexpr size_t kCiphertextMin = kMinCiphertext;
  static constexpr size_t kCiphertextMax = kMaxCiphertext;
  static constexpr size_t kMaxSealPlaintext = sharedcursor::kMaxSealPlaintext;
  static constexpr bool kPayloadDigest = false;
  // Latest wins: a sample that fails to seal may leave a hole, which the receiver never notices.
  static constexpr bool kAdvanceBeforeSeal = true;
  static constexpr cbor::RecordFormat kFrame{
      .kind = kDatagramRecord,
      .items = 10,
      .frame_code = kErrDatagramInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrDatagramNonCanonical,
      .size_code = kErrDatagramTooLarge,
      .max_frame_bytes = kMaxDatagramBytes,
      .max_byte_string_bytes = kMaxDatagramBytes,
  };
  static constexpr collabrecord::Codes kCodes{
      .generation_invalid = kErrGenerationInvalid,
      .grant_id_invalid = kErrGrantIdInvalid,
      .lane_id_invalid = kErrLaneIdInvalid,
      .direction_invalid = kErrDirectionInvalid,
      .root_key_invalid = kErrRootKeyInvalid,
      .sender_closed = kErrSenderClosed,
      .receiver_closed = kErrReceiverClosed,
      .exhausted = kErrSequenceExhausted,
      .replayed = {},
      .gap = {},
      .generation_mismatch = kErrGenerationMismatch,
      .grant_mismatch = kErrGrantBindingMismatch,
      .lane_mismatch = kErrLaneBindingMismatch,
      .direction_mismatch = kErrDirectionMismatch,
      .authentication_failed = kErrAuthenticationFailed,
      .payload_digest_mismatch = {},
      .binding_mismatch = kErrPayloadBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = kErrPlaintextTooLarge,
  };

  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Payload& p, const Context&);
  static Result<Payload> unmarshal_record(ByteView plaintext, const Context&);
  static Header make_header(const Context& c, const Payload& p);
  static bool record_matches(const Payload& p, const Header& h);
  static uint32_t sequence(const Header& h) { return h.sequence; }

  static Status validate_sender(ByteView root, const ReceiverContext& c, uint32_t first);
  static Payload stamp(const ReceiverContext& c, Sample sample, uint32_t sequence);
  static void close_sender(ReceiverContext&, uint32_t&) {}
};

using Sender = collabrecord::Sender<Family>;

// What Receive reports when nothing failed: kAccepted with the payload, or one of the stale
// results with an empty payload.
struct Delivery {
  std::string_view result;
  Payload payload{};
};

// Latest wins: a datagram for another surface or generation is stale without being opened, and
// one whose sequence is not above the newest accepted one is stale once opened. Only an accepted
// datagram changes the Receiver.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Result<Delivery> receive(ByteView datagram);
  uint32_t latest_sequence() const;
  void close();

 private:
  friend Result<std::unique_ptr<Receiver>> new_receiver(ByteView, const ReceiverContext&);
  Receiver(ByteView root, const ReceiverContext& c) : root_(root), context_(c) {}

  mutable std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  uint32_t latest_ = 0;
  bool closed_ = false;
};

Result<Bytes> marshal_surface_descriptor(const SurfaceDescriptor& d);
Result<SurfaceDescriptor> unmarshal_surface_descriptor(ByteView data);
Result<Bytes> marshal_payload(const Payload& p);
Result<Payload> unmarshal_payload(ByteView data);

Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_datagram(const Datagram& d);
Result<Datagram> unmarshal_datagram(ByteView data);
Result<KeyMaterial> derive(ByteView root, const Header& h);
Result<Bytes> seal(ByteView root, const Context& c, const Payload& p);
Result<Payload> open(ByteView root, const Context& expected, ByteView datagram);

// Each seal spends one sequence, also when the sample is refused.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c, uint32_t first);
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c);

}  // namespace cadrem::sharedcursor

extern template class cadrem::collabrecord::Sender<cadrem::sharedcursor::Family>;
