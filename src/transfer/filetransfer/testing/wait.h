// Test helper: polls a condition until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace cadrem::filetransfer::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace cadrem::filetransfer::testing
