// The joiner's loopback listeners, one per shared target. Each index has a stable slot that
// accept loops hold on to, while the listener behind it can be swapped for one on another port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "terminal/networkbinding/tcp.h"

namespace cadrem::networkbinding {

inline constexpr std::string_view kTargetCount = "NETWORK_TARGET_COUNT";
inline constexpr std::string_view kBindingClosed = "NETWORK_BINDING_CLOSED";
inline constexpr std::string_view kPortCount = "NETWORK_PORT_COUNT";
// The detail of these two: "<port>", and "<index>:<port>".
inline constexpr std::string_view kPortDuplicate = "NETWORK_PORT_DUPLICATE";
inline constexpr std::string_view kPortUnavailable = "NETWORK_PORT_UNAVAILABLE";

inline constexpr size_t kMaxTargets = 128;

class Set;
struct Binding;

class Slot {
 public:
  // The next connection accepted for this index by its current listener; one accepted by a
  // listener that was replaced meanwhile is closed instead. "NETWORK_LISTENER_CLOSED" once the
  // set is closed. Any number of callers may wait.
  Result<std::unique_ptr<TcpConn>> accept();
  // The current listener's "127.0.0.1:<port>".
  std::string addr() const;
  // Closes the whole set.
  void close();
  size_t index() const { return index_; }

 private:
  friend class Set;
  Slot(std::weak_ptr<Set> owner, size_t index) : owner_(std::move(owner)), index_(index) {}

  std::weak_ptr<Set> owner_;
  size_t index_;
  // The hand-over from a listener's accept task: one connection at a time, kept until taken.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<TcpConn> offered_;
  std::shared_ptr<Binding> offered_by_;
  uint64_t taken_ = 0;
};

class Set : public std::enable_shared_from_this<Set> {
 public:
  // Listeners on system-chosen ports for 1 to 128 targets; their connections are on `clock`,
  // which outlives the set.
  static Result<std::shared_ptr<Set>> create(size_t count, const SteadyClock& clock);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // One port per index, 0 keeping the index's listener; all or nothing. The listening address
  // of every index, in order.
  Result<std::vector<std::string>> replace(const std::vector<uint16_t>& ports);
  // The same slot objects on every call.
  std::vector<std::shared_ptr<Slot>> listeners() const;
  // Idempotent: closes every listener and ends every accept.
  void close();

 private:
  friend class Slot;
  explicit Set(const SteadyClock& clock) : clock_(clock) {}
  void pump(std::shared_ptr<Slot> slot, std::shared_ptr<Binding> b);
  void retire(const std::shared_ptr<Binding>& b);

  const SteadyClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Binding>> bindings_;
  std::vector<std::shared_ptr<Slot>> slots_;
  bool closed_ = false;
  std::atomic<bool> done_{false};
};

}  // namespace cadrem::networkbinding
