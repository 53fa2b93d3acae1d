/*
 * Turns channel messages into a byte stream and back, keeping the unread tail of a message between
 * reads.
 */
#include "terminal/networksession/adapter.h"

#include <cstring>

#include "terminal/networksession/errors.h"

namespace cadrem::networksession {

Result<size_t> ChannelConn::read(std::span<uint8_t> out) {
  // A loop, not a single test: an empty message is skipped instead of being returned as a read of
  // zero bytes.
  while (offset_ == rest_.size()) {
    auto m = c_.incoming().pop(ctx_);
    if (!m) {
      if (ctx_.done()) return std::unexpected(*ctx_.err());
      return fail(kEndOfStream);
    }
    rest_ = std::move(*m);
    offset_ = 0;
  }
  const size_t n = std::min(out.size(), rest_.size() - offset_);
  std::memcpy(out.data(), rest_.data() + offset_, n);
  offset_ += n;
  return n;
}

// The lock spans all pieces, so concurrent writes cannot mix theirs.
Status ChannelConn::write(ByteView data) {
  std::lock_guard l(mu_);
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxAdapterMessage);
    auto [sctx, scancel] = Context::with_timeout(ctx_, send_timeout_, clock_);
    CancelOnExit end(scancel);
    CADREM_TRY(c_.send(sctx, data.first(n)));
    data = data.subspan(n);
  }
  return ok();
}

void ChannelConn::close() { cancel_(); }

}  // namespace cadrem::networksession
