// What enrolment, authentication and the fresh session key share: argument checks, one message
// out and one in, and how a passed deadline is reported.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "pairing/savedconnection/channel.h"
#include "pairing/savedconnection/messages.h"

namespace cadrem::savedconnection {

inline constexpr auto kOperationTimeout = std::chrono::seconds(20);

Status validate_identity(ByteView identity);
// The public half of a 64-byte identity key.
inline ByteView own_public_key(ByteView identity) { return identity.subspan(32, 32); }

// The canonical text, refused (kErrProtocol) above `limit` bytes; Send's error as it is.
Status send_message(const Context& ctx, Channel& channel, ByteView text, size_t limit);
// The next message: the context's error, kErrInvalidChannel once the queue has ended, kErrProtocol
// for an empty or oversized message.
Result<SecretBytes> receive_message(const Context& ctx, Channel& channel);

// The next item of a queue, or the context's error, or QUEUE_CLOSED once it has ended and
// drained. An ended context wins over a waiting item.
Result<SecretBytes> pop_message(const Context& ctx, Queue<SecretBytes>& queue);

// A passed deadline becomes kErrTimeout joined with it; anything else stays as it is.
Error auth_error(Error e);

// n bytes from the random source.
Result<SecretBytes> draw(EntropySource& random, size_t n);

// Ed25519 over `input` with the identity key.
Result<Blob> sign(ByteView identity, ByteView input);

}  // namespace cadrem::savedconnection
