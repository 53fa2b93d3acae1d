// Wall-clock time behind an interface, so rules about times can be tested at any instant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace cadrem {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Milliseconds since the Unix epoch, as the records and the page count time.
inline int64_t unix_ms(WallTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  int64_t unix_seconds() const {
    return std::chrono::duration_cast<seconds>(now().time_since_epoch()).count();
  }
};

// The system's wall clock.
const Clock& system_clock();

// A clock that stands still until it is set or advanced.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds = 1'700'000'000) { set_unix(unix_seconds); }
  WallTime now() const override {
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void set_unix(int64_t s) { ns_ = s * 1'000'000'000; }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

}  // namespace cadrem
