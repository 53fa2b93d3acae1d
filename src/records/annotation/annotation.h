// Annotation: both ends draw strokes over a shared surface. A stroke begins at one point, grows by
// appended points, ends, may be undone once ended, and a clear removes everything. Each drawing
// step is one event record, sealed into a frame by the shared collaboration protection; the
// Receiver replays events into the stroke state strictly in order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::annotation {

inline constexpr uint32_t kFeature = 1537;
inline constexpr std::string_view kSuiteLabel = "CadremFeature/collab.annotation.v1/E2EE-v1";

inline constexpr uint32_t kEventRecord = 118;
inline constexpr uint32_t kFrameRecord = 119;  // the frame and its AAD
inline constexpr uint32_t kSurfaceDescriptorRecord = 120;

inline constexpr uint32_t kKindBegin = 1;
inline constexpr uint32_t kKindAppend = 2;
inline constexpr uint32_t kKindEnd = 3;
inline constexpr uint32_t kKindUndo = 4;
inline constexpr uint32_t kKindClear = 5;

inline constexpr size_t kRootSize = 32;
inline constexpr size_t kMaxEventBytes = 384;
inline constexpr size_t kMinCiphertext = 16;
inline constexpr size_t kMaxCiphertext = 400;
inline constexpr size_t kMaxFrameBytes = 512;
inline constexpr uint32_t kMaxCoordinate = 65535;
inline constexpr uint32_t kMaxWidth = 65535;
inline constexpr size_t kMaxAppendPoints = 24;
inline constexpr size_t kMaxActiveStrokes = 8;
inline constexpr size_t kMaxCompletedStrokes = 256;
inline constexpr uint32_t kMaxTotalPoints = 32768;

// Protection layer.
inline constexpr std::string_view kErrRootKeyInvalid = "ANNOTATION_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSequenceInvalid = "ANNOTATION_SEQUENCE_INVALID";
inline constexpr std::string_view kErrSequenceExhausted = "ANNOTATION_SEQUENCE_EXHAUSTED";
inline constexpr std::string_view kErrSenderClosed = "ANNOTATION_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "ANNOTATION_RECEIVER_CLOSED";
inline constexpr std::string_view kErrFrameTooLarge = "ANNOTATION_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrFrameInvalid = "ANNOTATION_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "ANNOTATION_VERSION_MISMATCH";
inline constexpr std::string_view kErrGenerationInvalid = "ANNOTATION_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "ANNOTATION_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "ANNOTATION_LANE_ID_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "ANNOTATION_DIRECTION_INVALID";
inline constexpr std::string_view kErrSurfaceIdInvalid = "ANNOTATION_SURFACE_ID_INVALID";
inline constexpr std::string_view kErrSurfaceGenerationInvalid =
    "ANNOTATION_SURFACE_GENERATION_INVALID";
inline constexpr std::string_view kErrEventKindInvalid = "ANNOTATION_EVENT_KIND_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "ANNOTATION_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrFrameNonCanonical = "ANNOTATION_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrGenerationMismatch = "ANNOTATION_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "ANNOTATION_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "ANNOTATION_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "ANNOTATION_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "ANNOTATION_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrEventBindingMismatch = "ANNOTATION_EVENT_BINDING_MISMATCH";
inline constexpr std::string_view kErrPlaintextTooLarge = "ANNOTATION_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrSurfaceMismatch = "ANNOTATION_SURFACE_MISMATCH";
inline constexpr std::string_view kErrSequenceReplayed = "ANNOTATION_SEQUENCE_REPLAYED";
inline constexpr std::string_view kErrSequenceGap = "ANNOTATION_SEQUENCE_GAP";
// Records and stroke state.
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "ANNOTATION_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "ANNOTATION_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrEventInvalid = "ANNOTATION_EVENT_INVALID";
inline constexpr std::string_view kErrEventNonCanonical = "ANNOTATION_EVENT_NON_CANONICAL";
inline constexpr std::string_view kErrStrokeIdInvalid = "ANNOTATION_STROKE_ID_INVALID";
inline constexpr std::string_view kErrCoordinateInvalid = "ANNOTATION_COORDINATE_INVALID";
inline constexpr std::string_view kErrWidthInvalid = "ANNOTATION_WIDTH_INVALID";
inline constexpr std::string_view kErrRgbaInvalid = "ANNOTATION_RGBA_INVALID";
inline constexpr std::string_view kErrPointsInvalid = "ANNOTATION_POINTS_INVALID";
inline constexpr std::string_view kErrStrokeIdReused = "ANNOTATION_STROKE_ID_REUSED";
inline constexpr std::string_view kErrActiveStrokeLimitExceeded =
    "ANNOTATION_ACTIVE_STROKE_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrPointLimitExceeded = "ANNOTATION_POINT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrCompletedStrokeLimitExceeded =
    "ANNOTATION_COMPLETED_STROKE_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrStrokeNotActive = "ANNOTATION_STROKE_NOT_ACTIVE";
inline constexpr std::string_view kErrStrokeNotCompleted = "ANNOTATION_STROKE_NOT_COMPLETED";

// The grant's resource: [120, 1, surface id, surface generation].
struct SurfaceDescriptor {
  Bytes surface_id{};  // 16 bytes
  uint32_t surface_generation = 0;
  friend bool operator==(const SurfaceDescriptor&, const SurfaceDescriptor&) = default;
};

struct Point {
  uint32_t x = 0;  // 0..65535
  uint32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One drawing step. Fields a kind does not use are neither written nor read, and are empty or 0
// after decoding.
//
//   [118, 1, surface id, surface generation, sequence, kind, ...]
//     begin   stroke id, x, y, width, rgba       (11 items; the point precedes width and colour)
//     append  stroke id, [x1, y1, ... xn, yn]    (8 items, 1..24 points)
//     end     stroke id                          (7 items)
//     undo    stroke id                          (7 items)
//     clear                                      (6 items)
struct Event {
  Bytes surface_id{};
  Bytes stroke_id{};
  uint32_t surface_generation = 0;
  uint32_t sequence = 0;
  uint32_t kind = 0;
  uint32_t width = 0;
  uint32_t rgba = 0;
  Point point{};
  std::vector<Point> points{};
  friend bool operator==(const Event&, const Event&) = default;
};

// The binding of one stream: who seals, under which grant, on which stream.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};  // 16 bytes
  Bytes lane_id{};   // the stream identifier, 16 bytes
  uint32_t direction = 0;
};

struct ReceiverContext {
  Context context{};
  Bytes surface_id{};
  uint32_t surface_generation = 0;
};

// In the clear, in wire order:
//   [119, 1, generation, grant id, lane id, direction, surface id, surface generation, sequence,
//    kind, ciphertext]                            (frame; the AAD has the ciphertext's length)
struct Header {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes surface_id{};
  uint32_t surface_generation = 0;
  uint32_t sequence = 0;
  uint32_t event_kind = 0;
  uint32_t ciphertext_length = 0;  // 16..400
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedEvent = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

struct Stroke {
  Bytes stroke_id{};
  uint32_t width = 0;
  uint32_t rgba = 0;
  std::vector<Point> points{};
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

struct Snapshot {
  uint32_t next_sequence = 0;
  std::vector<Stroke> active{};     // no defined order
  std::vector<Stroke> completed{};  // in the order they ended
  uint32_t total_points = 0;
};

// The stroke state a Receiver builds.
struct State {
  uint32_t total = 0;
  std::map<Bytes, Stroke> active{};
  std::vector<Stroke> completed{};
};

// The table the shared protection runs on.
struct Family {
  using Header = annotation::Header;
  using Record = Event;
  using Context = annotation::Context;
  using ReceiverContext = annotation::ReceiverContext;
  using SenderInput = Event;
  using State = annotation::State;
  using Snapshot = annotation::Snapshot;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kLengthPrefixed;
  static constexpr size_t kRootSize = annotation::kRootSize;
  static constexpr size_t kCiphertextMin = kMinCiphertext;
  static constexpr size_t kCiphertextMax = kMaxCiphertext;
  static constexpr size_t kMaxSealPlaintext = kMaxEventBytes;
  static constexpr bool kPayloadDigest = false;
  static constexpr bool kAdvanceBeforeSeal = false;
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 11,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = kErrFrameTooLarge,
      .max_frame_bytes = kMaxFrameBytes,
      .max_byte_string_bytes = kMaxFrameBytes,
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
      .replayed = kErrSequenceReplayed,
      .gap = kErrSequenceGap,
      .generation_mismatch = kErrGenerationMismatch,
      .grant_mismatch = kErrGrantBindingMismatch,
      .lane_mismatch = kErrLaneBindingMismatch,
      .direction_mismatch = kErrDirectionMismatch,
      .authentication_failed = kErrAuthenticationFailed,
      .payload_digest_mismatch = {},
      .binding_mismatch = kErrEventBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = kErrPlaintextTooLarge,
  };

  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Event& event, const Context&);
  static Result<Event> unmarshal_record(ByteView plaintext, const Context&);
  static Header make_header(const Context& c, const Event& event);
  static bool record_matches(const Event& event, const Header& h);
  static uint32_t sequence(const Header& h) { return h.sequence; }

  static Status validate_sender(ByteView root, const ReceiverContext& c, uint32_t first);
  static Event stamp(const ReceiverContext& c, Event event, uint32_t sequence);
  static void close_sender(ReceiverContext&, uint32_t&) {}

  static Status validate_receiver(ByteView root, const ReceiverContext& c);
  static Status check_resource(const Header& h, const ReceiverContext& c);
  static Status admit(const State&, const ReceiverContext&, const Header&) { return ok(); }
  static Status apply(State& state, const ReceiverContext&, const Event& event);
  static Snapshot snapshot(const State& state, uint32_t next);
  static void close_receiver(State& state, ReceiverContext&, uint32_t& next);
};

using Sender = collabrecord::Sender<Family>;
using Receiver = collabrecord::Receiver<Family>;

Result<Bytes> marshal_surface_descriptor(const SurfaceDescriptor& d);
Result<SurfaceDescriptor> unmarshal_surface_descriptor(ByteView data);

// The plaintext of one event, 1 to 384 bytes.
Result<Bytes> marshal_event(const Event& event);
Result<Event> unmarshal_event(ByteView data);

Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedEvent& e);
Result<EncryptedEvent> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// Deterministic: the same root, context and event give the same frame.
Result<Bytes> seal(ByteView root, const Context& c, const Event& event);
Result<Event> open(ByteView root, const Context& expected, ByteView frame);

// The Sender replaces the event's surface and sequence with its own; a sequence is spent only by
// a frame that was produced.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c, uint32_t first);
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c);

}  // namespace cadrem::annotation

extern template class cadrem::collabrecord::Sender<cadrem::annotation::Family>;
extern template class cadrem::collabrecord::Receiver<cadrem::annotation::Family>;
