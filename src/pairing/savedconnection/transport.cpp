#include "pairing/savedconnection/transport.h"

#include "core/ignore.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/errors.h"

namespace cadrem::savedconnection {

Status validate_identity(ByteView identity) {
  if (identity.size() != 64) return fail(kErrInvalidIdentity);
  return {};
}

Status send_message(const Context& ctx, Channel& channel, ByteView text, size_t limit) {
  if (text.empty() || text.size() > limit) return fail(kErrProtocol);
  return channel.send(ctx, text);
}

Result<SecretBytes> pop_message(const Context& ctx, Queue<SecretBytes>& queue) {
  // Waits through wait_any rather than Queue::pop(ctx): the context's hook then holds only a
  // shared notifier, so nothing touches the queue once this returns, even when the context
  // ends at that very moment and the caller drops the channel.
  for (;;) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (auto item = queue.try_pop()) return std::move(*item);
    if (queue.closed()) {
      if (auto item = queue.try_pop()) return std::move(*item);
      return fail(kQueueClosed);
    }
    ignore_result(wait_any({&queue, &ctx}),
                  "whichever ended the wait, what follows looks at the state again");
  }
}

Result<SecretBytes> receive_message(const Context& ctx, Channel& channel) {
  auto got = pop_message(ctx, channel.incoming());
  if (!got) {
    if (got.error().is(kQueueClosed)) return fail(kErrInvalidChannel);
    return std::unexpected(got.error());
  }
  SecretBytes message = std::move(*got);
  if (message.empty() || message.size() > kMaxMessageSize) return fail(kErrProtocol);
  return message;
}

Error auth_error(Error e) {
  if (e.is(kContextDeadlineExceeded)) return Error::join({Error(kErrTimeout), std::move(e)});
  return e;
}

Result<SecretBytes> draw(EntropySource& random, size_t n) {
  SecretBytes out(n);
  CADREM_TRY(random.read(out.span()));
  return out;
}

Result<Blob> sign(ByteView identity, ByteView input) {
  CADREM_ASSIGN(auto sig, crypto::ed25519_sign(identity, input));
  return Blob(sig);
}

}  // namespace cadrem::savedconnection
