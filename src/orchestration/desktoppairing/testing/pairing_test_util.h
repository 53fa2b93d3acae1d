// Test helpers shared by the tests that pair two devices through a real cadrem-service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/queue.h"

namespace cadrem::desktoppairing::testing {

// A small region of the capture display, sent as it is.
inline const std::string kScreenSource =
    R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})";

// Polls (bounded, in real time) until `done` holds, running `each` before every look.
inline bool until(const std::function<bool()>& done, const std::function<void()>& each = nullptr,
                  std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  Event never;
  for (auto waited = 0ns; waited < limit; waited += 20ms) {
    if (each) each();
    if (done()) return true;
    (void)never.wait_for(20ms);
  }
  return done();
}

}  // namespace cadrem::desktoppairing::testing
