// Feeds one input to a decoder of the diagnostics records, chosen by the first byte; the rest is
// the record. Whatever a decoder accepts must encode back to exactly the input. The run selectors
// seal every accepted value with a Sender and pass the frames through a Receiver on a manual
// clock, which must open each to the same value; the bundle's receiver takes a run of frames.
// The last selector reads the input as one line of the diagnostic log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/chunk.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/logtail/source.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace {

using namespace cadrem;
using namespace std::chrono_literals;

// Aborting makes a broken rule show up as a crash, which the fuzzer records along with its input.
// Unlike assert, it still works when NDEBUG is defined.
void check(bool condition) {
  if (!condition) std::abort();
}

// A refused input passes, since arbitrary bytes are expected to fail. An accepted one must marshal
// without error and give back exactly the bytes it was read from, so a decoder that tolerated a
// second spelling of the same value, or ignored trailing bytes, would abort here.
template <typename T, typename Marshal>
void check_reencodes(ByteView data, const Result<T>& decoded, Marshal marshal) {
  if (!decoded) return;
  auto bytes = marshal(*decoded);
  check(bytes && equal_bytes(*bytes, data));
}

// Covers encrypted frames without opening them, so no key is involved. Besides the round trip, the
// additional authenticated data is rebuilt from the parsed header alone and must equal what the
// decoder reported. If the two differed, a sealing side and an opening side could authenticate
// different bytes for the same header.
template <typename Decoded, typename MarshalEncrypted, typename MarshalAad>
void check_frame(ByteView data, const Result<Decoded>& decoded, MarshalEncrypted marshal,
                 MarshalAad aad) {
  check_reencodes(data, decoded, marshal);
  if (!decoded) return;
  auto rebuilt = aad(decoded->header);
  check(rebuilt && equal_bytes(*rebuilt, decoded->aad));
}

// Fixed inputs for the contexts below. Both ends of a run are built from the same root and
// context, and nothing here is random, so a saved input takes the same path each time it is
// replayed.
const Bytes kRoot(64, 0x64);
const Bytes kGrant(16, 0x47);
const Bytes kLane(16, 0x4C);
const Bytes kResource(16, 0x53);

// Records of a run: each is preceded by its length in one byte.
std::vector<ByteView> split(ByteView data) {
  // The parts are views into data and copy nothing, so they may be used only while the input
  // buffer lives.
  std::vector<ByteView> parts;
  ByteReader r(data);
  while (auto n = r.u8()) {
    // A length larger than what is left is cut down instead of ending the run, so mutated lengths
    // still give a usable last part. For example, 02 AA BB 05 CC splits into AA BB and CC.
    auto part = r.take(std::min<size_t>(*n, r.remaining()));
    if (!part) break;
    parts.push_back(*part);
  }
  return parts;
}

// Seals each decodable snapshot of the run and opens it again; every step is spaced by `step`.
template <typename Sender, typename Receiver, typename Unmarshal>
void snapshot_run(ByteView data, Sender& sender, Receiver& receiver, Unmarshal unmarshal,
                  ManualClock& clock, std::chrono::milliseconds step) {
  for (ByteView part : split(data)) {
    // The clock moves before decoding, so a part that is then skipped still uses up its interval.
    // Callers pass a step equal to their context's minimum interval, which keeps consecutive seals
    // at least that far apart.
    clock.advance(step);
    auto s = unmarshal(part);
    if (!s) continue;
    s->revision = 0;  // the Sender numbers it
    auto frame = sender.seal(*s);
    // A snapshot may decode and still be refused for sealing; the run then goes on with the next
    // part.
    if (!frame) continue;
    auto opened = receiver.receive(*frame);
    // Only frames that the Sender has just sealed reach this receiver, in order, so a refusal here
    // is a failure and not an expected outcome. Only the values are compared, because the revision
    // was zeroed above and is not the input's any more.
    check(opened.has_value());
    check(opened->values == s->values);
  }
}

// Selectors 0 to 2 check a single record and keep no state; 3 plays a whole run. The run has its
// own loop instead of snapshot_run because it also hands undecodable parts to the receiver.
void fuzz_health(uint8_t selector, ByteView data) {
  namespace h = devicehealth;
  const h::Context c{.generation = 1,
                     .grant_id = kGrant,
                     .lane_id = kLane,
                     .direction = 1,
                     .health_id = kResource,
                     .health_generation = 1,
                     .field_set = 1,
                     .minimum_interval_ms = 1000,
                     .maximum_snapshots = 600};
  switch (selector) {
    case 0:
      return check_reencodes(data, h::unmarshal_resource_descriptor(data),
                             h::marshal_resource_descriptor);
    case 1:
      return check_reencodes(data, h::unmarshal_snapshot(data), h::marshal_snapshot);
    case 2:
      return check_frame(data, h::unmarshal_encrypted(data), h::marshal_encrypted, h::marshal_aad);
    default: {
      // The clock is declared ahead of the sender and receiver that are given it, so it is
      // destroyed after both. The other runs keep this order too.
      ManualClock clock;
      auto sender = std::move(*h::new_sender_with_clock(kRoot, c, clock));
      auto receiver = std::move(*h::new_receiver_with_clock(kRoot, {c, 1}, clock));
      for (ByteView part : split(data)) {
        // One second matches the context's minimum interval of 1000 ms.
        clock.advance(1s);
        auto s = h::unmarshal_snapshot(part);
        if (!s) {
          (void)receiver->receive(part);  // garbage closes it; later frames are refused
          continue;
        }
        // The decoded part brings its own id, generation, field set and revision. They are blanked
        // so that none of the values chosen by the input reaches the Sender.
        s->health_id.clear();
        s->health_generation = s->field_set = s->revision = 0;
        auto frame = sender->seal(*s);
        if (!frame) return;  // a refused snapshot closes the Sender
        auto opened = receiver->receive(*frame);
        // Success cannot be demanded here as it is in snapshot_run: an earlier undecodable part
        // may already have closed the receiver. A frame that does open must still carry the same
        // uptime.
        if (opened) check(opened->uptime_minutes == s->uptime_minutes);
      }
    }
  }
}

// Undecodable parts of a run are skipped by snapshot_run and never reach the receiver, which is
// why each sealed frame can be required to open.
void fuzz_network(uint8_t selector, ByteView data) {
  namespace n = networkdiagnostics;
  const n::Context c{.generation = 1,
                     .grant_id = kGrant,
                     .lane_id = kLane,
                     .direction = 2,
                     .diagnostics_id = kResource,
                     .diagnostics_generation = 1,
                     .operation_set = 1,
                     .minimum_interval_ms = 1000,
                     .maximum_snapshots = 120};
  switch (selector) {
    case 0:
      return check_reencodes(data, n::unmarshal_resource_descriptor(data),
                             n::marshal_resource_descriptor);
    case 1:
      return check_reencodes(data, n::unmarshal_snapshot(data), n::marshal_snapshot);
    case 2:
      return check_frame(data, n::unmarshal_encrypted(data), n::marshal_encrypted, n::marshal_aad);
    default: {
      ManualClock clock;
      auto sender = std::move(*n::new_sender_with_clock(kRoot, c, clock));
      auto receiver = std::move(*n::new_receiver_with_clock(kRoot, {c, 2}, clock));
      snapshot_run(
          data, *sender, *receiver,
          [&](ByteView part) {
            auto s = n::unmarshal_snapshot(part);
            // The comma keeps both resets under the one condition, so a failed decode is returned
            // untouched. The revision is left alone because snapshot_run zeroes it.
            if (s) s->diagnostics_id.clear(), s->diagnostics_generation = 0;
            return s;
          },
          clock, 1s);
    }
  }
}

void fuzz_service(uint8_t selector, ByteView data) {
  namespace s = servicestatus;
  const s::Context c{.generation = 1,
                     .grant_id = kGrant,
                     .lane_id = kLane,
                     .direction = 2,
                     .status_id = kResource,
                     .status_generation = 1,
                     .service_identifier = 1,
                     .field_set = 1,
                     .minimum_interval_ms = 1000,
                     .maximum_snapshots = 300,
                     .maximum_sealed_bytes = 262'144};
  switch (selector) {
    case 0:
      return check_reencodes(data, s::unmarshal_resource_descriptor(data),
                             s::marshal_resource_descriptor);
    case 1:
      return check_reencodes(data, s::unmarshal_snapshot(data), s::marshal_snapshot);
    case 2:
      return check_frame(data, s::unmarshal_encrypted(data), s::marshal_encrypted, s::marshal_aad);
    default: {
      ManualClock clock;
      auto timed = std::move(*s::new_sender_with_clock_and_revision(kRoot, c, clock, 1));
      auto receiver = std::move(*s::new_receiver_with_clock(kRoot, {c, 2}, clock));
      // The lambda clears only the fields whose names are particular to this record type; the
      // pacing, sealing and comparison are shared with the network run.
      snapshot_run(
          data, *timed, *receiver,
          [&](ByteView part) {
            auto snap = s::unmarshal_snapshot(part);
            if (snap) snap->status_id.clear(), snap->status_generation = 0;
            return snap;
          },
          clock, 1s);
    }
  }
}

// The run does not decode stored events as the other runs do. It builds each event from up to five
// raw bytes, so nearly every input yields events to try.
void fuzz_log(uint8_t selector, ByteView data) {
  namespace l = logtail;
  const l::Context c{.generation = 1,
                     .grant_id = kGrant,
                     .lane_id = kLane,
                     .direction = 1,
                     .tail_id = kResource,
                     .tail_generation = 1,
                     .source_identifier = 1,
                     .field_set = 1,
                     .minimum_interval_ms = 50,
                     .maximum_events = 256,
                     .maximum_sealed_bytes = 65'536,
                     .source_generation = 1};
  switch (selector) {
    case 0:
      return check_reencodes(data, l::unmarshal_resource_descriptor(data),
                             l::marshal_resource_descriptor);
    case 1:
      return check_reencodes(data, l::unmarshal_event(data), l::marshal_event);
    case 2:
      return check_frame(data, l::unmarshal_encrypted(data), l::marshal_encrypted, l::marshal_aad);
    default: {
      ManualClock clock;
      auto sender = std::move(*l::new_sender_with_clock_and_sequence(kRoot, {c, 1}, clock, 1));
      auto receiver = std::move(*l::new_receiver_with_clock(kRoot, {c, 1}, clock));
      ByteReader r(data);
      while (auto kind = r.u8()) {
        // Equal to the context's minimum interval of 50 ms.
        clock.advance(50ms);
        // Braced initializers are evaluated left to right, so the bytes are consumed in field
        // order. The remainder keeps kind within 0 to 3, and fields past the end of the input
        // become 0: the bytes 06 03 02 give kind 2, severity 3, component 2, and zero for the
        // event code and discarded count.
        const l::UnsequencedEvent e{.kind = static_cast<uint32_t>(*kind % 4),
                                    .severity = r.u8().value_or(0),
                                    .component = r.u8().value_or(0),
                                    .event_code = r.u8().value_or(0),
                                    .discarded_count = r.u8().value_or(0)};
        auto frame = sender->seal(e);
        // The severity, component and event code are unfiltered bytes, so a refusal is an ordinary
        // outcome and the next event is tried.
        if (!frame) continue;
        auto opened = receiver->receive(*frame);
        check(opened && opened->kind == e.kind);
      }
    }
  }
}

// This has five cases where the other record types have four, so the caller derives its selector
// differently.
void fuzz_bundle(uint8_t selector, ByteView data) {
  namespace b = diagnosticbundle;
  switch (selector) {
    case 0:
      return check_reencodes(data, b::unmarshal_resource_descriptor(data),
                             b::marshal_resource_descriptor);
    case 1:
      return check_reencodes(data, b::unmarshal_document(data), b::marshal_document);
    case 2:
      return check_reencodes(data, b::unmarshal_log_sequence(data), b::marshal_log_sequence);
    case 3:
      return check_frame(data, b::unmarshal_encrypted_chunk(data), b::marshal_encrypted_chunk,
                         b::marshal_chunk_aad);
    default: {
      // A receiver of a 3-chunk bundle takes a run of frames; nothing it returns may exceed it.
      const b::Context c{.generation = 1,
                         .grant_id = kGrant,
                         .lane_id = kLane,
                         .direction = 2,
                         .bundle_id = kResource,
                         .bundle_generation = 1,
                         .section_mask = 15,
                         .document_digest = Bytes(32, 0),
                         .document_length = 300,
                         .chunk_bytes = 100,
                         .chunk_count = 3,
                         .maximum_sealed_bytes = 81'920};
      ManualClock clock;
      auto receiver = std::move(*b::new_receiver_with_clock(kRoot, {c, 2}, clock));
      for (ByteView part : split(data)) {
        // Parts go in raw, with no Sender behind them, so refusals are expected and a refused part
        // does not end the loop.
        auto got = receiver->receive(part);
        // Two levels are tested: whether the frame was accepted, and whether it produced a
        // document. A document that does come out must have exactly the declared 300 bytes, three
        // chunks of 100.
        if (got && *got) check((*got)->size() == c.document_length);
      }
    }
  }
}

// A line either is a safe event with codes in range, or is refused with the one code.
void fuzz_log_line(ByteView line) {
  auto e = logtail::parse_safe_event(line);
  if (!e) {
    check(e.error().code() == logtail::kErrRecordInvalid);
    return;
  }
  // Zero is out of range for all three codes, and the upper limits are inclusive.
  check(e->severity >= 1 && e->severity <= logtail::kMaxSeverity);
  check(e->component >= 1 && e->component <= logtail::kMaxComponent);
  check(e->event >= 1 && e->event <= logtail::kMaxEventCode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const ByteView rest(data + 1, size - 1);
  const uint8_t step = selector % 4;
  // The low two bits pick the step and the remaining bits pick the group, modulo six. Byte 14
  // gives step 2 and group 3, an encrypted log frame; byte 45 gives group 5, a log line, where the
  // step is unused.
  switch (selector / 4 % 6) {
    case 0:
      fuzz_health(step, rest);
      break;
    case 1:
      fuzz_network(step, rest);
      break;
    case 2:
      fuzz_service(step, rest);
      break;
    case 3:
      fuzz_log(step, rest);
      break;
    case 4:
      // The step stops at 3 and would never reach the fifth case, so the whole byte is reduced
      // modulo 5. Bytes 16 to 19 give cases 1 to 4, and byte 40, also in this group, gives case 0.
      fuzz_bundle(selector % 5, rest);
      break;
    default:
      fuzz_log_line(rest);
      break;
  }
  return 0;
}
