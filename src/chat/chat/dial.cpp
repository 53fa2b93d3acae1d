/*
 * Builds the function that connects two members, and derives the secret they both connect with. A
 * dial goes up in layers: the link first, then the payload channel over the link's peer, then a
 * stream that wraps the channel.
 */
#include "chat/chat/dial.h"

#include "chat/chat/frame_conn.h"
#include "core/ignore.h"
#include "crypto/crypto.h"
#include "peer/payload/channel.h"

namespace cadrem::chat {

Dial native_dial(ConfigFunction config) {
  return [config = std::move(config)](const Context& ctx, ByteView secret,
                                      bool creator) -> Result<Stream> {
    CADREM_ASSIGN(nativepairing::Config cfg, config(ctx));
    CADREM_ASSIGN(std::shared_ptr<nativepairing::Link> link,
                  nativepairing::connect_persistent(ctx, cfg, secret, creator));
    auto ch = payload::Channel::open(ctx, link->peer(), secret,
                                     creator ? payload::kRoleInitiator : payload::kRoleJoiner,
                                     *cfg.entropy, *cfg.clock);
    if (!ch) {
      ignore_result(link->close(), "always succeeds; the channel's error is the one to report");
      return std::unexpected(ch.error());
    }
    std::shared_ptr<payload::Channel> channel = *ch;
    // The closing callback holds shared pointers to channel and link, so both live as long as the
    // stream keeps it. It closes the channel before the link that carries it.
    return Stream(std::make_shared<FrameConn>(
        ctx, channel,
        [channel, link] {
          ignore_result(channel->close(),
                        "closing reports the first result; nobody is left to tell");
          ignore_result(link->close(), "always succeeds");
        },
        *cfg.clock));
  };
}

Result<SecretBytes> peer_secret(const Identity& local, const Member& peer) {
  CADREM_ASSIGN(SecretBytes shared, crypto::x25519(local.exchange, peer.exchange));
  SecretBytes input = SecretBytes::from_string("cadrem.chat.rendezvous.v1/");
  input.append(shared);
  shared.clear();
  // The fixed prefix keeps this digest apart from other uses of the same shared value.
  auto digest = crypto::sha256(input);
  SecretBytes out(ByteView(digest.data(), digest.size()));
  secure_wipe(digest);
  return out;
}

}  // namespace cadrem::chat
