// Offers, answers, candidates and ICE restarts. Only the initiator offers; only the joiner
// answers. Start, HandleSignal and Restart run under signal_mu_, so negotiation steps never
// overlap.
#include <string>
#include <thread>

#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"
namespace cadrem::webrtcpeer {

namespace {

// The username fragment of the first "a=ice-ufrag:" line; empty when there is none.
std::string extract_ice_ufrag(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // The rest is cut off before the line is examined, so the loop ends even when the last line
    // has no newline.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The strict size comparison passes over a line with an empty value and lets the search go on.
    // "a=ice-ufrag:abcd" followed by CRLF gives "abcd".
    if (line.size() > kPrefix.size() && line.starts_with(kPrefix))
      return std::string(line.substr(kPrefix.size()));
  }
  return {};
}

State make_state(StateKind kind, uint32_t generation, std::string_view reason = {}) {
  return State{kind, generation, std::string(reason), {}, {}, {}};
}

}  // namespace

// Sends go out one at a time. done_ is read only after the lock is taken, so a sender that queued
// behind another does not send once the peer has closed. signal_sender_ names the thread inside
// send_signal_ for just the length of that call.
Status Peer::emit_signal(const Context& ctx, const signaling::Signal& s) {
  MutexLock lock(outgoing_signal_mu_);
  if (done_->is_set()) return fail(kErrClosed);
  signal_sender_ = std::this_thread::get_id();
  Status r = send_signal_(ctx, s);
  signal_sender_ = std::thread::id();
  return r;
}

// Each round gets a new event, so a completion from an earlier round cannot satisfy this one. Call
// it before set_local_description, which starts gathering; armed later, it could miss the
// completion.
std::shared_ptr<Event> Peer::arm_gathering() {
  MutexLock lock(mu_);
  gathered_ = std::make_shared<Event>();
  return gathered_;
}

void Peer::on_gathering_complete() {
  std::shared_ptr<Event> gathered;
  {
    MutexLock lock(mu_);
    gathered = gathered_;
  }
  if (gathered) gathered->set();
}

// A null event means candidates trickle, so there is nothing to wait for. The callers hold
// signal_mu_ during the wait; on_gathering_complete takes only mu_ and can still wake it, as can
// closing the peer or the end of ctx.
Status Peer::wait_for_gathering(const Context& ctx, const std::shared_ptr<Event>& gathered) {
  if (!gathered) return ok();
  if (pc_->gathering_complete()) gathered->set();
  auto which = wait_any({gathered.get(), done_.get(), &ctx});
  if (which && *which == 0) return ok();
  if (which && *which == 1) return fail(kErrClosed);
  return fail_wrap(kErrGatheringAborted, ctx.err().value_or(Error(kContextCanceled)));
}

// Runs without signal_mu_, so candidates can leave while a negotiation step is still in progress;
// emit_signal alone orders the sends.
void Peer::on_ice_candidate(const rtc::IceCandidateInit& c) {
  // An empty candidate marks the end of gathering.
  if (disable_trickle_ || c.candidate.empty()) return;
  signaling::ICECandidateInit init;
  init.candidate = c.candidate.starts_with("candidate:") ? c.candidate : "candidate:" + c.candidate;
  init.sdp_mid = c.sdp_mid;
  init.sdp_mline_index = c.sdp_mline_index;
  signaling::Signal s{std::string(signaling::kSignalCandidate), {}, std::move(init)};
  // A context of its own: the stack's task has no caller to bound it.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), kCandidateSendBudget, clock_);
  CancelOnExit end(cancel);
  if (!emit_signal(ctx, s)) fail_peer(kErrSignalSendFailed);
}

Status Peer::start(const Context& ctx) {
  MutexLock signal_lock(signal_mu_);
  if (!initiator_) return fail(kErrOnlyInitiatorStarts);
  if (done_->is_set()) return fail(kErrClosed);
  return create_offer(ctx, false, {});
}

// Expects signal_mu_ to be held. awaiting_answer_ is raised together with the state, before the
// offer exists, so a second offer is refused and handle_candidate queues whatever arrives until
// the answer.
Status Peer::create_offer(const Context& ctx, bool restart, std::string_view reason) {
  {
    MutexLock lock(mu_);
    if (awaiting_answer_) return fail(kErrOfferInFlight);
    set_state_locked(restart ? make_state(StateKind::kIceRestarting, generation_, reason)
                             : make_state(StateKind::kNegotiating, generation_));
    awaiting_answer_ = true;
  }
  rtc::OfferOptions options;
  options.ice_restart = restart;
  auto offer = pc_->create_offer(options);
  if (!offer) {
    fail_peer(kErrOfferCreation);
    return std::unexpected(offer.error());
  }
  auto gathered = disable_trickle_ ? arm_gathering() : nullptr;
  if (auto r = pc_->set_local_description(*offer); !r) {
    fail_peer(kErrLocalOffer);
    return r;
  }
  if (auto r = wait_for_gathering(ctx, gathered); !r) {
    fail_peer(kErrGathering);
    return r;
  }
  // Read back instead of sending *offer: without trickle, the description now held by the
  // connection also carries the gathered candidates.
  auto local = pc_->local_description();
  if (!local || local->type != rtc::SdpType::kOffer) {
    fail_peer(kErrLocalOfferMissing);
    return fail(kErrLocalOfferMissing);
  }
  return emit_signal(ctx, signaling::Signal{std::string(signaling::kSignalOffer), local->sdp, {}});
}

Status Peer::handle_signal(const Context& ctx, const signaling::Signal& signal) {
  CADREM_TRY(signal.validate());
  MutexLock signal_lock(signal_mu_);
  if (done_->is_set()) return fail(kErrClosed);
  // Checked after the lock, since the wait for an earlier step may have outlasted the caller's
  // context.
  CADREM_TRY(ctx.check());
  if (signal.type == signaling::kSignalOffer) return handle_offer(ctx, signal);
  if (signal.type == signaling::kSignalAnswer) return handle_answer(ctx, signal);
  if (signal.type == signaling::kSignalCandidate) return handle_candidate(signal);
  if (signal.type == signaling::kSignalRestart) {
    if (!initiator_) return fail(kErrUnexpectedRestart);
    bool can_restart;
    {
      MutexLock lock(mu_);
      can_restart = !awaiting_answer_ && pc_->remote_description().has_value();
    }
    // A request that meets an offer in flight, or no connection yet, is moot.
    if (!can_restart) return ok();
    return restart_locked(ctx, kReasonPeerIceRestart);
  }
  return fail(kErrSignalInvalid);
}

// An existing remote description is what tells a restart offer from the first one. Runs under
// signal_mu_ by way of handle_signal, so no candidate signal is handled between the steps below.
Status Peer::handle_offer(const Context& ctx, const signaling::Signal& s) {
  if (initiator_) return fail(kErrUnexpectedOffer);
  bool restart;
  {
    MutexLock lock(mu_);
    restart = pc_->remote_description().has_value();
    if (restart) {
      // The joiner's own request was counted when it was made.
      const bool counted = !restart_requested_;
      // If the joiner asked through restart(), the count already went from 0 to 1 there, so the
      // resulting offer leaves it at 1 and is accepted even when that request used up the budget.
      // An offer the initiator makes unasked is counted here.
      if (counted && restart_count_ >= kRestartBudget) return fail(kErrRestartBudget);
      restart_requested_ = false;
      // The initiator advances its own generation in restart_locked and the joiner does so here,
      // so one restart moves each side by one.
      ++generation_;
      if (counted) ++restart_count_;
      set_state_locked(make_state(StateKind::kIceRestarting, generation_, kReasonPeerIceRestart));
    } else {
      set_state_locked(make_state(StateKind::kNegotiating, generation_));
    }
    // Set before the flush below, which compares the queued candidates with this offer's fragment.
    remote_ufrag_ = extract_ice_ufrag(s.sdp);
  }
  if (restart) close_path_channels(kReasonIceRestarting);
  if (auto r = pc_->set_remote_description({rtc::SdpType::kOffer, s.sdp}); !r)
    return fail_wrap(kErrRemoteOffer, r.error());
  // Must follow set_remote_description: the connection takes remote candidates only once it has a
  // remote description.
  CADREM_TRY(flush_candidates());
  auto answer = pc_->create_answer();
  if (!answer) return fail_wrap(kErrAnswerCreation, answer.error());
  auto gathered = disable_trickle_ ? arm_gathering() : nullptr;
  if (auto r = pc_->set_local_description(*answer); !r)
    return fail_wrap(kErrLocalAnswer, r.error());
  CADREM_TRY(wait_for_gathering(ctx, gathered));
  auto local = pc_->local_description();
  if (!local || local->type != rtc::SdpType::kAnswer) return fail(kErrLocalAnswerMissing);
  CADREM_TRY(
      emit_signal(ctx, signaling::Signal{std::string(signaling::kSignalAnswer), local->sdp, {}}));
  // The connection may already be direct again over a checked pair (a fast stack); that stays.
  if (restart) validate_unless_accepted(candidate_pair_key(pc_->selected_candidate_pair()));
  return ok();
}

// Clearing awaiting_answer_ lets one answer through per offer; a duplicate gets kErrStaleAnswer.
// signal_mu_ keeps candidate signals out until the description has been applied and the queue
// flushed.
Status Peer::handle_answer(const Context&, const signaling::Signal& s) {
  if (!initiator_) return fail(kErrUnexpectedAnswer);
  {
    MutexLock lock(mu_);
    if (!awaiting_answer_) return fail(kErrStaleAnswer);
    awaiting_answer_ = false;
    remote_ufrag_ = extract_ice_ufrag(s.sdp);
  }
  if (auto r = pc_->set_remote_description({rtc::SdpType::kAnswer, s.sdp}); !r)
    return fail_wrap(kErrRemoteAnswer, r.error());
  CADREM_TRY(flush_candidates());
  // The channel may have opened and the pair been checked while the answer was applied: a peer
  // already reported direct over that pair must not step back to "validating".
  validate_unless_accepted(candidate_pair_key(pc_->selected_candidate_pair()));
  return ok();
}

Status Peer::handle_candidate(const signaling::Signal& s) {
  std::string ufrag;
  {
    MutexLock lock(mu_);
    // During a restart the initiator still has the old remote description, so its presence alone
    // is not enough: a candidate for the coming answer would be matched with the old session. The
    // joiner holds candidates only until its first offer.
    const bool hold = !pc_->remote_description().has_value() || (initiator_ && awaiting_answer_);
    if (hold) {
      if (pending_candidates_.size() >= kMaxPendingCandidates) return fail(kErrCandidateQueueLimit);
      pending_candidates_.push_back(*s.candidate);
      return ok();
    }
    ufrag = remote_ufrag_;
  }
  return add_remote_candidate(*s.candidate, ufrag);
}

// The swap empties the queue under mu_, and the candidates are then added without the lock.
// Fragments are compared here, not on queueing, because the description they belong to had not
// arrived yet.
Status Peer::flush_candidates() {
  std::vector<signaling::ICECandidateInit> held;
  std::string ufrag;
  {
    MutexLock lock(mu_);
    held.swap(pending_candidates_);
    ufrag = remote_ufrag_;
  }
  for (const auto& c : held) {
    if (auto r = add_remote_candidate(c, ufrag); !r)
      return fail_wrap(kErrCandidateInvalid, r.error());
  }
  return ok();
}

Status Peer::add_remote_candidate(const signaling::ICECandidateInit& c, const std::string& ufrag) {
  // A mismatch is judged only when both fragments are known. With remote_ufrag_ "new", a candidate
  // marked "old" is refused, while one without a fragment goes on to the connection.
  if (c.username_fragment && !ufrag.empty() && *c.username_fragment != ufrag)
    return fail(kErrStaleCandidate);
  rtc::IceCandidateInit init;
  init.candidate = c.candidate.value_or("");
  init.sdp_mid = c.sdp_mid;
  init.sdp_mline_index = c.sdp_mline_index;
  init.username_fragment = c.username_fragment;
  return pc_->add_remote_candidate(init);
}

// Expects signal_mu_ to be held. All refusals come before the first change, so a refused restart
// leaves count, generation and state as they were.
Status Peer::restart_locked(const Context& ctx, std::string_view reason) {
  if (!initiator_) return fail(kErrOnlyInitiatorRestarts);
  {
    MutexLock lock(mu_);
    if (restart_count_ >= kRestartBudget) return fail(kErrRestartBudget);
    if (awaiting_answer_ || !pc_->remote_description().has_value())
      return fail(kErrRestartNotReady);
    ++restart_count_;
    ++generation_;
    remote_ufrag_.clear();
    // Makes a validate_directness run already under way find its serial outdated, so it cannot
    // report the old path as direct during the restart.
    ++validation_serial_;
  }
  close_path_channels(kReasonIceRestarting);
  return create_offer(ctx, true, reason);
}

// The initiator offers straight away, while the joiner can only ask for an offer. The joiner
// spends its budget now but keeps its generation, which moves when the offer reaches handle_offer.
Status Peer::restart(const Context& ctx, std::string_view reason) {
  MutexLock signal_lock(signal_mu_);
  if (done_->is_set()) return fail(kErrClosed);
  if (initiator_) return restart_locked(ctx, reason);
  {
    MutexLock lock(mu_);
    if (restart_count_ >= kRestartBudget) return fail(kErrRestartBudget);
    ++restart_count_;
    restart_requested_ = true;
    set_state_locked(make_state(StateKind::kIceRestarting, generation_, reason));
  }
  return emit_signal(ctx, signaling::Signal{std::string(signaling::kSignalRestart), {}, {}});
}

}  // namespace cadrem::webrtcpeer
