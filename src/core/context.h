// Cancellation with an optional deadline and a parent. Every blocking call takes one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/waitable.h"

namespace cadrem {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

class Context;

// Withdraws a function registered with Context::after_func.
class AfterFunc {
 public:
  AfterFunc() = default;
  // True when the function was withdrawn before it ran. When it is running on the thread that
  // ends the context, waits until it has returned, so whatever it touches may then be freed.
  bool stop();

 private:
  friend class Context;
  struct Handle;
  std::shared_ptr<Handle> h_;
};

class Canceler;

class Context final : public Waitable {
 public:
  // The background context: never ends.
  Context() = default;
  static Context background() { return Context(); }

  // A child that ends when the parent ends or when the returned canceler is called.
  static std::pair<Context, Canceler> with_cancel(const Context& parent);
  // A child that also ends at `deadline` on `clock` (or at the parent's, if earlier on the same
  // clock) with "context deadline exceeded".
  static std::pair<Context, Canceler> with_deadline(const Context& parent, SteadyTime deadline,
                                                    const SteadyClock& clock);
  static std::pair<Context, Canceler> with_timeout(const Context& parent,
                                                   std::chrono::nanoseconds timeout,
                                                   const SteadyClock& clock);

  bool done() const;
  // "context canceled", "context deadline exceeded", or nothing while running.
  std::optional<Error> err() const;
  // ok() while running, else the error.
  Status check() const;
  // The deadline and the clock it is on (null without a deadline).
  std::optional<SteadyTime> deadline() const;
  const SteadyClock* deadline_clock() const;
  // Until the deadline on its own clock, zero once passed; nothing without a deadline.
  std::optional<std::chrono::nanoseconds> time_left() const;
  // The deadline as a time on `clock` (for an I/O library's own timer, say).
  std::optional<SteadyTime> deadline_on(const SteadyClock& clock) const;
  // False for a context that can never end (the background context).
  bool can_end() const { return state_ != nullptr; }

  void wait() const;
  // True when the context ended within the timeout.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  bool wait_until(SteadyTime t) const;

  // Runs fn once when the context ends, on the ending thread and outside every context lock (at
  // once, on this thread, when it has already ended). Keep fn short and non-blocking.
  AfterFunc after_func(std::function<void()> fn) const;

  bool ready() const override { return done(); }
  uint64_t subscribe(std::shared_ptr<Notifier> n) const override;
  void unsubscribe(uint64_t id) const override;

  struct State;

 private:
  friend class Canceler;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Canceler {
 public:
  Canceler() = default;
  void operator()() const;
  void cancel() const { (*this)(); }

 private:
  friend class Context;
  explicit Canceler(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

// Cancels its context when the scope ends.
class CancelOnExit {
 public:
  explicit CancelOnExit(Canceler c) : c_(std::move(c)) {}
  ~CancelOnExit() { c_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Canceler c_;
};

}  // namespace cadrem
