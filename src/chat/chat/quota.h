// How much one member may make this device store in one conversation in a period: a peer that
// floods is refused past the limit, and what it offered stays with it to be offered again later.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/steady_clock.h"

namespace cadrem::chat {

// Per author, per conversation and per minute. Nobody types four messages a second, nor pastes
// two 4,000-byte messages a second for a minute; a flood of them is held to this pace.
struct QuotaLimits {
  int64_t messages = 240;
  int64_t bytes = 512 * 1024;  // of message bodies
  std::chrono::nanoseconds period = std::chrono::minutes(1);
};

class ReceiveQuota {
 public:
  ReceiveQuota(const SteadyClock& clock, QuotaLimits limits) : clock_(clock), limits_(limits) {}

  // Counts one new message of `author` in `conv` with a body of `bytes`, or refuses it with
  // "CHAT_QUOTA_EXCEEDED" (counting nothing) when it would pass either limit of the period.
  Status charge(const std::string& conv, const std::string& author, size_t bytes);
  // Whether `author` has used up either limit in `conv` for the current period.
  bool exhausted(const std::string& conv, const std::string& author);

 private:
  struct Window {
    SteadyTime start;
    int64_t messages = 0;
    int64_t bytes = 0;
  };
  const SteadyClock& clock_;
  const QuotaLimits limits_;
  std::mutex mu_;
  // At most 64 conversations of 8 members each reach here (only valid messages are counted).
  std::map<std::pair<std::string, std::string>, Window> windows_;
};

}  // namespace cadrem::chat
