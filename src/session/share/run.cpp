/*
 * Runs the initiating side of a share from preview to message loop, and holds the entry point that
 * picks a side. The order is strict: consent comes first, then the secret, the deadline and the
 * sealed offer, then the invitation link, the pasted answer, the direct connection and the secure
 * channel. One codec, made from the secret, seals the offer and opens the answer. Whatever has
 * been opened is closed by Teardown, on success and on each early return alike.
 */
#include <cstdio>
#include <mutex>

#include "core/ignore.h"
#include "core/random.h"
#include "peer/signaling/envelope.h"
#include "session/share/commands.h"
#include "session/share/entry.h"
#include "session/share/errors.h"
#include "session/share/invitation.h"
#include "session/share/options.h"
#include "session/share/run_state.h"
#include "session/share/texts.h"

namespace cadrem::share {
namespace {

// Takes exactly one signal: the first offer, sealed and kept.
class OfferSink {
 public:
  explicit OfferSink(std::shared_ptr<signaling::Codec> codec) : codec_(std::move(codec)) {}
  // Owns the sink, which may outlive the run inside the peer.
  static webrtcpeer::SendSignal sender(std::shared_ptr<OfferSink> self) {
    return [self](const Context&, const signaling::Signal& s) { return self->take(s); };
  }
  // Empty until an offer has been sealed, so the caller can tell that none was produced.
  std::optional<signaling::Envelope> sealed() {
    std::lock_guard lock(mu_);
    return sealed_;
  }

 private:
  Status take(const signaling::Signal& s) {
    std::lock_guard lock(mu_);
    if (taken_ || s.type != signaling::kSignalOffer) return fail(kErrSignalSequence);
    // Set before sealing, so a failed seal also uses up the single turn: a later signal is refused
    // rather than sealed in its place.
    taken_ = true;
    CADREM_ASSIGN(sealed_, codec_->seal(s));
    return ok();
  }

  const std::shared_ptr<signaling::Codec> codec_;
  std::mutex mu_;
  bool taken_ = false;
  std::optional<signaling::Envelope> sealed_;
};

std::string preview_text(const Options& o) {
  const uint32_t max_bytes = o.v2 ? kV2MaxBytes : kV1MaxBytes;
  std::string text = "Temporary Cadrem share request\nprofile: message.v1\nresource: empty.v1\n";
  text += "duration: " + duration_text(o.duration) + "\n";
  text += "max streams: 1\n";
  // The two versions limit different things, encrypted record bytes or application plaintext, so
  // the label changes along with the number.
  text += std::string(o.v2 ? "max encrypted record bytes: " : "max application plaintext: ") +
          std::to_string(max_bytes) + " bytes\n";
  text += "max frame bytes: " + std::to_string(kMaxFrameBytes) + "\n";
  text += "connect page: " + o.connect_url + "\n";
  text += "No service or persistent device record will be installed.\n";
  // The prompt has no line end, so the user types the reply on the same line.
  text += o.v2 ? kConnectionApprovalPrompt : kGrantApprovalPrompt;
  return text;
}

// What the run closes on its way out, in this order.
struct Teardown {
  std::shared_ptr<payload::Channel> channel;
  std::shared_ptr<webrtcpeer::Peer> peer;
  Canceler deadline;
  SecretBytes* secret = nullptr;
  // The channel runs over the peer, so it is closed first. The secret is wiped last, once neither
  // can still need it. Channel and peer may be null when the run stopped early, but the deadline
  // is called without a test.
  ~Teardown() {
    if (channel) ignore_result(channel->close(), "the run's own end: its result is no news");
    if (peer) ignore_result(peer->close(), "the run's own end: its result is no news");
    deadline();
    if (secret) secret->clear();
  }
};

}  // namespace

Status run_initiator(const Context& ctx, RunState& state, Input& input, Options o) {
  CADREM_TRY(state.print(preview_text(o)));
  if (o.v2) CADREM_TRY(state.print_raw(kV2ConsentNote));
  // The line reader gets a context of its own, which `stop` cancels however this function returns.
  auto [run_ctx, stop_reader] = Context::with_cancel(ctx);
  CancelOnExit stop(stop_reader);
  LineReader lines(run_ctx, input);
  state.emit(EventKind::kApproval, std::string(kApprovalPrefix) + duration_text(o.duration) +
                                       std::string(kApprovalSuffix));
  // Waits on the caller's context, not on the deadline, so time spent reading the preview is not
  // taken from the share's duration.
  CADREM_ASSIGN(std::string consent, lines.next(ctx));
  if (!is_consent(consent)) return fail(kErrConsentDenied);

  // Declared before `down`, which keeps a pointer to it: locals are destroyed in reverse order, so
  // the secret still exists when Teardown clears it.
  SecretBytes secret(kSecretSize);
  if (!state.env.entropy.read(secret.span())) return fail(kErrEntropyFailed);
  Teardown down;
  down.secret = &secret;
  // The expiry counts from consent, not from the preview. For a ten-minute share previewed at
  // 12:00 and approved at 12:05, the invitation expires at 12:15.
  const WallTime consent_wall = state.env.wall.now();
  auto [dctx, cancel_deadline] = Context::with_timeout(
      ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(o.duration), state.env.steady);
  // Assigned before any later step can return, because Teardown calls it unconditionally.
  down.deadline = cancel_deadline;

  CADREM_ASSIGN(std::shared_ptr<signaling::Codec> codec,
                signaling::new_codec(secret.view(), signaling::kRoleInitiator));
  auto sink = std::make_shared<OfferSink>(codec);
  CADREM_ASSIGN(down.peer,
                webrtcpeer::Peer::create(webrtcpeer::kRoleInitiator, OfferSink::sender(sink),
                                         peer_options(state, o.v2), state.env.steady));
  CADREM_TRY(down.peer->start(dctx));
  // The offer must have reached the sink by the time start returns; it is looked for once, without
  // waiting.
  auto offer = sink->sealed();
  if (!offer) return fail(kErrOfferMissing);

  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.profile = std::string(kProfile);
  inv.resource = std::string(kResource);
  // The invitation carries a wall-clock expiry for the other side, while this run's own limit is
  // the steady-clock timeout in `dctx`, which a change of the system time does not move.
  inv.expires_at_unix_ms = unix_ms(consent_wall + o.duration);
  inv.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.duration).count();
  inv.max_streams = 1;
  inv.max_bytes = o.v2 ? kV2MaxBytes : kV1MaxBytes;
  inv.max_frame_bytes = kMaxFrameBytes;
  inv.offer = std::move(*offer);
  CADREM_ASSIGN(std::string link, encode_invitation(o.connect_url, secret.view(), inv));
  // encode_invitation writes the version 1 fragment marker, so version 2 swaps it in the finished
  // link. Only the first "#" plus marker is replaced, and the link must contain it.
  if (o.v2) {
    const std::string v1 = std::string("#") + std::string(kFragmentV1);
    link.replace(link.find(v1), v1.size(), std::string("#") + std::string(kFragmentV2));
  }
  CADREM_TRY(state.print(std::string(kInvitationHeading) + link + std::string(kAnswerRequest)));
  state.emit(EventKind::kInvitation, link);

  // From here on the waits use `dctx`, so an answer that is not pasted within the approved
  // duration ends the run.
  CADREM_ASSIGN(std::string token, lines.next(dctx));
  CADREM_ASSIGN(auto envelope, decode_answer(token));
  auto answer = codec->open(envelope);
  // An answer that does not open and one of the wrong type give the same error.
  if (!answer || answer->type != signaling::kSignalAnswer) return fail(kErrAnswerInvalid);
  CADREM_TRY(down.peer->handle_signal(dctx, *answer));
  // The secure channel is opened only after this wait succeeds, so no message loop starts without
  // a direct connection.
  webrtcpeer::DirectWait direct = down.peer->wait_direct(dctx, 0);
  CADREM_TRY(direct.status);
  CADREM_TRY(state.print(std::string(kConnectedPrefix) + direct.state.local_candidate_type + "/" +
                         direct.state.remote_candidate_type + std::string(kConnectedSuffix)));
  if (o.v2) {
    // Stored in `down` at once, so the channel is closed even if the message loop ends with an
    // error.
    CADREM_ASSIGN(down.channel, payload::Channel::open_peer_session_v2(
                                    dctx, down.peer, secret.view(), payload::kRoleInitiator,
                                    state.env.entropy, state.env.steady));
    return run_v2_messages(dctx, state, lines, down.peer, down.channel, webrtcpeer::kRoleInitiator,
                           std::move(o.log_catalog));
  }
  CADREM_ASSIGN(down.channel,
                payload::Channel::open(dctx, down.peer, secret.view(), payload::kRoleInitiator,
                                       state.env.entropy, state.env.steady));
  return run_messages(dctx, state, lines, *down.channel);
}

Status RunState::print(std::string_view text) const {
  if (!output.write(text)) return fail(kErrOutputFailed);
  return ok();
}

// Anything else is a refusal, including an empty line, as the capital N in the prompt suggests.
// "YeS" passes; "yes " with a trailing space has four characters and does not.
bool is_consent(std::string_view line) {
  if (line == "y" || line == "Y") return true;
  if (line.size() != 3) return false;
  // Lowers ASCII letters only and independently of the locale: 'Y' is 89, and 89 + 32 is 121, 'y'.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(line[0]) == 'y' && lower(line[1]) == 'e' && lower(line[2]) == 's';
}

webrtcpeer::Options peer_options(const RunState& state, bool v2) {
  // Starts from a copy of the caller's base options, so settings not named below are kept and the
  // base itself stays unchanged.
  webrtcpeer::Options o = state.peer_base;
  o.disable_trickle_ice = true;
  o.datagram_channels = v2;
  o.peer_session_v2 = v2;
  if (v2) {
    o.stream_channels = webrtcpeer::StreamChannelOptions{
        .max_active = kStreamMaxActive,
        .max_incoming_frames = kStreamQueuedFrames,
        .max_frame_bytes = kStreamFrameBytes,
        .high_water_bytes = kStreamHighWater,
        .low_water_bytes = kStreamLowWater,
    };
  } else {
    // The base options may carry stream channels; version 1 must drop them rather than inherit
    // them.
    o.stream_channels.reset();
  }
  return o;
}

std::string_view event_kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::kApproval:
      return kEventApproval;
    case EventKind::kInvitation:
      return kEventInvitation;
    case EventKind::kAnswer:
      return kEventAnswer;
    case EventKind::kActive:
      return kEventActive;
    case EventKind::kAuthority:
      return kEventAuthority;
    case EventKind::kRecord:
      return kEventRecord;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return {};
}

Status run(const Context& ctx, const Environment& env, Params params, EventSink sink) {
  command_table();  // built now: a bad row ends the program before anything is shown
  // Both pointers are dereferenced below, so this test has to come first.
  if (!params.input || !params.output) return fail(kErrContextInvalid);
  // The state keeps references to the environment and the output, so both must outlive the run.
  RunState state{env, std::move(sink), *params.output, std::move(params.peer_base)};
  if (params.side == Side::kJoiner) {
    // The joining side takes only the log catalog from the options; the duration, page address and
    // version flag serve the initiating side.
    return run_join_v2(ctx, state, *params.input, std::move(params.options.log_catalog));
  }
  return run_initiator(ctx, state, *params.input, std::move(params.options));
}

}  // namespace cadrem::share
