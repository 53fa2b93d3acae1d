/*
 * Buffers a terminal session's traffic for a page that polls. Typed chunks pass through a bounded
 * queue to read(); output goes into a fixed ring through write(), which waits for room, or
 * observe(), which discards the oldest bytes. read_output() hands out ring data by absolute
 * position, and the next cursor acknowledges it, which frees space and wakes a waiting writer.
 * Under mu_, base_ <= delivered_ <= base_ + size_ holds.
 */
#include "orchestration/desktopconnection/terminal_view.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/ignore.h"
#include "core/pipe.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::desktopconnection {

TerminalView::TerminalView(Context ctx) : ctx_(std::move(ctx)) {
  auto [wake, cancel] = Context::with_cancel(ctx_);
  wake_ctx_ = wake;
  wake_cancel_ = cancel;
}

TerminalView::~TerminalView() { ignore_result(close(), "a destructor has nobody to tell"); }

Status TerminalView::close() {
  if (closed_.is_set()) return ok();
  // Set before anything is woken, so a released reader or writer sees a close and not a cancelled
  // context.
  closed_.set();
  wake_cancel_();
  input_.close();
  resize_.close();
  changed_.close();
  return ok();
}

Result<size_t> TerminalView::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  MutexLock lock(read_mu_);
  // A chunk larger than the caller's buffer is handed out over several reads; its rest is still
  // delivered after a close.
  if (remaining_at_ >= remaining_.size()) {
    if (closed_.is_set()) return fail(sshterminal::kErrEndOfInput);
    auto chunk = input_.pop(wake_ctx_);
    if (!chunk) {
      if (closed_.is_set() || chunk.error().is(kQueueClosed))
        return fail(sshterminal::kErrEndOfInput);
      return fail(ctx_.err() ? *ctx_.err() : chunk.error());
    }
    remaining_ = std::move(*chunk);
    remaining_at_ = 0;
  }
  const size_t n = std::min(buf.size(), remaining_.size() - remaining_at_);
  std::memcpy(buf.data(), remaining_.data() + remaining_at_, n);
  remaining_at_ += n;
  input_taken_.fetch_add(n);
  return n;
}

uint64_t TerminalView::output_bytes() {
  MutexLock lock(mu_);
  // Bytes already dropped plus bytes still held make up all that ever entered.
  return base_ + size_;
}

void TerminalView::append_locked(ByteView data) {
  // The caller has made room.
  size_t tail = (head_ + size_) % kTerminalOutputBytes;
  size_t at = 0;
  while (at < data.size()) {
    // With the tail at 131,000, 200 bytes are copied as 72 up to the ring's end and 128 from its
    // start.
    const size_t n = std::min(data.size() - at, kTerminalOutputBytes - tail);
    std::memcpy(ring_.data() + tail, data.data() + at, n);
    at += n;
    tail = (tail + n) % kTerminalOutputBytes;
  }
  size_ += data.size();
}

void TerminalView::drop_front_locked(size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % kTerminalOutputBytes;
  size_ -= n;
  base_ += n;
}

Result<size_t> TerminalView::write(ByteView data) {
  MutexLock serial(write_mu_);
  size_t written = 0;
  while (written < data.size()) {
    {
      MutexLock lock(mu_);
      // Zero when the ring is full, so a leftover wake-up costs only another turn of the loop.
      const size_t n = std::min(data.size() - written, kTerminalOutputBytes - size_);
      append_locked(data.subspan(written, n));
      written += n;
    }
    if (written == data.size()) break;
    // Full: the shell waits until the page has read.
    auto woke = changed_.pop(wake_ctx_);
    if (!woke) {
      if (closed_.is_set() || woke.error().is(kQueueClosed)) return fail(kErrPipeClosed);
      return fail(ctx_.err() ? *ctx_.err() : woke.error());
    }
  }
  return written;
}

void TerminalView::observe(ByteView data) {
  if (closed_.is_set()) return;
  MutexLock lock(mu_);
  if (data.size() >= kTerminalOutputBytes) {
    const size_t front = data.size() - kTerminalOutputBytes;
    drop_front_locked(size_);
    // Bytes that never enter the ring still count: of 131,100 bytes the first 28 are skipped, and
    // positions stay absolute.
    base_ += front;
    head_ = 0;
    append_locked(data.subspan(front));
  } else {
    if (size_ + data.size() > kTerminalOutputBytes)
      drop_front_locked(size_ + data.size() - kTerminalOutputBytes);
    append_locked(data);
  }
  // Keeps the cursor check in read_output valid once undelivered bytes have been dropped.
  if (delivered_ < base_) delivered_ = base_;
}

Status TerminalView::offer_input(Bytes chunk) {
  if (closed_.is_set()) return fail(kErrPipeClosed);
  if (auto e = ctx_.err()) return fail(*e);
  if (!input_.try_push(std::move(chunk))) {
    if (closed_.is_set()) return fail(kErrPipeClosed);
    return fail(kErrTerminalBackpressure);
  }
  return ok();
}

void TerminalView::replace_size(sshterminal::Size size) {
  // Without the lock, two callers could both empty the slot and the later size lose its push to
  // the earlier one.
  MutexLock lock(size_mu_);
  ignore_result(resize_.try_pop(), "only the latest size is worth applying");
  ignore_result(resize_.try_push(size), "dropped only once the view is closed");
}

Result<TerminalOutput> TerminalView::read_output(uint64_t after, bool provider) {
  TerminalOutput out;
  bool acknowledged = false;
  {
    MutexLock lock(mu_);
    if (provider && after < base_) {
      out.skipped = base_ - after;
      after = base_;
    }
    if (after < base_ || after > delivered_) return fail(kErrTerminalCursorInvalid);
    if (after > base_) {
      // With 40,000 bytes held from 0, the first read returns 32,768; passing that cursor drops
      // them and returns the other 7,232. Repeating a cursor drops nothing.
      drop_front_locked(static_cast<size_t>(after - base_));
      acknowledged = true;
    }
    const size_t n = std::min(size_, kTerminalReadBytes);
    if (n > 0) {
      out.data.resize(n);
      const size_t first = std::min(n, kTerminalOutputBytes - head_);
      std::memcpy(out.data.data(), ring_.data() + head_, first);
      if (n > first) std::memcpy(out.data.data() + first, ring_.data(), n - first);
    }
    delivered_ = base_ + n;
    out.next = delivered_;
  }
  if (acknowledged) ignore_result(changed_.try_push(true), "a wake-up already waiting is enough");
  return out;
}

}  // namespace cadrem::desktopconnection
