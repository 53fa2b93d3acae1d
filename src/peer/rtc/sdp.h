// The session descriptions this stack writes and reads: one data-channel media section
// (m=application UDP/DTLS/SCTP webrtc-datachannel, RFC 8841) with its ICE credentials, DTLS
// fingerprint and role, and candidates (RFC 8839). The reader is bounded and refuses anything it
// cannot use with "RTC_SDP_INVALID"; unknown attributes are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc {

inline constexpr size_t kMaxSdpBytes = 64 * 1024;
inline constexpr size_t kMaxSdpLineBytes = 4096;
inline constexpr size_t kMaxSdpCandidates = 128;
inline constexpr uint16_t kDefaultSctpPort = 5000;

// a=setup (RFC 4145, RFC 8842).
enum class DtlsSetup { kActpass, kActive, kPassive };

struct SdpDescription {
  std::string session_id = "0";
  uint64_t session_version = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_trickle = true;
  std::array<uint8_t, 32> fingerprint{};  // sha-256 of the DTLS certificate
  DtlsSetup setup = DtlsSetup::kActpass;
  std::string mid = "0";
  uint16_t sctp_port = kDefaultSctpPort;
  // Absent: 65536 (RFC 8841 §6.1); 0: no limit.
  std::optional<uint64_t> max_message_size;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

std::string write_sdp(const SdpDescription& d);
// `is_offer` selects the default of an absent a=setup (actpass for offers, active for answers).
Result<SdpDescription> parse_sdp(std::string_view text, bool is_offer);

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <a> rport <p>] [tcptype <t>]". The "candidate:" prefix (and "a=") is optional on input.
Result<Candidate> parse_candidate(std::string_view text);
std::string write_candidate(const Candidate& c);

// The ICE username fragment and password alphabet (ice-char, RFC 8839 §5.4).
bool valid_ice_chars(std::string_view s);

}  // namespace cadrem::rtc
