// Test helper (header only; production code never includes it): two connected in-memory
// carriers. Each end is both a FrameTransport and a MessageChannel, so one helper stands in for
// a control channel, a stream channel or a payload channel; the options give it the limits of
// the carrier it stands in for. Hooks let a test watch, change, hold back or inject frames.
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame_transport.h"

namespace cadrem::testing {

struct MemoryCarrierOptions {
  // Each side's incoming queue.
  size_t capacity = 128;
  // Frames outside these sizes are refused with size_error.
  size_t min_size = 0;
  size_t max_size = std::numeric_limits<size_t>::max();
  std::string size_error = "MEMORY_CARRIER_SIZE_INVALID";
  // Sends after the end, or into a closed queue.
  std::string closed_error = "MEMORY_CARRIER_CLOSED";
  // A full queue holds the sender back until its context ends; without it the send fails with
  // full_error (and leaves no context hook pointing at the queue).
  bool wait_when_full = true;
  std::string full_error = "MEMORY_CARRIER_FULL";
  // Closing one end closes both incoming queues; without it only the closer's queue closes and
  // the other side just sees the done signal.
  bool close_ends_both = true;
  // Keeps a copy of every frame sent (for sent()); off for bulk traffic such as a large file.
  bool record_sent = true;
};

class MemoryCarrier final : public FrameTransport, public MessageChannel {
 public:
  // Returns what to deliver instead, or nullopt to keep the frame from the other side.
  using Tap = std::function<std::optional<Bytes>(Bytes)>;
  using Pair = std::pair<std::shared_ptr<MemoryCarrier>, std::shared_ptr<MemoryCarrier>>;

  static Pair pair(MemoryCarrierOptions options = {}) {
    auto link = std::make_shared<Link>(std::move(options));
    return {std::shared_ptr<MemoryCarrier>(new MemoryCarrier(link, 0)),
            std::shared_ptr<MemoryCarrier>(new MemoryCarrier(link, 1))};
  }

  Status send_frame(const Context& ctx, ByteView frame) override { return deliver(ctx, frame); }
  Queue<SecretBytes>& incoming_frames() override { return in(); }
  Status send(const Context& ctx, ByteView message) override { return deliver(ctx, message); }
  Queue<SecretBytes>& incoming() override { return in(); }
  Status close() override {
    closes_.fetch_add(1);
    link_->done.set();
    in().close();
    if (link_->options.close_ends_both) out().close();
    return ok();
  }
  const Waitable* done_signal() const override { return &link_->done; }

  // This side's incoming queue and the other side's.
  Queue<SecretBytes>& in() { return link_->queues[side_]; }
  Queue<SecretBytes>& out() { return link_->queues[1 - side_]; }
  // Puts a frame straight into this side's incoming queue, as if the other side had sent it.
  bool inject(ByteView frame) { return in().try_push(SecretBytes(frame)); }
  // Applied to every frame this end sends.
  void set_tap(Tap t) {
    std::lock_guard lock(mu_);
    tap_ = std::move(t);
  }
  // Every frame this end has sent, as sent (before the tap).
  std::vector<Bytes> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The next send is recorded and then fails with this code.
  void fail_next(std::string code) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(code);
  }
  // Later sends are recorded but not delivered.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Later sends wait until their context ends, as a stuck carrier would.
  void block_sends(bool on = true) { block_.store(on); }
  // The carrier fails: the done signal fires while both queues stay open.
  void end() { link_->done.set(); }
  int closes() const { return closes_.load(); }
  bool ended() const { return link_->done.is_set(); }

 private:
  struct Link {
    explicit Link(MemoryCarrierOptions o)
        : options(std::move(o)),
          queues{Queue<SecretBytes>(options.capacity), Queue<SecretBytes>(options.capacity)} {}
    MemoryCarrierOptions options;
    Queue<SecretBytes> queues[2];
    Event done;
  };
  MemoryCarrier(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

  Status deliver(const Context& ctx, ByteView frame) {
    const MemoryCarrierOptions& o = link_->options;
    if (block_.load()) {
      ctx.wait();
      return std::unexpected(*ctx.err());
    }
    if (frame.size() < o.min_size || frame.size() > o.max_size) return fail(o.size_error);
    if (link_->done.is_set()) return fail(o.closed_error);
    CADREM_TRY(ctx.check());
    Bytes f(frame.begin(), frame.end());
    {
      std::lock_guard lock(mu_);
      if (o.record_sent) sent_.push_back(f);
      if (fail_next_) {
        std::string code = std::move(*fail_next_);
        fail_next_.reset();
        return fail(code);
      }
      if (hold_) return ok();
      if (tap_) {
        auto changed = tap_(std::move(f));
        if (!changed) return ok();
        f = std::move(*changed);
      }
    }
    Queue<SecretBytes>& q = out();
    if (!o.wait_when_full) {
      if (q.try_push(SecretBytes(ByteView(f)))) return ok();
      return fail(q.closed() ? o.closed_error : o.full_error);
    }
    if (auto r = q.push(ctx, SecretBytes(ByteView(f))); !r) {
      if (r.error().is(kQueueClosed)) return fail(o.closed_error);
      return r;
    }
    return ok();
  }

  std::shared_ptr<Link> link_;
  const int side_;
  std::mutex mu_;
  Tap tap_;
  std::vector<Bytes> sent_;
  std::optional<std::string> fail_next_;
  bool hold_ = false;
  std::atomic<bool> block_{false};
  std::atomic<int> closes_{0};
};

}  // namespace cadrem::testing
