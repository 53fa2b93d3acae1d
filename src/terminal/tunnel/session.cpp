#include "terminal/tunnel/session.h"

#include <cctype>
#include <mutex>

#include "core/duration.h"
#include "core/encoding.h"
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

int64_t unix_ms(WallTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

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

class Console {
 public:
  Console(ConsoleOutput& out, const Observer& observer) : out_(out), observer_(observer) {}
  Status write(std::string_view text) {
    if (!out_.write(text)) return fail(kErrOutputFailed);
    return ok();
  }
  void emit(EventKind kind, std::string value = {}) {
    if (observer_) observer_(Event{kind, std::move(value)});
  }

 private:
  ConsoleOutput& out_;
  const Observer& observer_;
};

Status require_consent(const Context& ctx, InputLines& in) {
  CADREM_ASSIGN(std::string line, in.next(ctx));
  if (!is_consent(line)) return fail(kErrConsentDenied);
  return ok();
}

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
  o.disable_trickle_ice = true;
  o.datagram_channels = false;
  o.peer_session_v2 = false;
  o.stream_channels = webrtcpeer::StreamChannelOptions{
      .max_active = static_cast<int>(max_streams),
      .max_incoming_frames = 128,
      .max_frame_bytes = 16384,
      .high_water_bytes = 524288,
      .low_water_bytes = 65536,
  };
  return webrtcpeer::Peer::create(role, sink.sender(), std::move(o));
}

std::string connected_line(const webrtcpeer::State& s) {
  return "Connected: Direct (" + s.local_candidate_type + "/" + s.remote_candidate_type +
         "); opening authenticated application control.\n";
}

// Waits for the direct path and opens the control channel over it.
Result<std::shared_ptr<payload::Channel>> connect_control(const Context& ctx,
                                                          std::shared_ptr<webrtcpeer::Peer> peer,
                                                          Console& console, ByteView secret,
                                                          std::string_view role) {
  webrtcpeer::DirectWait w = peer->wait_direct(ctx, 0);
  CADREM_TRY(w.status);
  CADREM_TRY(console.write(connected_line(w.state)));
  return payload::Channel::open(ctx, peer, secret, role);
}

// What both ends close on their way out, in this order.
struct Teardown {
  std::unique_ptr<TcpListener> listener;
  std::shared_ptr<payload::Channel> control;
  std::shared_ptr<webrtcpeer::Peer> peer;
  Canceler cancel;
  ~Teardown() {
    if (listener) listener->close();
    if (control) (void)control->close();  // its own end is no news: the tunnel has ended
    if (peer) (void)peer->close();
    cancel();
  }
};

Status run_provider(const Context& ctx, ProvideOptions o, InputLines& in, Console& console,
                    const RunOptions& options) {
  CADREM_ASSIGN(featurecap::Profile profile, require_tunnel_profile(o.feature));
  std::string target = format_endpoint(o.target);
  std::string prompt = "Temporary Cadrem " + profile.name + " provider\ntarget: " + target +
                       "\nduration: " + format_duration(o.duration) +
                       "\nmax concurrent streams: " + std::to_string(o.max_streams) +
                       "\nmax aggregate bytes: " + std::to_string(o.max_bytes) +
                       "\npath policy: direct only\nNo DNS, proxy, public listener, service, or "
                       "shell server will be enabled.\nApprove this exact grant? [y/N]: ";
  CADREM_TRY(console.write(prompt));
  console.emit(EventKind::kConsentPrompt, prompt);
  CADREM_TRY(require_consent(ctx, in));

  SecretBytes secret(32);
  if (!options.entropy->read(std::span<uint8_t>(secret.data(), secret.size())))
    return fail(kErrEntropyFailed);
  WallTime issued = options.wall->now();
  WallTime expires = issued + o.duration;
  Teardown down;
  auto [tctx, cancel] = Context::with_deadline(ctx, std::chrono::steady_clock::now() + o.duration);
  down.cancel = cancel;

  CADREM_ASSIGN(auto codec, signaling::new_codec(secret.view(), webrtcpeer::kRoleInitiator));
  SignalSink sink(*codec, "offer");
  CADREM_ASSIGN(down.peer, make_peer(webrtcpeer::kRoleInitiator, sink, o.max_streams, options));
  CADREM_TRY(down.peer->start(tctx));
  auto offer = sink.sealed();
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
  CADREM_TRY(console.write("\nInvitation (share only with the intended peer):\n" + token +
                           "\n\nPaste the encrypted answer token:\nanswer> "));
  console.emit(EventKind::kInvitation, token);

  CADREM_ASSIGN(std::string line, in.next(tctx));
  CADREM_ASSIGN(signaling::Envelope envelope, decode_answer(line));
  auto answer = codec->open(envelope);
  if (!answer || answer->type != "answer") return fail(kErrAnswerInvalid);
  CADREM_TRY(down.peer->handle_signal(tctx, *answer));
  CADREM_ASSIGN(down.control,
                connect_control(tctx, down.peer, console, secret.view(), payload::kRoleInitiator));

  CADREM_ASSIGN(featurecap::Request request, receive_request(tctx, *down.control));
  GrantPolicy policy{o.feature, resource, expires, o.max_streams, o.max_bytes};
  auto granted = authorize_request(request, policy, down.peer->state().generation,
                                   options.wall->now(), options.entropy);
  policy.clear();
  clear_request(request);
  CADREM_TRY(granted);
  featurecap::Grant grant = std::move(*granted);
  struct ClearGrant {
    featurecap::Grant& g;
    ~ClearGrant() { clear_grant(g); }
  } clear{grant};
  CADREM_TRY(send_grant(tctx, *down.control, grant));
  CADREM_ASSIGN(auto ledger, GrantLedger::create(grant, std::chrono::steady_clock::now()));
  CADREM_TRY(console.write("Grant active: " + profile.name + " -> " + target + " (" +
                           std::to_string(grant.max_streams) + " streams, " +
                           std::to_string(grant.max_bytes) + " aggregate bytes).\n"));
  console.emit(EventKind::kActive);
  return run_provider_streams(tctx, *down.peer, *down.control, secret.view(), grant, o.target,
                              std::move(ledger), options.loops);
}

Status run_joiner(const Context& ctx, const JoinOptions& o, Feature expected, InputLines& in,
                  Console& console, const RunOptions& options) {
  CADREM_TRY(console.write("Paste the Cadrem tunnel invitation token:\ninvitation> "));
  CADREM_ASSIGN(std::string line, in.next(ctx));
  CADREM_ASSIGN(DecodedInvitation invitation, decode_invitation(line, options.wall->now()));
  const Invitation& inv = invitation.invitation;
  if (inv.feature != expected) return fail(kErrInvitationFeatureMismatch);
  std::string target = format_endpoint(invitation.target);
  std::string prompt =
      "Temporary Cadrem " + feature_name(expected) + " join\nremote exact target: " + target +
      "\nlocal listener: " + format_endpoint(o.listen) +
      " (loopback only)\nduration: " + format_duration(milliseconds(inv.duration_ms)) +
      "\nmax concurrent streams: " + std::to_string(inv.max_streams) +
      "\nmax aggregate bytes: " + std::to_string(inv.max_bytes) +
      "\nThe system SSH client retains host-key and user authentication when this is the SSH "
      "preset.\nApprove this exact grant and local listener? [y/N]: ";
  CADREM_TRY(console.write(prompt));
  console.emit(EventKind::kConsentPrompt, prompt);
  CADREM_TRY(require_consent(ctx, in));

  Teardown down;
  auto left = milliseconds(inv.expires_at_unix_ms - unix_ms(options.wall->now()));
  auto [tctx, cancel] = Context::with_deadline(ctx, std::chrono::steady_clock::now() + left);
  down.cancel = cancel;
  CADREM_ASSIGN(auto codec,
                signaling::new_codec(invitation.secret.view(), webrtcpeer::kRoleJoiner));
  SignalSink sink(*codec, "answer");
  CADREM_ASSIGN(down.peer, make_peer(webrtcpeer::kRoleJoiner, sink, inv.max_streams, options));
  auto offer = codec->open(inv.offer);
  if (!offer || offer->type != "offer") return fail(kErrOfferInvalid);
  CADREM_TRY(down.peer->handle_signal(tctx, *offer));
  auto answer = sink.sealed();
  if (!answer) return fail(kErrAnswerMissing);
  CADREM_ASSIGN(std::string token, encode_answer(*answer));
  CADREM_TRY(console.write("\nEncrypted answer token (paste at provider):\n" + token + "\n"));
  console.emit(EventKind::kAnswer, token);
  CADREM_ASSIGN(down.control, connect_control(tctx, down.peer, console, invitation.secret.view(),
                                              payload::kRoleJoiner));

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
  GrantPolicy expected_policy = policy_from_invitation(invitation);
  Status within = validate_granted_policy(request, grant, expected_policy);
  expected_policy.clear();
  CADREM_TRY(within);
  CADREM_ASSIGN(auto ledger, GrantLedger::create(grant, std::chrono::steady_clock::now()));
  CADREM_ASSIGN(down.listener, listen_loopback(o.listen));
  CADREM_TRY(console.write("Listening: " + format_endpoint(down.listener->endpoint()) + " -> " +
                           target + " (Direct, application E2EE).\n"));
  console.emit(EventKind::kActive);
  return run_joiner_streams(tctx, *down.listener, *down.peer, *down.control,
                            invitation.secret.view(), grant, std::move(ledger), options.loops);
}

}  // namespace

bool is_consent(std::string_view line) {
  if (line == "y" || line == "Y") return true;
  if (line.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != "yes"[i]) return false;
  return true;
}

Status run_with_events(const Context& ctx, const std::vector<std::string>& args,
                       ConsoleInput* input, ConsoleOutput* output, Feature feature,
                       const Observer& observer, const RunOptions& options) {
  if (!input || !output || !options.entropy || !options.wall || !options.loops.clock)
    return fail(kErrContextInvalid);
  CADREM_TRY(require_tunnel_profile(feature));
  if (args.empty()) return fail(kErrArgumentsInvalid);
  InputLines lines(ctx, *input);
  Console console(*output, observer);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "join") {
    CADREM_ASSIGN(JoinOptions o, parse_join_options(rest));
    return run_joiner(ctx, o, feature, lines, console, options);
  }
  if (args[0] == "provide") {
    CADREM_ASSIGN(ProvideOptions o, parse_provide_options(rest, feature));
    return run_provider(ctx, std::move(o), lines, console, options);
  }
  return fail(kErrArgumentsInvalid);
}

Status run(const Context& ctx, const std::vector<std::string>& args, ConsoleInput* input,
           ConsoleOutput* output, Feature feature) {
  return run_with_events(ctx, args, input, output, feature, nullptr);
}

}  // namespace cadrem::tunnel
