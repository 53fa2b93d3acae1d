#include "terminal/sshterminal/io.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal {

Result<size_t> BufferReader::read(std::span<uint8_t> buf) {
  std::lock_guard lock(m_);
  if (offset_ >= data_.size()) return fail(kErrEndOfInput);
  const size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

size_t BufferReader::remaining() const {
  std::lock_guard lock(m_);
  return data_.size() - offset_;
}

Pipe::Pipe() : state_(std::make_shared<PipeState>()) {}

Result<size_t> Pipe::ReadEnd::read(std::span<uint8_t> buf) {
  std::unique_lock lock(s_->m);
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->write_closed || s_->read_closed; });
  if (s_->read_closed) return fail(kErrClosed);
  if (s_->pending.empty()) {
    if (s_->write_error) return fail(*s_->write_error);
    return fail(kErrEndOfInput);
  }
  const size_t n = std::min(buf.size(), s_->pending.size());
  std::memcpy(buf.data(), s_->pending.data(), n);
  s_->pending = s_->pending.subspan(n);
  if (s_->pending.empty()) s_->cv.notify_all();
  return n;
}

Status Pipe::ReadEnd::close() {
  std::lock_guard lock(s_->m);
  s_->read_closed = true;
  s_->cv.notify_all();
  return ok();
}

Result<size_t> Pipe::WriteEnd::write(ByteView data) {
  std::unique_lock lock(s_->m);
  // One writer at a time: wait for an earlier write to be taken.
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->read_closed || s_->write_closed; });
  if (s_->read_closed || s_->write_closed) return fail(kErrClosed);
  if (data.empty()) return size_t{0};
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->read_closed || s_->write_closed; });
  if (!s_->pending.empty()) {
    const size_t taken = data.size() - s_->pending.size();
    s_->pending = {};
    (void)taken;
    return fail(kErrClosed);
  }
  return data.size();
}

void Pipe::WriteEnd::close(std::optional<Error> error) {
  std::lock_guard lock(s_->m);
  if (s_->write_closed) return;
  s_->write_closed = true;
  s_->write_error = std::move(error);
  s_->cv.notify_all();
}

namespace {

struct OnceCloser {
  std::atomic<bool> closed{false};
  ClosableReader* reader;
  void run() {
    if (!closed.exchange(true)) (void)reader->close();  // a close error changes nothing here
  }
};

}  // namespace

Result<CancellableInput> cancellable_input(const Context& ctx, Reader* reader) {
  if (auto* closable = dynamic_cast<ClosableReader*>(reader)) {
    auto once = std::make_shared<OnceCloser>();
    once->reader = closable;
    auto hook = std::make_shared<AfterFunc>(ctx.after_func([once] { once->run(); }));
    return CancellableInput{reader, [once, hook] {
                              hook->stop();
                              once->run();
                            }};
  }
  if (dynamic_cast<BufferReader*>(reader) != nullptr) return CancellableInput{reader, [] {}};
  return fail(kErrArguments);
}

}  // namespace cadrem::sshterminal
