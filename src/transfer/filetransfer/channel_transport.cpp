#include "transfer/filetransfer/channel_transport.h"

#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"

namespace cadrem::filetransfer {

Status send_control_payload(const Context& ctx, MessageChannel& channel,
                            const ControlEnvelope& record) {
  CADREM_ASSIGN(SecretBytes bytes, encode_control(record));
  return channel.send(ctx, bytes.view());
}

ChannelTransport::ChannelTransport(std::shared_ptr<MessageChannel> channel)
    : channel_(std::move(channel)) {
  std::tie(run_ctx_, stop_run_) = Context::with_cancel(Context::background());
  tasks_.spawn([this] { demux(); });
}

ChannelTransport::~ChannelTransport() {
  (void)close();  // the result only matters to a caller that closes explicitly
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

void ChannelTransport::demux() {
  while (true) {
    auto message = channel_->incoming().pop(run_ctx_);
    if (!message) break;
    Queue<SecretBytes>& to =
        (!message->empty() && (*message)[0] == kFrameMagic) ? frames_ : controls_;
    // A closed transport drops the message; it is wiped as it dies.
    if (!to.push(run_ctx_, std::move(*message))) break;
  }
  controls_.close();
  frames_.close();
  done_.set();
}

}  // namespace cadrem::filetransfer
