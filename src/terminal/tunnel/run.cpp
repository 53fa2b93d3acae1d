/*
 * Takes one end of a tunnel from approved options to its stream loop. Both ends build a peer whose
 * single signal is caught by a SignalSink, sealed and passed to the user inside a token; the
 * provider's offer travels in the invitation, the joiner's answer comes back the same way. With
 * the direct path up, connect_control opens the control channel, the joiner sends a request, the
 * provider answers with a grant, and each end builds its ledger from it. A failing step returns at
 * once, leaving the closing to Teardown and the clearing to small guards.
 */
#include "terminal/tunnel/run.h"

#include <mutex>
#include <optional>

#include "core/encoding.h"
#include "core/ignore.h"
#include "peer/payload/channel.h"
#include "peer/signaling/envelope.h"
#include "terminal/tunnel/control.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/grant.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::tunnel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Accepts exactly one signal, the first of type `want`, seals it and keeps the envelope. The
// tunnel never renegotiates: candidates, a second offer or answer and restarts are refused.
class SignalSink {
 public:
  SignalSink(signaling::Codec& codec, std::string_view want) : codec_(codec), want_(want) {}
  webrtcpeer::SendSignal sender() {
    return [this](const Context&, const signaling::Signal& s) { return take(s); };
  }
  std::optional<signaling::Envelope> sealed() {
    std::lock_guard lock(mu_);
    return sealed_;
  }

 private:
  Status take(const signaling::Signal& s) {
    std::lock_guard lock(mu_);
    if (taken_ || s.type != want_) return fail(kErrSignalSequenceInvalid);
    // Set before the sealing, so a failed seal also uses up the one chance: later signals are
    // refused and sealed() stays empty.
    taken_ = true;
    CADREM_ASSIGN(sealed_, codec_.seal(s));
    return ok();
  }

  signaling::Codec& codec_;
  const std::string want_;
  std::mutex mu_;
  bool taken_ = false;
  std::optional<signaling::Envelope> sealed_;
};

Result<std::shared_ptr<webrtcpeer::Peer>> make_peer(std::string_view role, SignalSink& sink,
                                                    uint32_t max_streams,
                                                    const RunOptions& options) {
  webrtcpeer::Options o;
  if (options.peer_options) {
    CADREM_ASSIGN(o, options.peer_options());
  } else {
    o.ice_timeouts =
        webrtcpeer::ICETimeoutOptions{kIceDisconnectedTimeout, kIceFailedTimeout, kIceKeepAlive};
  }
  // SignalSink lets a single signal through, so that one has to carry the candidates itself;
  // trickled ones would be refused.
  o.disable_trickle_ice = true;
  o.datagram_channels = false;
  o.peer_session_v2 = false;
  // 128 frames of 16384 bytes make 2097152 bytes of incoming frames. The high mark of 524288 bytes
  // is 32 full frames, the low mark of 65536 is 4.
  o.stream_channels = webrtcpeer::StreamChannelOptions{
      .max_active = static_cast<int>(max_streams),
      .max_incoming_frames = 128,
      .max_frame_bytes = 16384,
      .high_water_bytes = 524288,
      .low_water_bytes = 65536,
  };
  return webrtcpeer::Peer::create(role, sink.sender(), std::move(o), *options.loops.clock);
}

// Waits for the direct path and opens the control channel over it.
Result<std::shared_ptr<payload::Channel>> connect_control(const Context& ctx,
                                                          std::shared_ptr<webrtcpeer::Peer> peer,
                                                          EventSink& sink, ByteView secret,
                                                          std::string_view role,
                                                          const RunOptions& options) {
  webrtcpeer::DirectWait w = peer->wait_direct(ctx, 0);
  CADREM_TRY(w.status);
  CADREM_TRY(sink.connected(w.state.local_candidate_type, w.state.remote_candidate_type));
  return payload::Channel::open(ctx, peer, secret, role, *options.entropy, *options.loops.clock);
}

// What both ends close on their way out, in this order.
struct Teardown {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<payload::Channel> control;
  std::shared_ptr<webrtcpeer::Peer> peer;
  // Must be set right after the Teardown is made, before a step that can return, because the
  // destructor calls it without a check.
  Canceler cancel;
  // Runs on each way out. The listener goes first, so that local connections stop coming before
  // the channel and the peer close; the cancel is last. Parts the run did not reach are null and
  // skipped, and the provider has no listener at all.
  ~Teardown() {
    if (listener) listener->close();
    if (control) ignore_result(control->close(), "its own end is no news: the tunnel has ended");
    if (peer) ignore_result(peer->close(), "the tunnel has ended; the peer's own end is no news");
    cancel();
  }
};

Status run_provider(const Context& ctx, const ProvideOptions& o, EventSink& sink,
                    const RunOptions& options) {
  CADREM_ASSIGN(featurecap::Profile profile, require_tunnel_profile(o.feature));
  std::string target = format_endpoint(o.target);
  CADREM_TRY(sink.approve_provide(
      ctx, ProviderGrantView{profile.name, target, o.duration, o.max_streams, o.max_bytes}));

  const SteadyClock& clock = *options.loops.clock;
  // One fresh secret per run serves the signaling codec, the invitation token, the control channel
  // and the streams, so it has to live until the loop returns.
  SecretBytes secret(32);
  if (!options.entropy->read(std::span<uint8_t>(secret.data(), secret.size())))
    return fail(kErrEntropyFailed);
  WallTime issued = options.wall->now();
  WallTime expires = issued + o.duration;
  Teardown down;
  // This deadline runs on the steady clock and starts before the invitation is shown, so time
  // spent carrying tokens by hand counts against the duration. The wall-clock expiry is for the
  // invitation and the grant policy.
  auto [tctx, cancel] = Context::with_deadline(ctx, clock.now() + o.duration, clock);
  down.cancel = cancel;

  CADREM_ASSIGN(auto codec, signaling::new_codec(secret.view(), webrtcpeer::kRoleInitiator));
  SignalSink signals(*codec, signaling::kSignalOffer);
  CADREM_ASSIGN(down.peer, make_peer(webrtcpeer::kRoleInitiator, signals, o.max_streams, options));
  CADREM_TRY(down.peer->start(tctx));
  // Nothing waits for the offer: start must have handed it to signals by the time it returns, or
  // the run ends here.
  auto offer = signals.sealed();
  if (!offer) return fail(kErrOfferMissing);

  CADREM_ASSIGN(Bytes resource, tcpresource::marshal(o.target));
  WipeOnExit wipe_resource(resource);
  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.feature = o.feature;
  inv.resource = base64url_encode(resource);
  inv.issued_at_unix_ms = unix_ms(issued);
  inv.expires_at_unix_ms = unix_ms(expires);
  inv.duration_ms = duration_cast<milliseconds>(o.duration).count();
  inv.max_streams = o.max_streams;
  inv.max_bytes = o.max_bytes;
  inv.offer = *offer;
  CADREM_ASSIGN(std::string token, encode_invitation(secret.view(), inv));
  CADREM_TRY(sink.show_invitation(token));

  CADREM_ASSIGN(std::string line, sink.read_answer(tctx));
  CADREM_ASSIGN(signaling::Envelope envelope, decode_answer(line));
  auto answer = codec->open(envelope);
  if (!answer || answer->type != signaling::kSignalAnswer) return fail(kErrAnswerInvalid);
  CADREM_TRY(down.peer->handle_signal(tctx, *answer));
  CADREM_ASSIGN(down.control, connect_control(tctx, down.peer, sink, secret.view(),
                                              payload::kRoleInitiator, options));

  CADREM_ASSIGN(featurecap::Request request, receive_request(tctx, *down.control));
  GrantPolicy policy{o.feature, resource, expires, o.max_streams, o.max_bytes};
  auto granted = authorize_request(request, policy, down.peer->state().generation,
                                   options.wall->now(), options.entropy);
  // The outcome is looked at only after the policy and the request are cleared, so a refusal
  // cannot return past the clearing.
  policy.clear();
  clear_request(request);
  CADREM_TRY(granted);
  featurecap::Grant grant = std::move(*granted);
  // Declared after grant and so destroyed before it: the clearing finds a grant that still exists,
  // on every return from here on.
  struct ClearGrant {
    featurecap::Grant& g;
    ~ClearGrant() { clear_grant(g); }
  } clear{grant};
  CADREM_TRY(send_grant(tctx, *down.control, grant));
  CADREM_ASSIGN(auto ledger, GrantLedger::create(grant, clock.now(), clock));
  CADREM_TRY(sink.provider_active(
      ProviderActive{profile.name, target, grant.max_streams, grant.max_bytes}));
  return run_provider_streams(tctx, *down.peer, *down.control, secret.view(), grant, o.target,
                              std::move(ledger), options.loops);
}

Status run_joiner(const Context& ctx, const JoinParams& params, EventSink& sink,
                  const RunOptions& options) {
  const JoinOptions& o = params.options;
  // Read under ctx, as the tunnel's deadline is not known until the invitation has been decoded.
  CADREM_ASSIGN(std::string line, sink.read_invitation(ctx));
  CADREM_ASSIGN(DecodedInvitation invitation, decode_invitation(line, options.wall->now()));
  const Invitation& inv = invitation.invitation;
  // Comes before the consent call, so the user is not asked to approve an invitation that would be
  // refused anyway.
  if (inv.feature != params.feature) return fail(kErrInvitationFeatureMismatch);
  std::string target = format_endpoint(invitation.target);
  CADREM_TRY(sink.approve_join(
      ctx, JoinerGrantView{feature_name(params.feature), target, format_endpoint(o.listen),
                           milliseconds(inv.duration_ms), inv.max_streams, inv.max_bytes}));

  const SteadyClock& clock = *options.loops.clock;
  Teardown down;
  // What is left of the provider's time, taken after consent so that waiting at the prompts is
  // deducted. If the invitation expires 600000 ms after its issue and the user approves 45000 ms
  // after it, 555000 ms remain. The wall-clock difference then becomes a steady deadline.
  auto left = milliseconds(inv.expires_at_unix_ms - unix_ms(options.wall->now()));
  auto [tctx, cancel] = Context::with_deadline(ctx, clock.now() + left, clock);
  down.cancel = cancel;
  CADREM_ASSIGN(auto codec,
                signaling::new_codec(invitation.secret.view(), webrtcpeer::kRoleJoiner));
  SignalSink signals(*codec, signaling::kSignalAnswer);
  CADREM_ASSIGN(down.peer, make_peer(webrtcpeer::kRoleJoiner, signals, inv.max_streams, options));
  auto offer = codec->open(inv.offer);
  if (!offer || offer->type != signaling::kSignalOffer) return fail(kErrOfferInvalid);
  // The joiner makes no start call: handling the offer is what brings out the answer, which must
  // be in signals when this returns.
  CADREM_TRY(down.peer->handle_signal(tctx, *offer));
  auto answer = signals.sealed();
  if (!answer) return fail(kErrAnswerMissing);
  CADREM_ASSIGN(std::string token, encode_answer(*answer));
  CADREM_TRY(sink.show_answer(token));
  CADREM_ASSIGN(down.control, connect_control(tctx, down.peer, sink, invitation.secret.view(),
                                              payload::kRoleJoiner, options));

  CADREM_ASSIGN(featurecap::Request request,
                new_request(invitation, down.peer->state().generation, options.entropy));
  struct ClearRequest {
    featurecap::Request& r;
    ~ClearRequest() { clear_request(r); }
  } clear_req{request};
  CADREM_TRY(send_request(tctx, *down.control, request));
  CADREM_ASSIGN(featurecap::Grant grant, receive_grant(tctx, *down.control));
  struct ClearGrant {
    featurecap::Grant& g;
    ~ClearGrant() { clear_grant(g); }
  } clear_g{grant};
  // The grant is held against the invitation's terms, the ones the user approved, before a ledger
  // is made from it. The status waits in within until expected_policy is cleared.
  GrantPolicy expected_policy = policy_from_invitation(invitation);
  Status within = validate_granted_policy(request, grant, expected_policy);
  expected_policy.clear();
  CADREM_TRY(within);
  CADREM_ASSIGN(auto ledger, GrantLedger::create(grant, clock.now(), clock));
  // The local port opens last, once the grant has passed its check, so no connection can come in
  // before there is a tunnel to carry it.
  CADREM_ASSIGN(down.listener, listen_loopback(o.listen));
  CADREM_TRY(sink.joiner_active(JoinerActive{format_endpoint(down.listener->endpoint()), target}));
  return run_joiner_streams(tctx, *down.listener, *down.peer, *down.control,
                            invitation.secret.view(), grant, std::move(ledger), options.loops);
}

}  // namespace

Status run(const Context& ctx, const Params& params, EventSink& sink, const RunOptions& options) {
  // Checked up front, since both runs dereference entropy, wall and the clock without asking
  // again.
  if (!options.entropy || !options.wall || !options.loops.clock || !options.loops.entropy)
    return fail(kErrContextInvalid);
  struct Visit {
    const Context& ctx;
    EventSink& sink;
    const RunOptions& options;
    Status operator()(const ProvideOptions& o) const {
      CADREM_TRY(require_tunnel_profile(o.feature));
      return run_provider(ctx, o, sink, options);
    }
    Status operator()(const JoinParams& j) const {
      CADREM_TRY(require_tunnel_profile(j.feature));
      return run_joiner(ctx, j, sink, options);
    }
  };
  return std::visit(Visit{ctx, sink, options}, params);
}

}  // namespace cadrem::tunnel
