/*
 * Holds the part of a tunnel's event loop that does not depend on its side. A reader task turns
 * control records into queued events, and the loop handles these along with the ledger's
 * revocation, the end of the tunnel context, finished streams and the end of the peer. A handler
 * returns a Status to end the tunnel, or nothing to go on. The run context ends with the tunnel
 * context or the ledger, which stops the reader, and exit joins the workers before the result is
 * handed back.
 */
#include "terminal/tunnel/loop_base.h"

#include <algorithm>

#include "core/ignore.h"
#include "terminal/tunnel/control.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/grant.h"

namespace cadrem::tunnel {
namespace {

uint32_t grant_revocation_reason(GrantLedger& ledger) {
  // Taking the snapshot can itself revoke a ledger whose time has run out, so the expiry is
  // reported even if no stream noticed it.
  LedgerSnapshot s = ledger.snapshot(ledger.clock().now());
  return s.revoked && s.reason != 0 ? s.reason : kRevokeCancelled;
}

// Expiry and cancellation become the matching context errors; other reasons, such as the byte
// limit (3) or the identifier budget (4), become a revoked grant.
Error grant_terminal_error(uint32_t reason) {
  if (reason == kRevokeExpired) return Error(kContextDeadlineExceeded);
  if (reason == kRevokeCancelled) return Error(kContextCanceled);
  return Error(kErrGrantRevoked);
}

}  // namespace

LoopBase::LoopBase(const Context& ctx, webrtcpeer::Peer& peer, MessageChannel& control,
                   ByteView secret, const featurecap::Grant& grant,
                   std::shared_ptr<GrantLedger> ledger, const LoopOptions& options)
    : tunnel_ctx_(ctx),
      peer_(peer),
      control_(control),
      secret_(secret),
      grant_(grant),
      ledger_(std::move(ledger)),
      options_(options),
      clock_(*options.clock),
      completions_(std::max<size_t>(grant.max_streams, 1)) {
  // The run context also ends when the ledger revokes the grant.
  auto [run, cancel] = Context::with_cancel(tunnel_ctx_);
  run_ctx_ = run;
  cancel_run_ = cancel;
  grant_watch_ = ledger_->revoked_context().after_func([cancel] { cancel(); });

  control_task_.spawn([this] {
    for (;;) {
      auto r = receive_post_grant_control(run_ctx_, control_);
      // An error after the run context has ended is just the shutdown and is not queued. An error
      // before that is queued as the last event, so the loop learns why the channel failed.
      if (!r && run_ctx_.done()) break;
      ControlEvent e;
      if (r) {
        e.value = std::move(*r);
      } else {
        e.err = r.error();
      }
      bool last = e.err.has_value();
      if (!controls_.push(run_ctx_, std::move(e)) || last) break;
    }
    // Closing lets the loop tell a reader that has finished from a queue that is empty for the
    // moment.
    controls_.close();
  });
}

LoopBase::~LoopBase() {
  // Cancelling comes first, since the reader may be blocked in a receive or a push on the run
  // context and the join would wait for it.
  cancel_run_();
  grant_watch_.stop();
  workers_.join();
  control_task_.join();
  clear_grant(grant_);
}

Error LoopBase::context_error_or(Error fallback) const {
  // Once the tunnel context has ended, its error explains the failure better than the symptom
  // passed in.
  if (auto e = tunnel_ctx_.err()) return *e;
  // An end just before the expiry is most likely the expiry itself.
  if (auto left = tunnel_ctx_.time_left(); left && *left <= kDeadlineMargin)
    return Error(kContextDeadlineExceeded);
  return fallback;
}

Status LoopBase::on_local_revocation() {
  uint32_t reason = grant_revocation_reason(*ledger_);
  cancel_run_();
  // The streams go down before the revoke is sent, because the sending can wait up to its
  // time-out.
  shut_streams_down(reason);
  send_revoke_once(reason);
  return std::unexpected(grant_terminal_error(reason));
}

Status LoopBase::on_tunnel_context_end() {
  // If both ended, the ledger's recorded reason decides.
  if (ledger_->done().is_set()) return on_local_revocation();
  Error e = tunnel_ctx_.err().value_or(Error(kContextCanceled));
  uint32_t reason = e.is(kContextDeadlineExceeded) ? kRevokeExpired : kRevokeCancelled;
  ledger_->revoke(reason);
  send_revoke_once(reason);
  return std::unexpected(e);
}

// Looks for a revoke the reader has queued or is about to queue. Stream controls found on the way
// are dropped, and a time-out, a closed queue or a queued error gives nothing.
std::optional<Status> LoopBase::revoke_on_its_way() {
  auto [drain, cancel] = Context::with_timeout(Context::background(), kBestEffortTimeout, clock_);
  CancelOnExit end(cancel);
  for (;;) {
    auto e = controls_.pop(drain);
    if (!e || e->err) return std::nullopt;
    if (e->value.revoke) return on_revoke(*e->value.revoke);
  }
}

Status LoopBase::on_peer_end() {
  // A peer that revokes and then closes is reported by its revoke, not as a bare termination.
  if (auto revoked = revoke_on_its_way()) return *revoked;
  std::string reason = peer_.state().reason;
  Error e = reason.empty() ? Error(kErrPeerTerminated) : Error(kErrPeerTerminated, reason);
  return std::unexpected(context_error_or(std::move(e)));
}

// The index follows the order of the caller's wait list: 0 is the ledger, 1 the tunnel context, 2
// the completions, and other values the control queue. An empty optional means the loop continues.
std::optional<Status> LoopBase::on_shared_event(size_t which) {
  switch (which) {
    case 0:
      return on_local_revocation();
    case 1:
      return on_tunnel_context_end();
    case 2:
      reap_completions();
      return std::nullopt;
    default:
      break;
  }
  auto e = controls_.try_pop();
  if (!e) {
    if (controls_.closed()) return std::unexpected(context_error_or(Error(kErrControlClosed)));
    return std::nullopt;
  }
  if (e->err) return std::unexpected(context_error_or(*e->err));
  if (!e->value.revoke) return on_stream_control(*e->value.stream);
  return on_revoke(*e->value.revoke);
}

Status LoopBase::on_revoke(const featurecap::Revoke& r) {
  // A revoke for another grant or generation ends the tunnel with an error but leaves the ledger
  // unrevoked.
  if (r.generation != grant_.generation || r.grant_id != grant_.grant_id)
    return fail(kErrRevokeBindingMismatch);
  // Keeps exit from answering the peer's revoke with one of our own.
  peer_revoked_ = true;
  ledger_->revoke(r.reason_code);
  if (r.reason_code == kRevokeExpired || r.reason_code == kRevokeCancelled)
    return std::unexpected(grant_terminal_error(r.reason_code));
  return fail(kErrGrantRevokedByPeer);
}

Status LoopBase::exit(Status result) {
  std::optional<uint32_t> noted;
  // Noted before the teardown, so that nothing the teardown does decides whether a revoke goes
  // out.
  if (ledger_->done().is_set()) noted = grant_revocation_reason(*ledger_);
  cancel_run_();
  shut_streams_down(kRevokeCancelled);
  workers_.join();
  if (noted && !peer_revoked_) send_revoke_once(*noted);
  return result;
}

void LoopBase::send_revoke_once(uint32_t reason) {
  ledger_->revoke(reason);
  if (revoke_sent_) return;
  // Set before the attempt, so a failed send is not repeated.
  revoke_sent_ = true;
  // Its own time-out, independent of the tunnel: a stalled channel delays the end by 1 s.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), kBestEffortTimeout, clock_);
  CancelOnExit end(cancel);
  featurecap::Revoke r{grant_.generation, grant_.grant_id, reason};
  // Best effort: the tunnel ends either way. A sent revoke is only queued, and closing the peer
  // now would abort the association with it still in the send buffer; the other end closes on
  // it, so its end (within the same limit) shows that it arrived.
  if (send_revoke(ctx, control_, r))
    ignore_result(wait_any({&peer_.done(), &ctx}),
                  "whichever ended the wait, what follows looks at the state again");
  secure_wipe(r.grant_id);
}

void LoopBase::send_rejected_best_effort(ByteView stream_id, uint32_t reason) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), kBestEffortTimeout, clock_);
  CancelOnExit end(cancel);
  peerstream::Control c;
  c.kind = peerstream::kKindRefuse;
  c.generation = grant_.generation;
  c.stream_id.assign(stream_id.begin(), stream_id.end());
  c.reason_code = reason;
  ignore_result(send_stream_control(ctx, control_, c),
                "best effort: the stream is refused either way");
  secure_wipe(c.stream_id);
}

void LoopBase::post_completion(const Context& stream_ctx, StreamKey key, Status result) {
  // Never blocks once the stream's context has ended: the loop is then on its way out.
  ignore_result(completions_.push(stream_ctx, StreamCompletion{std::move(key), std::move(result)}),
                "fails only once the stream's context has ended, when the loop is on its way out");
}

// The identifier is copied, so the binding does not depend on the memory behind the view.
streamcrypto::Binding LoopBase::binding(ByteView stream_id) const {
  return {grant_.generation, grant_.feature, grant_.grant_id,
          Bytes(stream_id.begin(), stream_id.end())};
}

}  // namespace cadrem::tunnel
