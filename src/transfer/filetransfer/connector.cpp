/*
 * Supplies the connector for real peers: one hook connects a native pairing link and wraps it, the
 * other opens the payload channel on the wrapped link's peer. The link hook has to run first,
 * because the channel hook takes the peer, entropy source and clock from its result.
 */
#include "transfer/filetransfer/connector.h"

#include "core/ignore.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::filetransfer {
namespace {

class PeerLink final : public SessionLink {
 public:
  // The link must not be null. The config's entropy source and clock are kept as references, so
  // both must be set and must outlive this object.
  PeerLink(std::unique_ptr<nativepairing::Link> link, const nativepairing::Config& config)
      : link_(std::move(link)), entropy_(*config.entropy), clock_(*config.clock) {}
  // Dropping the link is enough to stop it, and an earlier close() does no harm.
  ~PeerLink() override { close(); }
  void close() override { ignore_result(link_->close(), "always succeeds"); }
  std::string connection_path() const override {
    auto state = link_->peer()->selected_candidate_pair();
    return state ? state->connection_path : std::string();
  }
  const std::shared_ptr<webrtcpeer::Peer>& peer() const { return link_->peer(); }
  // The link's own, for the channel over it.
  EntropySource& entropy() const { return entropy_; }
  const SteadyClock& clock() const { return clock_; }

 private:
  std::unique_ptr<nativepairing::Link> link_;
  EntropySource& entropy_;
  const SteadyClock& clock_;
};

}  // namespace

Connector default_connector() {
  Connector c;
  c.link = [](const Context& ctx, const nativepairing::Config& config, ByteView secret,
              bool creator) -> Result<std::unique_ptr<SessionLink>> {
    nativepairing::ConnectSessionOptions options;
    options.control_channel =
        webrtcpeer::ControlChannelOptions{kControlHighWaterBytes, kControlLowWaterBytes};
    CADREM_ASSIGN(auto link, nativepairing::connect_session_with_options(ctx, config, secret,
                                                                         creator, options));
    return std::make_unique<PeerLink>(std::move(link), config);
  };
  c.channel = [](const Context& ctx, SessionLink& link, ByteView secret,
                 bool creator) -> Result<std::shared_ptr<MessageChannel>> {
    // The cast is unchecked: this hook may only be given a link made by the hook above. Whoever
    // replaces one hook with another kind of link must replace both.
    auto& peer_link = static_cast<PeerLink&>(link);
    CADREM_ASSIGN(auto channel,
                  payload::Channel::open(ctx, peer_link.peer(), secret,
                                         creator ? payload::kRoleInitiator : payload::kRoleJoiner,
                                         peer_link.entropy(), peer_link.clock()));
    return std::shared_ptr<MessageChannel>(std::move(channel));
  };
  return c;
}

}  // namespace cadrem::filetransfer
