// Feeds one input to a file-transfer reader chosen by the first byte; the rest is the message or
// file. Whatever a reader accepts must survive being written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/bytes.h"
#include "core/encoding.h"
#include "transfer/filetransfer/control.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/journal.h"
#include "transfer/filetransfer/offer.h"

namespace {

using namespace cadrem;
using namespace cadrem::filetransfer;

void check(bool condition) {
  if (!condition) std::abort();
}

void frames(ByteView in) {
  auto f = decode_data_frame(in);
  if (!f) return;
  check(f->transfer_id.size() == 32);
  // The encoder refuses payloads on kinds 4 to 6; every other accepted frame is canonical.
  if (f->kind >= kFrameAck && !f->payload.empty()) return;
  auto again =
      encode_data_frame(f->kind, f->transfer_id, f->offset, f->payload.view(), f->digest.view());
  check(again.has_value() && equal_bytes(again->view(), in));
}

void control(ByteView in) {
  auto e = decode_control(in);
  if (!e) return;
  auto written = encode_control(*e);
  if (!written) return;  // an accepted record may only grow past the limit by escaping
  auto back = decode_control(written->view());
  check(back.has_value());
  check(back->kind == e->kind && back->offset == e->offset && back->reason == e->reason &&
        back->transfer_id == e->transfer_id && back->offer.has_value() == e->offer.has_value());
  if (e->offer) (void)validate_offer(*e->offer);  // any outcome, no crash
}

void journal(ByteView in) {
  auto j = decode_checkpoint_journal(in);
  if (!j) return;
  SecretBytes written = encode_checkpoint_state(j->state);
  if (written.size() > kMaxJournalBytes) return;  // escaping grew it; real digests never do
  auto back = decode_checkpoint_journal(written.view());
  check(back.has_value() && back->state == j->state);
  Offer offer{std::string(32, 'a'), "a.bin", j->state.size, j->state.sha256, kMaxChunkBytes};
  (void)validate_checkpoint_journal(*j, offer, j->state.frame_budget, true);  // any outcome
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      frames(in);
      break;
    case 1:
      control(in);
      break;
    case 2:
      journal(in);
      break;
    default:
      (void)validate_name(as_chars(in));
      break;
  }
  return 0;
}
