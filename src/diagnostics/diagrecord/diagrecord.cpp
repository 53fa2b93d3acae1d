#include "diagnostics/diagrecord/diagrecord.h"

#include "crypto/crypto.h"

namespace cadrem::diagrecord {

bool same_id(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }

Status check_lifetime(SteadyTime now, SteadyTime started, SteadyTime last_activity,
                      std::chrono::seconds lifetime, const LifetimeCodes& codes) {
  if (now < started || now - started >= lifetime) return fail(std::string(codes.duration_exceeded));
  if (now < last_activity || now - last_activity >= kIdleLimit) {
    return fail(std::string(codes.idle_timeout));
  }
  return ok();
}

bool interval_elapsed(SteadyTime now, SteadyTime last, uint32_t interval_ms) {
  return now >= last && now - last >= std::chrono::milliseconds(interval_ms);
}

}  // namespace cadrem::diagrecord
