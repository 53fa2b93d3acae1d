// Fuzzes what the screen stream reads from a peer: the viewer's message loop (chunks, frames of
// every codec, statistics, idle and end messages), the option channel's reader, and the codecs
// beneath them.
//
// Input: one selector byte, then messages, each a big-endian u16 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "screen/hdrvideo/hdrvideo.h"
#include "screen/screenvideo/avc.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/epochs.h"
#include "screen/screenvideo/flow_control.h"
#include "screen/screenvideo/option_channel.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/viewer.h"

namespace {

using namespace cadrem;
using namespace cadrem::screenvideo;

// Delivers the fuzzed messages, then ends; whatever is sent back is dropped.
class ReplayChannel final : public Channel, public HdrReceiveReadyCapability {
 public:
  ReplayChannel(std::vector<Bytes> messages, bool hdr) : in_(messages.size() + 1), hdr_(hdr) {
    for (const Bytes& m : messages) in_.try_push(SecretBytes(ByteView(m)));
    in_.close();
  }
  Queue<SecretBytes>& incoming() override { return in_; }
  Status send(const Context& ctx, ByteView message) override {
    if (message.empty()) return fail("PAYLOAD_PLAINTEXT_SIZE_INVALID");
    return ctx.check();
  }
  Status close() override { return ok(); }
  bool hdr_receive_ready() const override { return hdr_; }

 private:
  Queue<SecretBytes> in_;
  bool hdr_;
};

std::vector<Bytes> split(ByteView data) {
  std::vector<Bytes> out;
  ByteReader r(data);
  while (out.size() < 4096) {
    auto n = r.u16();
    if (!n) break;
    auto body = r.take(*n);
    if (!body) body = r.rest();
    if (body->empty()) continue;  // the channel carries 1 byte at least
    out.emplace_back(body->begin(), body->end());
  }
  return out;
}

void fuzz_viewer(std::vector<Bytes> messages, bool hdr) {
  ReplayChannel c(std::move(messages), hdr);
  ManualClock clock;  // never moves: the stream ends when the messages run out
  FakeClock wall;
  ViewerParams p(clock, wall);
  p.frame = [](const Frame& f) { (void)binary(f); };
  p.stats = [](const Stats& s) { (void)marshal_wire_stats(s); };
  (void)view_with_stats(Context(), c, p);
}

void fuzz_option_channel(std::vector<Bytes> messages, bool applying) {
  ReplayChannel c(std::move(messages), false);
  std::mutex m;
  Options current = default_options();
  auto oc = new_option_channel(
      Context(), c,
      applying ? OptionChannel::ApplyFunction([&](const Options& o) -> Status {
        std::lock_guard lock(m);
        current = o;
        return ok();
      })
               : OptionChannel::ApplyFunction(),
      [&] {
        std::lock_guard lock(m);
        return current;
      },
      [] { return true; }, real_steady_clock());
  while (oc->incoming().pop(Context())) {
  }
  (void)oc->incoming_fault();
  (void)oc->close();
}

// What a viewer sends back to a provider, one message at a time, until one is refused.
void fuzz_acks(const std::vector<Bytes>& messages, uint32_t sent) {
  FlowState s;
  RequestEpochState epochs;
  s.sent = sent;
  uint32_t expected = 1;
  int64_t at = 0;
  for (const Bytes& m : messages) {
    at += 1'000'000;
    if (!ack_step(s, epochs, m, expected, SteadyTime(std::chrono::nanoseconds(at)), at)) break;
  }
}

void fuzz_codecs(ByteView data) {
  (void)parse_request(as_chars(data));
  (void)parse_chunk(data);
  (void)parse_receiver_report(data);
  (void)unmarshal_stats(data);
  (void)decode_option(data);
  Frame f;
  f.data.assign(data.begin(), data.end());
  f.width = 176;
  f.height = 144;
  f.key = !data.empty() && (data[0] & 1);
  (void)validate_avc(f);
  (void)avc_size(data);
  (void)hdrvideo::validate(data, 96, 60, f.key);
  (void)hdrvideo::parse_sps(data);
  for (uint8_t codec = 0; codec <= 5; ++codec) {
    ReplayChannel c({}, true);
    f.codec = codec;
    (void)check_frame(c, f, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzz_viewer(split(rest), false);
      break;
    case 1:
      fuzz_viewer(split(rest), true);
      break;
    case 2:
      fuzz_option_channel(split(rest), true);
      break;
    case 3:
      fuzz_option_channel(split(rest), false);
      break;
    case 4:
      fuzz_acks(split(rest), rest.empty() ? 0 : rest[0]);
      break;
    default:
      fuzz_codecs(rest);
      break;
  }
  return 0;
}
