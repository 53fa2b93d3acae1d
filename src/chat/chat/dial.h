// Dialling a peer through the peer connection, and the secret two members meet under.
#pragma once

#include <functional>

#include "chat/chat/model.h"
#include "chat/chat/stream.h"
#include "core/context.h"
#include "core/secret_bytes.h"
#include "peer/nativepairing/link.h"

namespace cadrem::chat {

// (context, 32-byte secret, creator) → a byte stream to the one peer that dialled with the same
// secret and the opposite flag. It gives up when the context ends.
using Dial = std::function<Result<Stream>(const Context&, ByteView, bool)>;

using ConfigFunction = std::function<Result<nativepairing::Config>(const Context&)>;

// A long-lived direct link for the secret, its payload channel (role "initiator" for the
// creator), and the channel's byte-stream face. The stream ends with the dial's context.
Dial native_dial(ConfigFunction config);

// SHA-256 of "cadrem.chat.rendezvous.v1/" and the X25519 value of the local exchange key and
// the member's: both members compute the same 32 bytes.
Result<SecretBytes> peer_secret(const Identity& local, const Member& peer);

}  // namespace cadrem::chat
