// Test helpers: an in-order signal carrier between two peers, as a rendezvous room would be, and
// the small waits and frames the peer's tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/queue.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {
// Failures name the kind, not its number.
inline void PrintTo(StateKind k, std::ostream* os) { *os << to_string(k); }
}  // namespace cadrem::webrtcpeer

namespace cadrem::webrtcpeer::testing {

using namespace std::chrono_literals;

// Carries one direction's signals to the target peer's handle_signal, in order, on a thread of
// its own (the owner's callback never calls into the other peer directly).
class SignalPump {
 public:
  SignalPump() {
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~SignalPump() { stop(); }

  SendSignal sender() {
    return [this](const Context& ctx, const signaling::Signal& s) -> Status {
      // A real link sends nothing for a caller that has given up.
      CADREM_TRY(ctx.check());
      {
        std::lock_guard lock(mu_);
        sent_.push_back(s);
      }
      if (!queue_.try_push(s)) return fail("TEST_LINK_FULL");
      return ok();
    };
  }

  void start(std::shared_ptr<Peer> target) {
    target_ = target;
    thread_ = std::thread([this] {
      for (;;) {
        auto s = queue_.pop(ctx_);
        if (!s) return;
        auto peer = target_.lock();
        if (!peer) continue;
        auto r = peer->handle_signal(ctx_, *s);
        if (!r && !r.error().is(kErrClosed)) {
          std::lock_guard lock(mu_);
          errors_.push_back(s->type + ": " + r.error().text());
        }
      }
    });
  }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<signaling::Signal> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t count(std::string_view type) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : sent_) n += s.type == type ? 1 : 0;
    return n;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  Queue<signaling::Signal> queue_{4096};
  std::weak_ptr<Peer> target_;
  Context ctx_;
  Canceler cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<signaling::Signal> sent_;
  std::vector<std::string> errors_;
};

// Polls `pred` until it holds or the time is up.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline Context timeout_ctx(std::chrono::nanoseconds d, Canceler* keep) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), d, real_steady_clock());
  *keep = cancel;
  return ctx;
}

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 9));
  return out;
}

// A frame that names its place in a sequence in its first four bytes.
inline Bytes numbered(size_t n, uint32_t index) {
  Bytes out = pattern(n, index);
  for (size_t i = 0; i < 4 && i < n; ++i) out[i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  return out;
}

// The error text or code of a result, without touching a value that is not an error.
template <typename R>
std::string err(const R& r) {
  return r ? std::string("<no error>") : r.error().text();
}
template <typename R>
std::string code(const R& r) {
  return r ? std::string("<no error>") : r.error().code();
}

}  // namespace cadrem::webrtcpeer::testing
