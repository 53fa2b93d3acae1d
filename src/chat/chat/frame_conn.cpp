/*
 * Makes a byte stream out of a channel of messages. read() drains one received message at a time
 * through `rest_` and `rest_pos_`, and write() sends its data in pieces under one lock. Both work
 * on `ctx_`, which close() cancels, and a deadline that passes simply calls close().
 */
#include "chat/chat/frame_conn.h"

#include <algorithm>
#include <cstring>

#include "chat/chat/errors.h"

namespace cadrem::chat {

FrameConn::FrameConn(const Context& parent, std::shared_ptr<MessageChannel> channel,
                     std::function<void()> close_link, const SteadyClock& clock)
    : clock_(clock), ch_(std::move(channel)), close_link_(std::move(close_link)) {
  std::tie(ctx_, cancel_) = Context::with_cancel(parent);
}

FrameConn::~FrameConn() {
  close();
  std::lock_guard lock(mu_);
  deadline_hook_.stop();
  deadline_cancel_();
}

Result<size_t> FrameConn::read(std::span<uint8_t> out) {
  // A loop rather than a test: an empty message leaves nothing to hand out, so the next one is
  // awaited.
  while (rest_pos_ >= rest_.size()) {
    if (ctx_.done()) return fail(kErrEndOfStream);
    auto msg = ch_->incoming().pop(ctx_);
    if (!msg) return fail(kErrEndOfStream);
    rest_ = std::move(*msg);
    rest_pos_ = 0;
  }
  const size_t k = std::min(out.size(), rest_.size() - rest_pos_);
  std::memcpy(out.data(), rest_.data() + rest_pos_, k);
  rest_pos_ += k;
  if (rest_pos_ == rest_.size()) {
    rest_.clear();
    rest_pos_ = 0;
  }
  return k;
}

Status FrameConn::write(ByteView data) {
  // Held for all pieces, so two writers cannot mix theirs: 20,000 bytes go out as 8,192, 8,192 and
  // 3,616.
  std::lock_guard lock(write_mu_);
  for (size_t off = 0; off < data.size(); off += kFramePiece) {
    CADREM_TRY(ch_->send(ctx_, data.subspan(off, std::min(kFramePiece, data.size() - off))));
  }
  return {};
}

void FrameConn::close() {
  std::call_once(once_, [this] {
    cancel_();
    if (close_link_) close_link_();
  });
}

void FrameConn::set_deadline(std::optional<SteadyTime> t) {
  std::lock_guard lock(mu_);
  deadline_hook_.stop();
  deadline_cancel_();
  deadline_hook_ = AfterFunc();
  deadline_cancel_ = Canceler();
  if (!t) return;
  auto [dctx, dcancel] = Context::with_deadline(Context::background(), *t, clock_);
  deadline_cancel_ = dcancel;
  // Closing from the timer thread: close() takes no lock that set_deadline holds.
  deadline_hook_ = dctx.after_func([this] { close(); });
}

}  // namespace cadrem::chat
