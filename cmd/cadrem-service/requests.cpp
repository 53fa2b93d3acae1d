/*
 * Decides how plain requests and refused dials are answered, keeping no state between calls. A
 * path outside the rendezvous prefix gets a complete answer, while one under it gets none, which
 * tells the caller to go on with the dial. If that dial is then refused, its error is mapped to a
 * status here.
 */
#include "requests.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "errors.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/admission.h"

namespace cadrem::service {

std::string error_body(std::string_view code) {
  json::Writer w;
  w.begin_object().member("error", code).end_object();
  return w.str();
}

std::optional<Answer> answer_request(Method method, std::string_view path, std::string_view body,
                                     const IssuerKey& key, uint32_t now, uint32_t lifetime_sec) {
  if (path == rendezvous::kIssuerPath) {
    if (method != Method::kPost) return Answer{405, error_body(kRequestInvalid)};
    auto answer = issue_credential(key, as_bytes(body), now, lifetime_sec);
    if (!answer) return Answer{400, error_body(answer.error().code())};
    return Answer{200, std::move(*answer)};
  }
  if (path == nativepairing::kKeysPath) {
    if (method != Method::kGet) return Answer{405, error_body(kRequestInvalid)};
    return Answer{200, key_document(key)};
  }
  if (!path.starts_with(rendezvous::kRendezvousPathPrefix)) {
    return Answer{404, error_body(kNotFound)};
  }
  return std::nullopt;
}

// Codes without a line here, such as a replayed proof or a bad signature, end as 403, and so does
// a newly added one.
int refusal_status(const Error& e) {
  if (e.is(kRoomFull) || e.is(kRoleTaken)) return 409;
  if (e.is(kRoomLimit) || e.is(kReplayCacheFull)) return 503;
  if (e.is(kReplayShareFull) || e.is(kAdmissionRateLimited)) return 429;
  if (e.is(kRoomInvalid)) return 404;
  if (e.is(kAdmissionRequired)) return 401;
  if (e.is(kUpgradeRequired)) return 426;
  return 403;
}

Bytes replay_source(ByteView address) {
  static constexpr std::array<uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size() == 16) {
    // An IPv4 client gives the same 4 bytes whether its address arrives plain or mapped. Without
    // this test every mapped client would be cut to the same 8 zero bytes and share one budget.
    if (!std::equal(kV4Mapped.begin(), kV4Mapped.end(), address.begin())) {
      return Bytes(address.begin(), address.begin() + 8);
    }
    return Bytes(address.begin() + 12, address.end());
  }
  return Bytes(address.begin(), address.end());
}

}  // namespace cadrem::service
