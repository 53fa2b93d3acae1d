// Fuzzes what a remote-control session reads from its peer: the input message step and, for the
// events it lets through, the owner that applies them to a driver that accepts everything.
//
// Input: one flag byte (bit 0: the stream is active), then the message.
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/context.h"
#include "screen/remoteinput/owner.h"
#include "screen/remotesession/input_message.h"

namespace {

using namespace cadrem;

class NullDriver final : public remoteinput::Driver, public remoteinput::Wheel {
 public:
  Status button(uint8_t, bool) override { return ok(); }
  Status check() override { return ok(); }
  Status key(std::string_view, bool) override { return ok(); }
  Status move(uint16_t, uint16_t) override { return ok(); }
  Status wheel(int32_t) override { return ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool active = data[0] & 1;
  ByteView message(data + 1, size - 1);
  auto step = remotesession::read_message(message, active);
  if (!step || !*step) return 0;
  (void)remotesession::decode(message.subspan(remotesession::kInputTag.size()));
  auto [ctx, cancel] = Context::with_cancel(Context());
  auto owner =
      remoteinput::Owner::new_for_session(ctx, std::make_shared<NullDriver>(), real_steady_clock());
  if (owner) {
    (void)(*owner)->apply(**step);
    (void)(*owner)->finalize();
  }
  cancel();
  return 0;
}
