// Test helper: two connected in-memory frame transports with the control channel's limits
// (frames of 1 to 16,384 bytes, 128 queued incoming frames, a full queue holds the sender back).
// A tap on the sending side can watch, change or hold back frames.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/queue.h"
#include "peer/webrtcpeer/frame_transport.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::payload::testing {

class MemTransport final : public webrtcpeer::FrameTransport {
 public:
  // Returns false to keep the frame from the other side.
  using Tap = std::function<bool(Bytes&)>;

  static std::pair<std::shared_ptr<MemTransport>, std::shared_ptr<MemTransport>> pair() {
    auto link = std::make_shared<Link>();
    auto a = std::shared_ptr<MemTransport>(new MemTransport(link));
    auto b = std::shared_ptr<MemTransport>(new MemTransport(link));
    a->other_ = b;
    b->other_ = a;
    link->a = a;
    link->b = b;
    return {a, b};
  }

  Status send_frame(const Context& ctx, ByteView frame) override {
    CADREM_TRY(ctx.check());
    if (frame.empty() || frame.size() > webrtcpeer::kMaxControlFrame) {
      return fail(webrtcpeer::kErrFrameSizeInvalid);
    }
    if (link_->done.is_set()) return fail(webrtcpeer::kErrClosed);
    Bytes f(frame.begin(), frame.end());
    {
      std::lock_guard lock(mu_);
      sent_.push_back(f);
      if (tap_ && !tap_(f)) return ok();
    }
    auto other = other_.lock();
    if (!other) return fail(webrtcpeer::kErrClosed);
    if (auto r = other->incoming_.push(ctx, SecretBytes(ByteView(f))); !r) {
      if (r.error().is(kQueueClosed)) return fail(webrtcpeer::kErrClosed);
      return r;
    }
    return ok();
  }
  Queue<SecretBytes>& incoming_frames() override { return incoming_; }
  Status close() override {
    closes_.fetch_add(1);
    std::call_once(link_->once, [this] {
      link_->done.set();
      if (auto a = link_->a.lock()) a->incoming_.close();
      if (auto b = link_->b.lock()) b->incoming_.close();
    });
    return ok();
  }
  const Waitable* done_signal() const override { return &link_->done; }

  // Puts a frame straight into this side's incoming queue, as if the other side had sent it.
  bool inject(ByteView frame) { return incoming_.try_push(SecretBytes(frame)); }
  void set_tap(Tap t) {
    std::lock_guard lock(mu_);
    tap_ = std::move(t);
  }
  std::vector<Bytes> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int closes() const { return closes_.load(); }
  bool ended() const { return link_->done.is_set(); }

 private:
  struct Link {
    Event done;
    std::once_flag once;
    std::weak_ptr<MemTransport> a, b;
  };
  explicit MemTransport(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  std::shared_ptr<Link> link_;
  std::weak_ptr<MemTransport> other_;
  Queue<SecretBytes> incoming_{webrtcpeer::kIncomingFrameCapacity};
  std::mutex mu_;
  Tap tap_;
  std::vector<Bytes> sent_;
  std::atomic<int> closes_{0};
};

}  // namespace cadrem::payload::testing
