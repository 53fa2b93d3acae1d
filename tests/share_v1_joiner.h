// Test helper: the joining side of a version 1 share invitation, standing in for the web connect
// page: it answers the link's offer, prints nothing, and speaks the message envelopes.
#pragma once

#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "peer/payload/channel.h"
#include "peer/rtc/engine.h"
#include "peer/signaling/envelope.h"
#include "peer/webrtcpeer/peer.h"
#include "session/share/invitation.h"

namespace cadrem::share::testing {

// Call answer() first, then connect(), then send_json() and next(): answer() sets the secret and
// the peer that connect() needs, and connect() opens the channel the other two use. One secret
// from the link keys both the signaling codec and the payload channel.
class V1Joiner {
 public:
  // Answers the offer of `link`; the answer token comes back.
  Result<std::string> answer(const Context& ctx, const std::string& link) {
    const size_t hash = link.find("#x6.v1.");
    // The marker is 7 characters long, so for "#x6.v1.S.R" the rest is "S.R": S is the invitation
    // secret and R the base64url text of a JSON record holding the offer.
    if (hash == std::string::npos) return fail("TEST_LINK", "no v1 fragment");
    const std::string rest = link.substr(hash + 7);
    const size_t dot = rest.find('.');
    CADREM_ASSIGN(secret_, signaling::parse_invitation_secret(rest.substr(0, dot)));
    auto record = base64url_decode(rest.substr(dot + 1));
    if (!record) return fail("TEST_LINK", "record");
    CADREM_ASSIGN(json::Value v, json::parse(ByteView(*record)));
    const json::Value* offer = v.find("offer");
    if (!offer) return fail("TEST_LINK", "offer");
    signaling::Envelope e{*offer->find("version")->as_int64(), offer->find("iv")->text,
                          offer->find("ciphertext")->text};
    CADREM_ASSIGN(codec_, signaling::new_codec(secret_.view(), signaling::kRoleJoiner));
    CADREM_ASSIGN(signaling::Signal signal, codec_->open(e));
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    CADREM_ASSIGN(auto engine, rtc::make_engine(ec));
    webrtcpeer::Options o;
    o.api = engine;
    o.ice_servers = std::vector<std::string>{};
    o.disable_trickle_ice = true;
    // Shared with the callback, which the peer may keep after this method returns. The callback
    // also uses this object's codec_, so the joiner must stay in place while the peer can signal.
    auto token = std::make_shared<std::string>();
    CADREM_ASSIGN(peer_, webrtcpeer::Peer::create(
                             webrtcpeer::kRoleJoiner,
                             [this, token](const Context&, const signaling::Signal& s) -> Status {
                               CADREM_ASSIGN(auto sealed, codec_->seal(s));
                               *token = encode_answer(sealed);
                               return ok();
                             },
                             o, real_steady_clock()));
    // The token is read as soon as this returns, so the callback has to run during the call.
    // Trickle ICE is off so that one sealed answer can carry the candidates too.
    CADREM_TRY(peer_->handle_signal(ctx, signal));
    return *token;
  }

  Status connect(const Context& ctx) {
    CADREM_TRY(peer_->wait_direct(ctx, 0).status);
    CADREM_ASSIGN(channel_, payload::Channel::open(ctx, peer_, secret_.view(), payload::kRoleJoiner,
                                                   system_entropy(), real_steady_clock()));
    return ok();
  }

  Status send_json(const Context& ctx, const std::string& json) {
    return channel_->send(ctx, as_bytes(json));
  }
  // The next envelope the console sent, as text.
  Result<std::string> next(const Context& ctx) {
    // Takes one message off the incoming queue, so each call moves on to the following one.
    CADREM_ASSIGN(SecretBytes m, channel_->incoming().pop(ctx));
    return std::string(m.view().begin(), m.view().end());
  }

  ~V1Joiner() {
    // The channel runs over the peer, so it is closed first. Either may be null when an earlier
    // step failed.
    if (channel_) (void)channel_->close();  // the test is over
    if (peer_) (void)peer_->close();
  }

 private:
  SecretBytes secret_;
  std::unique_ptr<signaling::Codec> codec_;
  std::shared_ptr<webrtcpeer::Peer> peer_;
  std::shared_ptr<payload::Channel> channel_;
};

}  // namespace cadrem::share::testing
