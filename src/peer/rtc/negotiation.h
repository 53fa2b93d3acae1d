// A connection's offer/answer state: which descriptions were set and in what order, what the
// remote one said, and what our own descriptions carry (credentials, DTLS role, mid, session
// version). Not locked: the connection guards it with its own lock. It holds no transport; the
// connection acts on what the descriptions change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "peer/rtc/rtc.h"
#include "peer/rtc/sdp.h"

namespace cadrem::rtc::detail {

class Negotiation {
 public:
  void set_session(std::string session_id, const std::array<uint8_t, 32>& fingerprint) {
    session_id_ = std::move(session_id);
    fingerprint_ = fingerprint;
  }
  // Our ICE credentials; after a restart the candidates go out again once the next local
  // description is set (take_reemit).
  void set_credentials(std::string ufrag, std::string pwd, bool restart);
  bool take_reemit() { return std::exchange(reemit_after_local_, false); }
  const std::string& ufrag() const { return ufrag_; }
  const std::string& mid() const { return mid_; }

  Status may_offer() const;
  Status may_answer() const;
  // A new offer or answer of ours (the session version moves on).
  std::string next_sdp(SdpType type, const std::vector<Candidate>& cands, bool end) {
    ++session_version_;
    return sdp(type, cands, end);
  }
  // The local description as set, with the candidates known now.
  std::optional<SessionDescription> local(const std::vector<Candidate>& cands, bool end) const;
  Status set_local(SdpType type);
  bool has_local() const { return local_type_.has_value(); }

  // Whether a remote description may be set now; the first one must be set by then.
  Status check_remote(bool is_offer, const SdpDescription& remote) const;
  // DTLS roles (RFC 8842) for the first remote description: true when we are the client.
  Result<bool> choose_dtls_role(const SdpDescription& remote, bool we_offer);
  void set_remote(const SessionDescription& text, const SdpDescription& remote, bool is_offer);
  bool has_remote() const { return remote_.has_value(); }
  // A remote description after the first that changes the ICE credentials.
  bool is_restart(const SdpDescription& remote) const {
    return remote_ && remote_->ice_ufrag != remote.ice_ufrag;
  }
  const std::optional<SessionDescription>& remote_text() const { return remote_text_; }
  // Whether a trickled candidate belongs to the remote description's credentials.
  Status check_candidate(const IceCandidateInit& c) const;

 private:
  enum class Signaling { kStable, kHaveLocalOffer, kHaveRemoteOffer };
  std::string sdp(SdpType type, const std::vector<Candidate>& cands, bool end) const;

  Signaling signaling_ = Signaling::kStable;
  std::optional<SdpType> local_type_;
  std::optional<SessionDescription> remote_text_;
  std::optional<SdpDescription> remote_;
  std::string ufrag_, pwd_;
  bool reemit_after_local_ = false;
  DtlsSetup local_setup_ = DtlsSetup::kActpass;
  std::string mid_ = "0";
  std::string session_id_;
  uint64_t session_version_ = 0;
  std::array<uint8_t, 32> fingerprint_{};
};

}  // namespace cadrem::rtc::detail
