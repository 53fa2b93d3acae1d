// What the SSH server and client share inside the package: libssh sessions are not thread-safe,
// so one thread runs each session's event loop and other tasks hand it their bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/fd.h"

namespace cadrem::sshterminal::detail {

// Both ends are ours, so only modern algorithms are offered.
inline constexpr const char* kKeyExchanges = "curve25519-sha256,curve25519-sha256@libssh.org";
inline constexpr const char* kCiphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com";
inline constexpr const char* kMacs = "hmac-sha2-256-etm@openssh.com";
inline constexpr const char* kHostKeyTypes = "ssh-ed25519";
inline constexpr const char* kUser = "cadrem";

// One chunk at a time from a task to the loop thread, which writes it as the peer's window
// allows; put() returns once the whole chunk has been taken, so the task is held back by a slow
// peer instead of growing a buffer.
class Handoff {
 public:
  explicit Handoff(const WakeFd& wake) : wake_(wake) {}

  // Task side.
  Status put(const Context& ctx, ByteView chunk) {
    auto hook = ctx.after_func([this] {
      std::lock_guard lock(m_);
      cv_.notify_all();
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return data_.empty() || ended() || ctx.done(); });
    if (!ended() && !ctx.done()) {
      data_ = SecretBytes(chunk);
      offset_ = 0;
      wake_.set();
      cv_.wait(lock, [&] { return data_.empty() || ended() || ctx.done(); });
      if (data_.empty()) {
        lock.unlock();
        hook.stop();
        return ok();
      }
    }
    std::optional<Error> e = error_ ? error_ : ctx.err();
    lock.unlock();
    hook.stop();
    if (e) return fail(*e);
    return fail(kErrClosed);
  }

  // Loop side: what is still to be written.
  ByteView pending() {
    std::lock_guard lock(m_);
    return data_.view().subspan(offset_);
  }
  void advance(size_t n) {
    std::lock_guard lock(m_);
    offset_ += n;
    if (offset_ >= data_.size()) {
      data_.clear();
      offset_ = 0;
      cv_.notify_all();
    }
  }
  // Ends the hand-off: a waiting and every later put fails with `e` (or kErrClosed).
  void end(std::optional<Error> e = std::nullopt) {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    error_ = std::move(e);
    cv_.notify_all();
  }

 private:
  bool ended() const { return closed_; }

  const WakeFd& wake_;
  std::mutex m_;
  std::condition_variable cv_;
  SecretBytes data_;
  size_t offset_ = 0;
  bool closed_ = false;
  std::optional<Error> error_;
};

// At most 4,096 requests in any one-second window that starts with a request.
class RequestWindow {
 public:
  bool allow(SteadyTime now) {
    if (!since_ || now - *since_ >= std::chrono::seconds(1)) {
      since_ = now;
      count_ = 0;
    }
    return ++count_ <= 4096;
  }

 private:
  std::optional<SteadyTime> since_;
  uint32_t count_ = 0;
};

}  // namespace cadrem::sshterminal::detail
