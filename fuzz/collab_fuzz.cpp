// Feeds one input to a decoder of the collaboration records, chosen by the first byte; the rest is
// the record. Whatever a decoder accepts must encode back to exactly the input. Accepted events
// and operations are also sealed and opened again, and the replay selectors drive a Sender and a
// Receiver with a run of records and check the replica's limits after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/utf8.h"
#include "records/annotation/annotation.h"
#include "records/document/document.h"
#include "records/playback/playback.h"
#include "records/sharedcursor/sharedcursor.h"
#include "records/whiteboard/whiteboard.h"

namespace {

using namespace cadrem;

// Aborting ends the process, which is how the fuzzer learns that an input broke a rule. Unlike
// assert, the test stays in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// A rejected input passes, since refusing bytes is a valid outcome. Once a value was accepted, a
// marshal that fails counts as much as one that yields different bytes.
template <typename T, typename Marshal>
void check_reencodes(ByteView data, const Result<T>& decoded, Marshal marshal) {
  if (!decoded) return;
  auto bytes = marshal(*decoded);
  check(bytes && equal_bytes(*bytes, data));
}

// A decoded frame re-encodes to its input, and its AAD is the one its header implies.
template <typename Decoded, typename MarshalEncrypted, typename MarshalAad>
void check_frame(ByteView data, const Result<Decoded>& decoded, MarshalEncrypted marshal,
                 MarshalAad aad) {
  check_reencodes(data, decoded, marshal);
  // check_reencodes returns quietly on a rejected input, so the result has to be tested again
  // before its header is read.
  if (!decoded) return;
  auto rebuilt = aad(decoded->header);
  check(rebuilt && equal_bytes(*rebuilt, decoded->aad));
}

// Fixed roots and identifiers make a run repeatable and let a saved input hold a frame that really
// opens. Changing one of them makes the corpus frames sealed under the old values unacceptable.
// Playback takes the 64-byte root, the other records the 32-byte one.
const Bytes kRoot32(32, 0x52);
const Bytes kRoot64(64, 0x64);
const Bytes kGrant(16, 0x47);
const Bytes kLane(16, 0x4C);
const Bytes kResource(16, 0x53);
const Bytes kMedia(32, 0x4D);
// In milliseconds, so ten minutes. Playback records are decoded and encoded against this length,
// and the replica's position may not pass it.
constexpr uint32_t kDuration = 600'000;

// Records of a run: each is preceded by its length in one byte.
std::vector<ByteView> split(ByteView data) {
  std::vector<ByteView> parts;
  ByteReader r(data);
  while (auto n = r.u8()) {
    // A length beyond the end is cut to what is left, so a damaged tail still gives a part. The
    // bytes 02 AA BB 05 CC give {AA BB} and {CC}. A length of 0 gives an empty part, and the loop
    // ends when no length byte remains.
    auto part = r.take(std::min<size_t>(*n, r.remaining()));
    if (!part) break;
    parts.push_back(*part);
  }
  return parts;
}

// ---- annotation ----

annotation::ReceiverContext annotation_context() {
  // Sealing, opening and both ends of a run build their context here, so they agree on each field.
  return {.context = {.generation = 1, .grant_id = kGrant, .lane_id = kLane, .direction = 1},
          .surface_id = kResource,
          .surface_generation = 1};
}

void fuzz_annotation_event(ByteView data) {
  auto e = annotation::unmarshal_event(data);
  check_reencodes(data, e, annotation::marshal_event);
  if (!e) return;
  const auto c = annotation_context();
  auto frame = annotation::seal(kRoot32, c.context, *e);
  // An event that decodes must also be sealable. The test also has to come before the dereference
  // of the frame below.
  check(frame.has_value());
  auto opened = annotation::open(kRoot32, c.context, *frame);
  check(opened && *opened == *e);
}

// Drives a sender and receiver pair through a list of events. Parts that do not decode, or that
// the sender refuses, are skipped so that the later ones still get their turn.
void fuzz_annotation_run(ByteView data) {
  const auto c = annotation_context();
  auto sender = std::move(*annotation::new_sender(kRoot32, c, 1));
  auto receiver = std::move(*annotation::new_receiver(kRoot32, c));
  for (ByteView part : split(data)) {
    auto e = annotation::unmarshal_event(part);
    if (!e) continue;
    auto frame = sender->seal(*e);
    if (!frame) continue;
    if (!receiver->receive(*frame)) return;  // refused: the stream would end here
    const auto snap = receiver->snapshot();
    check(snap.active.size() <= annotation::kMaxActiveStrokes);
    check(snap.completed.size() <= annotation::kMaxCompletedStrokes);
    check(snap.total_points <= annotation::kMaxTotalPoints);
    // The total is counted again from the strokes, active and completed together, so a running
    // count that drifts from the stored points is caught even while it stays under the limit.
    size_t points = 0;
    for (const auto& s : snap.active) points += s.points.size();
    for (const auto& s : snap.completed) points += s.points.size();
    check(points == snap.total_points);
  }
}

// ---- shared cursor ----

sharedcursor::ReceiverContext cursor_context() {
  return {.context = {.generation = 1, .grant_id = kGrant, .lane_id = kLane, .direction = 2},
          .surface_id = kResource,
          .surface_generation = 1};
}

// The payload is sealed and opened with the free functions, which need no sender or receiver, so
// its sequence number is not held against earlier ones here.
void fuzz_cursor_payload(ByteView data) {
  auto p = sharedcursor::unmarshal_payload(data);
  check_reencodes(data, p, sharedcursor::marshal_payload);
  if (!p) return;
  const auto c = cursor_context();
  auto datagram = sharedcursor::seal(kRoot32, c.context, *p);
  check(datagram.has_value());
  auto opened = sharedcursor::open(kRoot32, c.context, *datagram);
  check(opened && *opened == *p);
}

// The parts go to the receiver as raw datagrams, with no decoder or sender in front, so a part
// gets past it only if it was already sealed under kRoot32 and this context.
void fuzz_cursor_receive(ByteView data) {
  auto receiver = std::move(*sharedcursor::new_receiver(kRoot32, cursor_context()));
  for (ByteView part : split(data)) {
    const uint32_t before = receiver->latest_sequence();
    auto got = receiver->receive(part);
    // Checked after refused datagrams too: whatever arrives, the latest sequence may stay or rise
    // but not fall back.
    check(receiver->latest_sequence() >= before);
    // A call can succeed with a result other than kAccepted, so both are tested. After accepting
    // sequence 9, the receiver must report 9 as its latest.
    if (got && got->result == sharedcursor::kAccepted) {
      check(got->payload.sequence == receiver->latest_sequence());
    }
  }
}

// ---- document ----

document::ReceiverContext document_context(uint32_t interval) {
  return {.context = {.generation = 1, .grant_id = kGrant, .lane_id = kLane, .direction = 1},
          .document_id = kResource,
          .document_generation = 1,
          .writer_direction = 1,
          .snapshot_interval = interval};
}

void fuzz_document_operation(ByteView data) {
  auto op = document::unmarshal_operation(data);
  check_reencodes(data, op, document::marshal_operation);
  if (!op) return;
  // The interval has no effect here, because seal and open are given the inner context, which does
  // not contain it.
  const auto c = document_context(128);
  auto frame = document::seal(kRoot32, c.context, *op);
  check(frame.has_value());
  auto opened = document::open(kRoot32, c.context, *frame);
  check(opened && *opened == *op);
}

void fuzz_document_run(ByteView data) {
  // The first byte sets the interval, so an empty input has to leave before data[0] and
  // subspan(1).
  if (data.empty()) return;
  // The remainder plus one keeps the interval between 1 and kMaxSnapshotInterval, so 0 cannot
  // occur: a first byte of 0 gives 1.
  const auto c = document_context(1 + data[0] % document::kMaxSnapshotInterval);
  auto sender = std::move(*document::new_sender(kRoot32, c, 1));
  auto receiver = std::move(*document::new_receiver(kRoot32, c));
  for (ByteView part : split(data.subspan(1))) {
    auto op = document::unmarshal_operation(part);
    if (!op) continue;
    auto frame = sender->seal(*op);
    if (!frame) continue;
    // Taken before receive, because a refused operation must leave the text and the version as
    // they were, and that can be compared only with an earlier copy.
    const auto before = receiver->snapshot();
    if (!receiver->receive(*frame)) {
      const auto after = receiver->snapshot();
      check(after.text_bytes == before.text_bytes);
      check(after.document_version == before.document_version);
      return;
    }
    const auto snap = receiver->snapshot();
    check(snap.text_bytes.size() <= document::kMaxTextBytes);
    // Tested after each accepted operation, since an edit that cut through a multi-byte character
    // would leave invalid UTF-8 behind.
    check(utf8_valid(as_chars(snap.text_bytes)));
    check(snap.mutations_since_snapshot <= c.snapshot_interval);
  }
}

// ---- whiteboard ----

whiteboard::ReceiverContext whiteboard_context(uint32_t interval) {
  // The stream's direction and the writer's direction are both 2 here, while the document context
  // uses 1 for both.
  return {.context = {.generation = 1, .grant_id = kGrant, .lane_id = kLane, .direction = 2},
          .board_id = kResource,
          .board_generation = 1,
          .writer_direction = 2,
          .snapshot_interval = interval};
}

void fuzz_whiteboard_operation(ByteView data) {
  auto op = whiteboard::unmarshal_operation(data);
  check_reencodes(data, op, whiteboard::marshal_operation);
  if (!op) return;
  const auto c = whiteboard_context(128);
  auto frame = whiteboard::seal(kRoot32, c.context, *op);
  check(frame.has_value());
  auto opened = whiteboard::open(kRoot32, c.context, *frame);
  check(opened && *opened == *op);
}

void fuzz_whiteboard_run(ByteView data) {
  if (data.empty()) return;
  // As in the document run, the first byte picks an interval of at least 1 and the parts start
  // after it.
  const auto c = whiteboard_context(1 + data[0] % whiteboard::kMaxSnapshotInterval);
  auto sender = std::move(*whiteboard::new_sender(kRoot32, c, 1));
  auto receiver = std::move(*whiteboard::new_receiver(kRoot32, c));
  for (ByteView part : split(data.subspan(1))) {
    auto op = whiteboard::unmarshal_operation(part);
    if (!op) continue;
    auto frame = sender->seal(*op);
    if (!frame) continue;
    if (!receiver->receive(*frame)) return;
    const auto snap = receiver->snapshot();
    check(snap.strokes.size() <= whiteboard::kMaxObjects);
    size_t points = 0;
    for (const auto& s : snap.strokes) points += s.points.size();
    // The recount must match the reported total as well as the limit, so neither a wrong sum nor
    // an overfull board passes.
    check(points == snap.total_points && points <= whiteboard::kMaxTotalPoints);
  }
}

// ---- playback ----

playback::ReceiverContext playback_context() {
  // The item's id, generation, media hash and length sit in the inner context, so they take part
  // in seal and open. The interval is a fixed 4, so a playback run has no leading interval byte.
  return {.context = {.generation = 1,
                      .grant_id = kGrant,
                      .lane_id = kLane,
                      .direction = 1,
                      .playback_id = kResource,
                      .playback_generation = 1,
                      .media_sha256 = kMedia,
                      .duration_ms = kDuration},
          .controller_direction = 1,
          .snapshot_interval = 4};
}

void fuzz_playback_operation(ByteView data) {
  auto op = playback::unmarshal_operation(data, kDuration);
  // Marshalling needs the duration as well, so the lambda supplies it and leaves the one-argument
  // call that check_reencodes makes.
  check_reencodes(data, op, [](const playback::Operation& o) {
    return playback::marshal_operation(o, kDuration);
  });
  if (!op) return;
  const auto c = playback_context();
  auto frame = playback::seal(kRoot64, c.context, *op);
  check(frame.has_value());
  auto opened = playback::open(kRoot64, c.context, *frame);
  // seal must take any operation that decodes, but open must refuse one that names another item.
  // An operation with playback_generation 2 is sealed and then has to fail to open.
  const bool same_item = equal_bytes(op->playback_id, kResource) && op->playback_generation == 1;
  check(same_item ? (opened && *opened == *op) : !opened);
}

void fuzz_playback_run(ByteView data) {
  const auto c = playback_context();
  auto sender = std::move(*playback::new_sender(kRoot64, c, 1));
  auto receiver = std::move(*playback::new_receiver(kRoot64, c));
  for (ByteView part : split(data)) {
    auto op = playback::unmarshal_operation(part, kDuration);
    if (!op) continue;
    auto frame = sender->seal(*op);
    if (!frame) continue;
    if (!receiver->receive(*frame)) return;
    const auto snap = receiver->snapshot();
    check(snap.mutations_since_snapshot <= c.snapshot_interval);
    // The position is held to the length of the media, end included.
    check(snap.state.position_ms <= kDuration);
  }
}

// Every Receiver takes the same bytes. Whatever one accepts was sealed under the fuzzer's own key
// (the corpus holds such frames): sealing the opened record again must give exactly those bytes.
template <typename R, typename Seal>
void feed(R& receiver, ByteView data, Seal seal_again) {
  auto record = receiver.receive(data);
  if (!record) return;
  // Comparing bytes works only because sealing is expected to be deterministic: the same record,
  // root and context must give the same frame.
  auto frame = seal_again(*record);
  check(frame && equal_bytes(*frame, data));
}

void fuzz_receivers(ByteView data) {
  // The receiver is a temporary that lives until the end of the whole statement, so the reference
  // passed to feed stays valid throughout the call. Each is new, with no earlier records behind
  // it.
  feed(**annotation::new_receiver(kRoot32, annotation_context()), data,
       [](const annotation::Event& e) {
         return annotation::seal(kRoot32, annotation_context().context, e);
       });
  feed(**document::new_receiver(kRoot32, document_context(2)), data,
       [](const document::Operation& op) {
         return document::seal(kRoot32, document_context(2).context, op);
       });
  // The interval is 2 for the receiver and for the sealing context alike.
  feed(**whiteboard::new_receiver(kRoot32, whiteboard_context(2)), data,
       [](const whiteboard::Operation& op) {
         return whiteboard::seal(kRoot32, whiteboard_context(2).context, op);
       });
  feed(**playback::new_receiver(kRoot64, playback_context()), data,
       [](const playback::Operation& op) {
         return playback::seal(kRoot64, playback_context().context, op);
       });
  // The cursor cannot go through feed, because its receive returns a result code beside the
  // payload instead of the record itself.
  auto cursor = std::move(*sharedcursor::new_receiver(kRoot32, cursor_context()));
  auto got = cursor->receive(data);
  if (got && got->result == sharedcursor::kAccepted) {
    auto again = sharedcursor::seal(kRoot32, cursor_context().context, got->payload);
    check(again && equal_bytes(*again, data));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would read past the end and size - 1 would wrap round. An input of one
  // byte goes on with an empty record.
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  // The remainder runs from 0 to 20, so a first byte of 21 selects case 0 again. Changing the
  // modulus or the case numbers sends saved inputs to other decoders.
  switch (data[0] % 21) {
    case 0:
      check_reencodes(in, annotation::unmarshal_surface_descriptor(in),
                      annotation::marshal_surface_descriptor);
      break;
    case 1:
      fuzz_annotation_event(in);
      break;
    case 2:
      // No key is involved in this kind of case: only the outer layout and the associated data are
      // checked, so the ciphertext may be arbitrary bytes.
      check_frame(in, annotation::unmarshal_encrypted(in), annotation::marshal_encrypted,
                  annotation::marshal_aad);
      break;
    case 3:
      fuzz_annotation_run(in);
      break;
    case 4:
      check_reencodes(in, sharedcursor::unmarshal_surface_descriptor(in),
                      sharedcursor::marshal_surface_descriptor);
      break;
    case 5:
      fuzz_cursor_payload(in);
      break;
    case 6:
      check_frame(in, sharedcursor::unmarshal_datagram(in), sharedcursor::marshal_datagram,
                  sharedcursor::marshal_aad);
      break;
    case 7:
      fuzz_cursor_receive(in);
      break;
    case 8:
      check_reencodes(in, document::unmarshal_resource_descriptor(in),
                      document::marshal_resource_descriptor);
      break;
    case 9:
      fuzz_document_operation(in);
      break;
    case 10:
      check_frame(in, document::unmarshal_encrypted(in), document::marshal_encrypted,
                  document::marshal_aad);
      break;
    case 11:
      fuzz_document_run(in);
      break;
    case 12:
      check_reencodes(in, whiteboard::unmarshal_resource_descriptor(in),
                      whiteboard::marshal_resource_descriptor);
      break;
    case 13:
      fuzz_whiteboard_operation(in);
      break;
    case 14:
      check_frame(in, whiteboard::unmarshal_encrypted(in), whiteboard::marshal_encrypted,
                  whiteboard::marshal_aad);
      break;
    case 15:
      fuzz_whiteboard_run(in);
      break;
    case 16:
      check_reencodes(in, playback::unmarshal_resource_descriptor(in),
                      playback::marshal_resource_descriptor);
      break;
    case 17:
      fuzz_playback_operation(in);
      break;
    case 18:
      check_frame(in, playback::unmarshal_encrypted(in), playback::marshal_encrypted,
                  playback::marshal_aad);
      break;
    case 19:
      fuzz_playback_run(in);
      break;
    default:
      // Reached by remainder 20 alone, as 0 to 19 have cases of their own. A new case needs a
      // larger modulus too, or it takes this one's place.
      fuzz_receivers(in);
      break;
  }
  // libFuzzer expects 0 from a normal run; failures are reported by the abort in check.
  return 0;
}
