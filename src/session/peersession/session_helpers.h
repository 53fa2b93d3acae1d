// Small helpers the session's source files share; not part of the package's interface.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "peer/webrtcpeer/peer.h"
#include "session/peersession/session.h"

namespace cadrem::peersession::helpers {

inline constexpr size_t kIdSize = 16;

inline std::unexpected<Error> state_invalid() { return fail(kErrState); }

// The reason every stream of the session closes its channel with.
inline const Error& stream_closed_reason() {
  static const Error e(webrtcpeer::kErrStreamClosed);
  return e;
}

inline void add_error(std::vector<Error>& errors, const Status& s) {
  if (!s) errors.push_back(s.error());
}

inline Status joined(std::vector<Error> errors) {
  if (errors.empty()) return ok();
  return std::unexpected(Error::join(std::move(errors)));
}

inline Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace cadrem::peersession::helpers
