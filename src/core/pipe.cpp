/*
 * Hands bytes from one task to another without a buffer of its own. A write publishes a view of
 * the caller's bytes in the shared state and sleeps; reads copy from that view and shrink it, and
 * the read that empties it wakes the writer. Both ends share one mutex and one condition variable,
 * so a waiter tests its own condition again after each wake-up.
 */
#include "core/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace cadrem {

struct Pipe::State {
  std::mutex m;
  std::condition_variable cv;
  ByteView pending;  // the writer's bytes not taken yet; the writer waits while it is set
  bool writing = false;
  bool read_closed = false;
  bool write_closed = false;
  std::optional<Error> write_error;
};

Pipe::Pipe() : state_(std::make_shared<State>()) {}

std::shared_ptr<Pipe::ReadEnd> Pipe::reader() const {
  return std::shared_ptr<ReadEnd>(new ReadEnd(state_));
}

std::shared_ptr<Pipe::WriteEnd> Pipe::writer() const {
  return std::shared_ptr<WriteEnd>(new WriteEnd(state_));
}

Result<size_t> Pipe::ReadEnd::read(const Context& ctx, std::span<uint8_t> out) {
  // Taking the lock before the wake keeps it from falling between the wait's check of ctx.done()
  // and its sleep, where it would be lost.
  auto hook = ctx.after_func([s = s_] {
    std::lock_guard lock(s->m);
    s->cv.notify_all();
  });
  Result<size_t> result = size_t{0};
  {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] {
      return !s_->pending.empty() || s_->write_closed || s_->read_closed || ctx.done();
    });
    if (s_->read_closed) {
      result = fail(kErrPipeClosed);
    } else if (!s_->pending.empty() && !out.empty()) {
      const size_t n = std::min(out.size(), s_->pending.size());
      std::memcpy(out.data(), s_->pending.data(), n);
      s_->pending = s_->pending.subspan(n);
      if (s_->pending.empty()) s_->cv.notify_all();
      result = n;
    } else if (s_->pending.empty() && s_->write_closed) {
      if (s_->write_error) result = fail(*s_->write_error);
    } else if (ctx.done()) {
      result = fail(*ctx.err());
    }
  }
  // Not under the lock: a hook running on the ending thread takes it.
  hook.stop();
  return result;
}

void Pipe::ReadEnd::close() {
  std::lock_guard lock(s_->m);
  s_->read_closed = true;
  s_->cv.notify_all();
}

Status Pipe::WriteEnd::write(std::string_view text) { return write(as_bytes(text)); }

Status Pipe::WriteEnd::write(ByteView data) {
  std::unique_lock lock(s_->m);
  // A second writer is held here, so that it cannot replace `pending` while the first still waits
  // for it to drain.
  s_->cv.wait(lock, [&] { return !s_->writing || s_->read_closed || s_->write_closed; });
  if (s_->read_closed || s_->write_closed) return fail(kErrPipeClosed);
  if (data.empty()) return ok();
  s_->writing = true;
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->read_closed || s_->write_closed; });
  // Judged by the bytes, not by the closed flags: a close that comes after the reader took the
  // last byte still leaves this write a success.
  const bool taken = s_->pending.empty();
  // The reader must not touch the caller's bytes once this returns.
  s_->pending = {};
  s_->writing = false;
  s_->cv.notify_all();
  if (!taken) return fail(kErrPipeClosed);
  return ok();
}

void Pipe::WriteEnd::close(std::optional<Error> error) {
  std::lock_guard lock(s_->m);
  if (s_->write_closed) return;
  s_->write_closed = true;
  s_->write_error = std::move(error);
  s_->cv.notify_all();
}

}  // namespace cadrem
