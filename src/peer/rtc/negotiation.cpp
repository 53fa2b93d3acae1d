/*
 * Moves the offer/answer exchange between stable, local offer pending and remote offer pending,
 * and writes our SDP from the stored session values. Checks are separate from some changes:
 * set_local tests the state itself, while set_remote stores what it is given, so check_remote has
 * to pass first, under the same hold of the caller's lock.
 */
#include "peer/rtc/negotiation.h"

#include <utility>

#include "peer/rtc/limits.h"

namespace cadrem::rtc::detail {

void Negotiation::set_credentials(std::string ufrag, std::string pwd, bool restart) {
  ufrag_ = std::move(ufrag);
  pwd_ = std::move(pwd);
  if (restart) reemit_after_local_ = true;
}

Status Negotiation::may_offer() const {
  if (signaling_ == Signaling::kHaveRemoteOffer)
    return fail(kErrInvalidState, "a remote offer awaits its answer");
  return ok();
}

Status Negotiation::may_answer() const {
  if (signaling_ != Signaling::kHaveRemoteOffer) return fail(kErrInvalidState, "no remote offer");
  return ok();
}

std::string Negotiation::sdp(SdpType type, const std::vector<Candidate>& cands, bool end) const {
  SdpDescription d;
  d.session_id = session_id_;
  d.session_version = session_version_;
  d.ice_ufrag = ufrag_;
  d.ice_pwd = pwd_;
  d.fingerprint = fingerprint_;
  d.setup = type == SdpType::kOffer ? DtlsSetup::kActpass : local_setup_;
  d.mid = mid_;
  d.max_message_size = kMaxMessageSize;
  d.candidates = cands;
  d.end_of_candidates = end;
  return write_sdp(d);
}

std::optional<SessionDescription> Negotiation::local(const std::vector<Candidate>& cands,
                                                     bool end) const {
  // The text is rebuilt on each call from the current credentials, version and candidates; only
  // the type of the description that was set is kept.
  if (!local_type_) return std::nullopt;
  return SessionDescription{*local_type_, sdp(*local_type_, cands, end)};
}

Status Negotiation::set_local(SdpType type) {
  if (type == SdpType::kOffer) {
    // A pending offer of our own does not block a new one. A refusal returns before the state or
    // local_type_ changes.
    if (signaling_ == Signaling::kHaveRemoteOffer)
      return fail(kErrInvalidState, "a remote offer awaits its answer");
    signaling_ = Signaling::kHaveLocalOffer;
  } else {
    if (signaling_ != Signaling::kHaveRemoteOffer)
      return fail(kErrInvalidState, "no remote offer to answer");
    signaling_ = Signaling::kStable;
  }
  local_type_ = type;
  return ok();
}

Status Negotiation::check_remote(bool is_offer, const SdpDescription& remote) const {
  if (is_offer && signaling_ == Signaling::kHaveLocalOffer)
    return fail(kErrInvalidState, "an offer of ours awaits its answer");
  if (!is_offer && signaling_ != Signaling::kHaveLocalOffer)
    return fail(kErrInvalidState, "no offer of ours to answer");
  // The DTLS transport is set up once, with the first description's fingerprint, so later
  // descriptions must repeat it.
  if (remote_ && remote_->fingerprint != remote.fingerprint)
    return fail(kErrSdpInvalid, "the DTLS certificate may not change");
  return ok();
}

Result<bool> Negotiation::choose_dtls_role(const SdpDescription& remote, bool we_offer) {
  // The answerer picks; we answer "active" to an actpass offer.
  if (we_offer) {
    if (remote.setup == DtlsSetup::kActpass) return fail(kErrSdpInvalid, "answer setup");
    return remote.setup == DtlsSetup::kPassive;
  }
  // An actpass or passive offer makes us the client and our answer "active"; an active offer makes
  // us the server, answering "passive".
  const bool client = remote.setup != DtlsSetup::kActive;
  local_setup_ = client ? DtlsSetup::kActive : DtlsSetup::kPassive;
  return client;
}

void Negotiation::set_remote(const SessionDescription& text, const SdpDescription& remote,
                             bool is_offer) {
  // The first remote mid replaces our default "0" and then stays for later descriptions.
  if (!remote_) mid_ = remote.mid;
  remote_ = remote;
  remote_text_ = text;
  signaling_ = is_offer ? Signaling::kHaveRemoteOffer : Signaling::kStable;
}

Status Negotiation::check_candidate(const IceCandidateInit& c) const {
  if (!remote_) return fail(kErrNoRemoteDescription);
  // A candidate with no fragment, or an empty one, passes as current; one naming credentials from
  // before a restart is refused as stale.
  if (c.username_fragment && !c.username_fragment->empty() &&
      *c.username_fragment != remote_->ice_ufrag)
    return fail(kErrStaleCandidate);
  return ok();
}

}  // namespace cadrem::rtc::detail
