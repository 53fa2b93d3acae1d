/*
 * Carries out the checks and CBOR runs that the diagnostic families share, keeping no state and
 * reporting failures with codes the caller supplies. A sender completes a snapshot with
 * fill_identity, while descriptors and headers pass through the paired write and read functions.
 * Reading settles only the form of each field; ranges are left to validate_resource, which the
 * caller has to run itself.
 */
#include "diagnostics/diagrecord/diagrecord.h"

#include "crypto/crypto.h"

namespace cadrem::diagrecord {

bool same_id(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }

Status check_lifetime(SteadyTime now, SteadyTime started, SteadyTime last_activity,
                      std::chrono::seconds lifetime, const LifetimeCodes& codes) {
  // The order test comes first because a clock behind the mark gives a negative difference, which
  // would pass as time still left. The limit itself is already too late: with a lifetime of 60 s,
  // exactly 60 s fails.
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
  // Collected over identifier, generation and set, then reported once. Fields that were blank may
  // already be filled when this fails, but `revision` is still untouched.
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

Status validate_resource(const ResourceRules& rules, ResourceFields r, uint32_t direction) {
  if (r.id.size() != kIdSize) return fail(rules.id_invalid);
  if (r.generation == 0) return fail(rules.generation_invalid);
  if (!valid_direction(direction)) return fail(rules.direction_invalid);
  if (r.set != rules.set) return fail(rules.set_invalid);
  // Both bounds are allowed values.
  if (r.minimum_interval_ms < rules.min_interval_ms ||
      r.minimum_interval_ms > rules.max_interval_ms) {
    return fail(rules.interval_invalid);
  }
  if (r.maximum_snapshots == 0 || r.maximum_snapshots > rules.max_snapshots) {
    return fail(rules.snapshot_limit_invalid);
  }
  return ok();
}

bool same_resource(ResourceFields a, ResourceFields b) {
  return same_id(a.id, b.id) && a.generation == b.generation && a.set == b.set &&
         a.minimum_interval_ms == b.minimum_interval_ms &&
         a.maximum_snapshots == b.maximum_snapshots;
}

void write_resource(cbor::Encoder& e, ResourceFields r) {
  e.bytes(r.id).uint(r.generation).uint(r.set);
  e.uint(r.minimum_interval_ms).uint(r.maximum_snapshots);
}

namespace {
// The tail common to headers and descriptors, which differ only in whether a direction precedes
// it. Slots hold references, so fields read before a failure stay written in the caller's record.
Status read_limits(cbor::Decoder& d, const ResourceRules& rules, ResourceSlots r) {
  CADREM_ASSIGN(r.set, d.uint32(rules.set_invalid));
  CADREM_ASSIGN(r.minimum_interval_ms, d.uint32(rules.interval_invalid));
  CADREM_ASSIGN(r.maximum_snapshots, d.uint32(rules.snapshot_limit_invalid));
  return ok();
}
}  // namespace

Status read_resource(cbor::Decoder& d, const ResourceRules& rules, ResourceSlots r) {
  CADREM_ASSIGN(r.id, d.bytes_exact(kIdSize, rules.id_invalid));
  CADREM_ASSIGN(r.generation, d.uint32(rules.generation_invalid));
  return read_limits(d, rules, r);
}

// The order must match read_descriptor: the direction sits between generation and set, so
// write_resource cannot be reused here.
void write_descriptor(cbor::Encoder& e, ResourceFields r, uint32_t direction) {
  e.bytes(r.id).uint(r.generation).uint(direction).uint(r.set);
  e.uint(r.minimum_interval_ms).uint(r.maximum_snapshots);
}

Status read_descriptor(cbor::Decoder& d, const ResourceRules& rules, ResourceSlots r,
                       uint32_t& direction) {
  CADREM_ASSIGN(r.id, d.bytes_exact(kIdSize, rules.id_invalid));
  CADREM_ASSIGN(r.generation, d.uint32(rules.generation_invalid));
  CADREM_ASSIGN(direction, d.uint32(rules.direction_invalid));
  return read_limits(d, rules, r);
}

}  // namespace cadrem::diagrecord
