#include "diagnostics/diagrecord/diagrecord.h"

#include "crypto/crypto.h"

namespace cadrem::diagrecord {

bool same_id(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }

Status check_lifetime(SteadyTime now, SteadyTime started, SteadyTime last_activity,
                      std::chrono::seconds lifetime, const LifetimeCodes& codes) {
  if (now < started || now - started >= lifetime) return fail(codes.duration_exceeded);
  if (now < last_activity || now - last_activity >= kIdleLimit) {
    return fail(codes.idle_timeout);
  }
  return ok();
}

bool interval_elapsed(SteadyTime now, SteadyTime last, uint32_t interval_ms) {
  return now >= last && now - last >= std::chrono::milliseconds(interval_ms);
}

Status fill_identity(Bytes& id, uint32_t& generation, uint32_t& set, uint32_t& revision,
                     ByteView context_id, uint32_t context_generation, uint32_t context_set,
                     uint32_t next, const IdentityCodes& codes) {
  bool mismatch = false;
  if (id.empty()) {
    id.assign(context_id.begin(), context_id.end());
  } else {
    mismatch |= !same_id(id, context_id);
  }
  auto take = [&](uint32_t& field, uint32_t expected) {
    if (field == 0) {
      field = expected;
    } else {
      mismatch |= field != expected;
    }
  };
  take(generation, context_generation);
  take(set, context_set);
  if (mismatch) return fail(codes.binding_mismatch);
  if (revision == 0) {
    revision = next;
  } else if (revision != next) {
    return fail(codes.revision_invalid);
  }
  return ok();
}

}  // namespace cadrem::diagrecord
