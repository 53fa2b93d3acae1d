// Test support: a driver that records every call and refuses what it is told to.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "screen/remoteinput/event.h"

namespace cadrem::remoteinput::testing {

inline constexpr std::string_view kErrFake = "FAKE_DRIVER_REFUSED";

// Calls other than check are recorded as text, such as "key KeyA down", before they are refused,
// so a failed attempt shows up too. The mutex is needed because the owner's worker calls in from
// its own thread.
class FakeDriver : public Driver {
 public:
  Status button(uint8_t b, bool down) override {
    return record("button " + std::to_string(b) + (down ? " down" : " up"),
                  down ? false : refuse_release);
  }
  // Counted but not recorded, so guard checks do not disturb the call lists that tests compare.
  Status check() override {
    std::lock_guard lock(mu);
    ++checks;
    if (refuse_check) return fail(kErrFake, "check");
    return ok();
  }
  Status key(std::string_view code, bool down) override {
    return record("key " + std::string(code) + (down ? " down" : " up"),
                  down ? false : refuse_release);
  }
  Status move(uint16_t x, uint16_t y) override {
    return record("move " + std::to_string(x) + " " + std::to_string(y), refuse_move);
  }

  // Hands the record over and leaves it empty.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  void set(bool& flag, bool v) {
    std::lock_guard lock(mu);
    flag = v;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  int checks = 0;
  bool refuse_check = false;
  bool refuse_release = false;  // key-up and button-up
  bool refuse_move = false;

 protected:
  Status record(std::string call, bool refuse) {
    std::lock_guard lock(mu);
    // Copied, because a refusal still needs the text for its error.
    calls.push_back(call);
    if (refuse) return fail(kErrFake, std::move(call));
    return ok();
  }
};

// Being a Wheel as well lets the owner's dynamic_cast find it; with a plain FakeDriver wheel
// events are refused.
class FakeWheelDriver : public FakeDriver, public Wheel {
 public:
  Status wheel(int32_t delta) override { return record("wheel " + std::to_string(delta), false); }
};

}  // namespace cadrem::remoteinput::testing
