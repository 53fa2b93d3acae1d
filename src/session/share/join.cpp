/*
 * Runs the joining side of a version 2 session, from the pasted link to the end of the message
 * loop. run_join_v2 reads and decodes the link; join_connected then opens the offer, asks for
 * consent, starts the peer, waits for a direct path and opens the payload channel before handing
 * over to run_v2_messages. The answer leaves separately, when the peer calls AnswerWriter.
 * Resources are stored in JoinTeardown as they are created, so its finish can close them whichever
 * later step fails.
 */
#include <mutex>

#include "core/ignore.h"
#include "core/rfc3339.h"
#include "peer/signaling/envelope.h"
#include "session/share/invitation.h"
#include "session/share/run_state.h"
#include "session/share/texts.h"

namespace cadrem::share {
namespace {

// The peer's send function on the joining side: exactly one answer, sealed, printed as the
// answer token and announced to the observer.
class AnswerWriter {
 public:
  AnswerWriter(std::shared_ptr<signaling::Codec> codec, RunState& state)
      : codec_(std::move(codec)), state_(state) {}
  // Owns the writer, which may outlive the run's steps inside the peer.
  static webrtcpeer::SendSignal sender(std::shared_ptr<AnswerWriter> self) {
    return [self](const Context&, const signaling::Signal& s) { return self->take(s); };
  }

 private:
  Status take(const signaling::Signal& s) {
    // Held until the token is printed, so two signals arriving together cannot both find
    // `answered_` false.
    std::lock_guard lock(mu_);
    if (answered_ || s.type != signaling::kSignalAnswer) return fail(kErrSignalSequence);
    CADREM_ASSIGN(auto sealed, codec_->seal(s));
    // Set only once sealing has worked: a failed seal leaves the answer still to be given, whereas
    // a failed print does not allow a second one.
    answered_ = true;
    const std::string token = encode_answer(sealed);
    state_.emit(EventKind::kAnswer, token);
    return state_.print_raw("\n" + token + "\n");
  }

  const std::shared_ptr<signaling::Codec> codec_;
  // Sharing the writer does not extend this object's life: the run state must last as long as the
  // peer can still send.
  RunState& state_;
  std::mutex mu_;
  bool answered_ = false;
};

struct JoinTeardown {
  std::shared_ptr<payload::Channel> channel;
  std::shared_ptr<webrtcpeer::Peer> peer;
  Canceler deadline;
  // Borrowed from the decoded invitation in run_join_v2, which is declared first and so outlives
  // this struct.
  SecretBytes* secret = nullptr;
  // Closes everything; the peer's close error is joined to `result`.
  Status finish(Status result) {
    if (channel) ignore_result(channel->close(), "the run's own end: its result is no news");
    if (peer) {
      if (auto closed = peer->close(); !closed) {
        result =
            result ? fail(closed.error()) : fail(Error::join({result.error(), closed.error()}));
      }
      peer.reset();
    }
    deadline();
    if (secret) secret->clear();
    return result;
  }
};

Status join_connected(const Context& ctx, RunState& state, LineReader& lines,
                      DecodedInvitation& inv, std::optional<logtail::Catalog> catalog,
                      JoinTeardown& down) {
  CADREM_ASSIGN(std::shared_ptr<signaling::Codec> codec,
                signaling::new_codec(inv.secret.view(), signaling::kRoleJoiner));
  // Opened before the prompt, so the user is never asked to approve an invitation whose offer is
  // unusable.
  auto offer = codec->open(inv.invitation.offer);
  if (!offer || offer->type != signaling::kSignalOffer) return fail(kErrOfferInvalid);

  const WallTime expiry{std::chrono::milliseconds(inv.invitation.expires_at_unix_ms)};
  const std::string expires =
      format_rfc3339(expiry, Rfc3339Zone::kLocal, Rfc3339Fraction::kSeconds);
  CADREM_TRY(
      state.print_raw("Temporary v2 message connection\nresource: empty.v1\nmax encrypted "
                      "record bytes per grant: 16384\nexpires: " +
                      expires + "\n" + std::string(kJoinApprovalPrompt)));
  state.emit(EventKind::kApproval,
             std::string(kJoinApprovalPrefix) + expires + std::string(kApprovalSuffix));
  CADREM_ASSIGN(std::string consent, lines.next(ctx));
  if (!is_consent(consent)) return fail(kErrConsentDenied);

  // The earlier of the granted duration from now and the invitation's own expiry.
  const auto until_expiry =
      std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - state.env.wall.now());
  const auto duration =
      std::chrono::nanoseconds(std::chrono::milliseconds(inv.invitation.duration_ms));
  auto [dctx, cancel_deadline] = Context::with_timeout(
      ctx, std::max(std::chrono::nanoseconds(0), std::min(duration, until_expiry)),
      state.env.steady);
  down.deadline = cancel_deadline;

  auto writer = std::make_shared<AnswerWriter>(codec, state);
  CADREM_ASSIGN(down.peer,
                webrtcpeer::Peer::create(webrtcpeer::kRoleJoiner, AnswerWriter::sender(writer),
                                         peer_options(state, true), state.env.steady));
  CADREM_TRY(down.peer->handle_signal(dctx, *offer));
  webrtcpeer::DirectWait direct = down.peer->wait_direct(dctx, 0);
  CADREM_TRY(direct.status);
  // The secret is used again here, so it must not be cleared once the codec has been made; finish
  // does that at the end.
  CADREM_ASSIGN(down.channel, payload::Channel::open_peer_session_v2(
                                  dctx, down.peer, inv.secret.view(), payload::kRoleJoiner,
                                  state.env.entropy, state.env.steady));
  return run_v2_messages(dctx, state, lines, down.peer, down.channel, webrtcpeer::kRoleJoiner,
                         std::move(catalog));
}

}  // namespace

Status run_join_v2(const Context& ctx, RunState& state, Input& input,
                   std::optional<logtail::Catalog> catalog) {
  auto [run_ctx, stop_reader] = Context::with_cancel(ctx);
  // Cancels the reader's context on every return, including those before the teardown exists.
  CancelOnExit stop(stop_reader);
  LineReader lines(run_ctx, input);
  CADREM_TRY(state.print_raw(kJoinInvitationPrompt));
  CADREM_ASSIGN(std::string link, lines.next(ctx));
  // The clock is read after the link arrives, so an invitation that expired while the prompt was
  // waiting is refused.
  CADREM_ASSIGN(DecodedInvitation inv, decode_v2_invitation(link, state.env.wall.now()));
  JoinTeardown down;
  down.secret = &inv.secret;
  // Kept as a value because returning early on an error here would skip finish and leave the peer
  // and channel unclosed.
  Status result = join_connected(ctx, state, lines, inv, std::move(catalog), down);
  return down.finish(std::move(result));
}

}  // namespace cadrem::share
