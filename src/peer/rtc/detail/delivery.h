// What a data channel owes its user, the same in every engine: the open event, then messages in
// order, then the close event, each at most once and on the connection's serial executor, never
// under a stack lock. Events that find no callback wait for one: messages are held until a
// message callback is installed (and the channel is open), an open or a close until theirs is.
// pause() holds messages alone; the close waits behind held messages. What arrives while paused
// may be held apart from the connection's count, up to a hold limit of the channel's own. Errors
// and buffered-low events go to the callback there is, if any, and a low event never follows the
// close.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {

class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  // Runs a task on the connection's executor (or drops it once the connection is gone).
  using Post = std::function<void(std::function<void()>)>;
  // Told the size of every held message as it leaves, delivered or dropped.
  using Consumed = std::function<void(uint64_t)>;

  explicit Delivery(Post post, Consumed consumed = {})
      : post_(std::move(post)), consumed_(std::move(consumed)) {}

  // ---- the user's side ----
  void set_callbacks(DataChannelCallbacks callbacks);
  void clear_callbacks();
  void pause();
  void resume();
  void set_hold_limit(uint64_t bytes);

  // ---- the engine's side ----
  // The channel is open: messages may be delivered from now on.
  void mark_open();
  // The open event, then what arrived ahead of it.
  void post_open();
  void open() {
    mark_open();
    post_open();
  }
  // Held until it can be delivered; dropped once the channel has closed.
  void message(Message m);
  void post_error(Error e);
  void post_buffered_low();
  // The close event, after what is held; what a channel that never opened held is dropped.
  void post_close();

 private:
  struct Held {
    Message m;
    bool apart = false;  // held apart from the connection's count, within hold_limit_
  };
  void fire_open();
  void fire_close();
  void drain();
  // Delivers the first held message if it may be delivered now.
  bool deliver_one();
  bool deliverable_locked() const REQUIRES(mu_);
  // What leaves with these messages is given back to the connection, less what was held apart.
  uint64_t counted_locked(const std::deque<Held>& gone) REQUIRES(mu_);
  void release(uint64_t n) {
    if (consumed_ && n > 0) consumed_(n);
  }
  void post(std::function<void()> fn) { post_(std::move(fn)); }

  const Post post_;
  const Consumed consumed_;
  Mutex mu_;
  DataChannelCallbacks cbs_ GUARDED_BY(mu_);
  std::deque<Held> held_ GUARDED_BY(mu_);
  uint64_t hold_limit_ GUARDED_BY(mu_) = 0;
  uint64_t held_apart_ GUARDED_BY(mu_) = 0;
  bool hold_exceeded_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;          // messages may flow
  bool close_posted_ GUARDED_BY(mu_) = false;  // no message is taken any more
  bool drain_posted_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool opened_ GUARDED_BY(mu_) =
      false;  // the open event happened (fired or waiting for its callback)
  bool closed_ GUARDED_BY(mu_) = false;  // the close event happened (fired, or waiting)
  bool open_fired_ GUARDED_BY(mu_) = false;
  bool close_fired_ GUARDED_BY(mu_) = false;
};

}  // namespace cadrem::rtc::detail
