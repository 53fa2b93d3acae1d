/*
 * Adapts core's pipe and in-memory bytes to the terminal's reader and writer contracts, and ties a
 * blocked read to a context. A closed pipe and the end of a stream reach callers as kErrClosed and
 * kErrEndOfInput instead of core's own signs. cancellable_input picks by the reader's dynamic type
 * how its read can be ended.
 */
#include "terminal/sshterminal/io.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/ignore.h"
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

Result<size_t> Pipe::ReadEnd::read(std::span<uint8_t> buf) {
  auto n = r_->read(Context(), buf);
  if (!n) {
    if (n.error().code() == kErrPipeClosed) return fail(kErrClosed);
    return n;
  }
  // Core's pipe marks the end with a zero count, which Reader does not allow; an empty buffer may
  // also yield zero and is no end.
  if (*n == 0 && !buf.empty()) return fail(kErrEndOfInput);
  return n;
}

Status Pipe::ReadEnd::close() {
  r_->close();
  return ok();
}

Result<size_t> Pipe::WriteEnd::write(ByteView data) {
  auto r = w_->write(data);
  if (!r) {
    if (r.error().code() == kErrPipeClosed) return fail(kErrClosed);
    return std::unexpected(r.error());
  }
  return data.size();
}

void Pipe::WriteEnd::close(std::optional<Error> error) { w_->close(std::move(error)); }

namespace {

struct OnceCloser {
  std::atomic<bool> closed{false};
  ClosableReader* reader;
  void run() {
    // The context and an explicit close may race; the exchange lets only the first one through.
    if (!closed.exchange(true))
      ignore_result(reader->close(), "a close error changes nothing here");
  }
};

}  // namespace

Result<CancellableInput> cancellable_input(const Context& ctx, Reader* reader) {
  if (auto* closable = dynamic_cast<ClosableReader*>(reader)) {
    auto once = std::make_shared<OnceCloser>();
    once->reader = closable;
    // The hook shares once, so that state outlives this call; the reader is only borrowed and must
    // live until it is closed.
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
