// File descriptors owned by one object, and a wake-up descriptor that one thread sets so that
// another, blocked in poll, returns.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"

namespace cadrem::platform {

inline constexpr std::string_view kErrPollFailed = "NET_POLL_FAILED";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd: set() makes it readable until clear().
class WakeFd {
 public:
  WakeFd();
  int fd() const { return fd_.get(); }
  void set() const;
  void clear() const;

 private:
  UniqueFd fd_;
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or `wake` is set: true for the
// descriptor, false for the wake-up, "WAIT_TIMEOUT" once `timeout_ms` (-1: none) has passed.
Result<bool> wait_fd(int fd, short events, const WakeFd& wake, int timeout_ms = -1);

}  // namespace cadrem::platform
