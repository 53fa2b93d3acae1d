// Test helpers the exchange and session tests share: the creator's words and a bounded wait.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace cadrem::shortpairing::testing {

inline constexpr const char* kWords = "abandon ability able";

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace cadrem::shortpairing::testing
