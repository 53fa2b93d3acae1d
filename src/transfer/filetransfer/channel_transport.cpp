#include "transfer/filetransfer/channel_transport.h"

#include "core/ignore.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"

namespace cadrem::filetransfer {

Status send_control_payload(const Context& ctx, MessageChannel& channel,
                            const ControlEnvelope& record) {
  CADREM_ASSIGN(SecretBytes bytes, encode_control(record));
  return channel.send(ctx, bytes.view());
}

namespace {

bool is_frame(const SecretBytes& m) { return !m.empty() && m[0] == kFrameMagic; }

// Holds the pump token until it dies.
class PumpToken {
 public:
  explicit PumpToken(Queue<bool>& q) : q_(q) {}
  ~PumpToken() { ignore_result(q_.try_push(true), "a wake-up already queued does as well"); }
  PumpToken(const PumpToken&) = delete;
  PumpToken& operator=(const PumpToken&) = delete;

 private:
  Queue<bool>& q_;
};

}  // namespace

ChannelTransport::ChannelTransport(std::shared_ptr<MessageChannel> channel)
    : channel_(std::move(channel)) {
  std::tie(run_ctx_, stop_run_) = Context::with_cancel(Context::background());
  ignore_result(pump_.try_push(true), "a wake-up already queued does as well");
  frames_.set_on_take([this] {
    ignore_result(frame_room_.try_push(true), "a wake-up already queued does as well");
  });
  controls_.set_on_take([this] {
    ignore_result(control_room_.try_push(true), "a wake-up already queued does as well");
  });
  tasks_.spawn([this] { demux(); });
}

ChannelTransport::~ChannelTransport() {
  ignore_result(close(), "the result only matters to a caller that closes explicitly");
}

Status ChannelTransport::send_frame(const Context& ctx, ByteView frame) {
  return channel_->send(ctx, frame);
}

Status ChannelTransport::send_control(const Context& ctx, const ControlEnvelope& record) {
  return send_control_payload(ctx, *channel_, record);
}

Status ChannelTransport::close() {
  std::call_once(close_once_, [this] {
    done_.set();
    stop_run_();
    close_result_ = channel_->close();
  });
  // Once close returns, the demultiplexer has ended and both queues are closed.
  tasks_.join();
  return close_result_;
}

ChannelTransport::DirectReader::DirectReader(ChannelTransport& t) : t_(t) {
  t_.direct_readers_.fetch_add(1);
  ignore_result(t_.readers_changed_.try_push(true), "a wake-up already queued does as well");
}

ChannelTransport::DirectReader::~DirectReader() {
  t_.direct_readers_.fetch_sub(1);
  ignore_result(t_.readers_changed_.try_push(true), "a wake-up already queued does as well");
}

bool ChannelTransport::frame_waiting() {
  if (frames_.size() > 0) return true;
  // Without a direct reader the demultiplexer queues what arrives; with one, the channel's
  // queue is looked through here, the records it holds first handed on without waiting, so a
  // record at its head never hides a frame behind it.
  if (direct_readers_.load() == 0 || !pump_.try_pop()) return false;
  PumpToken held(pump_);
  if (carried_) return false;  // nothing newer moves before it
  Queue<SecretBytes>& in = channel_->incoming();
  for (;;) {
    auto m = in.try_pop();
    if (!m) return false;
    if (is_frame(*m)) return frames_.try_push(std::move(*m));
    if (controls_.size() >= controls_.capacity()) {
      carried_ = std::move(*m);
      return false;
    }
    ignore_result(controls_.try_push(std::move(*m)), "dropped only when the transport has ended");
  }
}

bool ChannelTransport::deliver(const Context& ctx, SecretBytes message) {
  const bool frame = is_frame(message);
  Queue<SecretBytes>& to = frame ? frames_ : controls_;
  Queue<bool>& room = frame ? frame_room_ : control_room_;
  // Only the pump token's holder pushes, so room seen here stays room.
  while (to.size() >= to.capacity() && !to.closed()) {
    ignore_result(room.try_pop(), "a stale signal; the size is looked at again before waiting");
    if (to.size() < to.capacity()) break;
    ignore_result(wait_any({&room, &ctx, &run_ctx_}),
                  "whichever ended the wait, what follows looks at the state again");
    if (run_ctx_.done()) return false;  // the transport has ended: dropped (and wiped)
    if (ctx.done()) {
      carried_ = std::move(message);
      return false;
    }
  }
  return to.try_push(std::move(message));
}

bool ChannelTransport::deliver_carried(const Context& ctx) {
  if (!carried_) return true;
  SecretBytes m = std::move(*carried_);
  carried_.reset();
  return deliver(ctx, std::move(m));
}

void ChannelTransport::end_queues() {
  controls_.close();
  frames_.close();
  done_.set();
}

Result<SecretBytes> ChannelTransport::next_frame(const Context& ctx) {
  Queue<SecretBytes>& in = channel_->incoming();
  for (;;) {
    if (auto f = frames_.try_pop()) return std::move(*f);
    if (frames_.closed()) return fail(kQueueClosed);
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (!pump_.try_pop()) {
      // The demultiplexer is pumping: it queues the frame.
      ignore_result(wait_any({&frames_, &pump_, &ctx}),
                    "whichever ended the wait, what follows looks at the state again");
      continue;
    }
    PumpToken held(pump_);
    // Anything in the frame queue is older than what the channel holds.
    if (frames_.size() > 0 || frames_.closed() || !deliver_carried(ctx)) continue;
    for (;;) {
      auto m = in.try_pop();
      if (!m) {
        if (in.closed() || done_.is_set()) {
          end_queues();
          break;
        }
        auto ready = wait_any({&in, &ctx, &done_});
        if (!ready || *ready == 1) break;  // the context's end, returned above
        continue;
      }
      if (is_frame(*m)) return std::move(*m);
      if (!deliver(ctx, std::move(*m))) break;
    }
  }
}

void ChannelTransport::demux() {
  Queue<SecretBytes>& in = channel_->incoming();
  while (!done_.is_set()) {
    if (direct_readers_.load() > 0) {
      // The reader takes the messages itself.
      ignore_result(wait_any({&done_, &readers_changed_}),
                    "whichever ended the wait, what follows looks at the state again");
      ignore_result(readers_changed_.try_pop(),
                    "only drains a wake-up; the state is looked at again");
      continue;
    }
    auto which = wait_any({&done_, &readers_changed_, &pump_});
    if (!which || *which == 0) break;
    if (*which == 1) {
      ignore_result(readers_changed_.try_pop(),
                    "only drains a wake-up; the state is looked at again");
      continue;
    }
    if (!pump_.try_pop()) continue;
    PumpToken held(pump_);
    if (!deliver_carried(run_ctx_)) break;
    while (direct_readers_.load() == 0) {
      auto ready = wait_any({&in, &done_, &readers_changed_});
      if (!ready || *ready == 1) break;
      if (*ready == 2) {
        ignore_result(readers_changed_.try_pop(),
                      "only drains a wake-up; the state is looked at again");
        continue;
      }
      auto m = in.try_pop();
      if (!m) {
        if (in.closed()) end_queues();
        break;
      }
      // A closed transport drops the message; it is wiped as it dies.
      if (!deliver(run_ctx_, std::move(*m))) break;
    }
  }
  end_queues();
}

}  // namespace cadrem::filetransfer
