// What the four sealed diagnostic families (device health, network diagnostics, service status,
// log tail) share beyond the frame protection of collabrecord: the one-block key of a 64-byte
// feature root, the limits every stream carries, and the clocked checks of lifetime, idle time
// and spacing. Each family keeps its own order of checks; these are the steps it orders.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::diagrecord {

inline constexpr size_t kIdSize = 16;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kRootSize = 64;
inline constexpr size_t kCiphertextMin = 16;
inline constexpr size_t kCiphertextMax = 528;
// Descriptors, headers and frames.
inline constexpr size_t kMaxFrameBytes = 1024;
inline constexpr size_t kFrameByteStringLimit = 528;
// Snapshots and events.
inline constexpr size_t kMaxPlaintextBytes = 512;
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kOneBlock;

inline bool valid_direction(uint32_t d) { return d == 1 || d == 2; }

// Identifiers of unequal length differ; equal ones are compared without an early exit.
bool same_id(ByteView a, ByteView b);

struct LifetimeCodes {
  std::string_view duration_exceeded;
  std::string_view idle_timeout;
};

// A clock that reads earlier than a mark counts as the limit being reached.
Status check_lifetime(SteadyTime now, SteadyTime started, SteadyTime last_activity,
                      std::chrono::seconds lifetime, const LifetimeCodes& codes);

// False while less than `interval_ms` has passed since `last`, and when the clock went back.
bool interval_elapsed(SteadyTime now, SteadyTime last, uint32_t interval_ms);

// The counters and times of one Sender or Receiver.
struct Meter {
  SteadyTime started{};
  SteadyTime last_activity{};
  SteadyTime last{};
  bool has_last = false;
  uint32_t count = 0;
  uint64_t bytes = 0;

  static Meter starting(SteadyTime now) { return Meter{.started = now, .last_activity = now}; }
  bool spaced(SteadyTime now, uint32_t interval_ms) const {
    return !has_last || interval_elapsed(now, last, interval_ms);
  }
  bool over_budget(size_t frame, uint64_t budget) const { return bytes + frame > budget; }
  void commit(SteadyTime now, size_t frame) {
    ++count;
    bytes += frame;
    last = last_activity = now;
    has_last = true;
  }
};

struct IdentityCodes {
  std::string_view binding_mismatch;
  std::string_view revision_invalid;
};

// The Senders' binding of a caller's snapshot: an empty identifier, a zero generation or set
// takes the context's, a given one must match; a zero revision takes `next`, another must equal
// it.
Status fill_identity(Bytes& id, uint32_t& generation, uint32_t& set, uint32_t& revision,
                     ByteView context_id, uint32_t context_generation, uint32_t context_set,
                     uint32_t next, const IdentityCodes& codes);

// The resource a family's snapshots are about, as its descriptor, context and header repeat it:
// identifier, generation, the one field (or operation) set, the least spacing and the most
// snapshots. The fields keep the family's names; `resource(x)` in each family borrows them.
struct ResourceFields {
  const Bytes& id;
  const uint32_t& generation;
  const uint32_t& set;
  const uint32_t& minimum_interval_ms;
  const uint32_t& maximum_snapshots;
};
// The same fields, to be filled.
struct ResourceSlots {
  Bytes& id;
  uint32_t& generation;
  uint32_t& set;
  uint32_t& minimum_interval_ms;
  uint32_t& maximum_snapshots;
  operator ResourceFields() const {
    return {id, generation, set, minimum_interval_ms, maximum_snapshots};
  }
};

// Borrows a record's or context's resource fields: to read (const) or to fill.
inline ResourceFields resource_ref(const Bytes& id, const uint32_t& generation, const uint32_t& set,
                                   const uint32_t& minimum_interval_ms,
                                   const uint32_t& maximum_snapshots) {
  return {id, generation, set, minimum_interval_ms, maximum_snapshots};
}
inline ResourceSlots resource_ref(Bytes& id, uint32_t& generation, uint32_t& set,
                                  uint32_t& minimum_interval_ms, uint32_t& maximum_snapshots) {
  return {id, generation, set, minimum_interval_ms, maximum_snapshots};
}

// A family's values and codes for those fields.
struct ResourceRules {
  uint32_t set = 0;
  uint32_t min_interval_ms = 0;
  uint32_t max_interval_ms = 0;
  uint32_t max_snapshots = 0;
  std::string_view id_invalid;
  std::string_view generation_invalid;
  std::string_view direction_invalid;
  std::string_view set_invalid;
  std::string_view interval_invalid;
  std::string_view snapshot_limit_invalid;
};

// In this order: identifier, generation, direction, set, spacing, snapshot count.
Status validate_resource(const ResourceRules& rules, ResourceFields r, uint32_t direction);
// Every field equal; identifiers compared without an early exit.
bool same_resource(ResourceFields a, ResourceFields b);
// A header's run: identifier, generation, set, spacing, snapshot count.
void write_resource(cbor::Encoder& e, ResourceFields r);
Status read_resource(cbor::Decoder& d, const ResourceRules& rules, ResourceSlots r);
// A descriptor's: the same with the producer's direction after the generation.
void write_descriptor(cbor::Encoder& e, ResourceFields r, uint32_t direction);
Status read_descriptor(cbor::Decoder& d, const ResourceRules& rules, ResourceSlots r,
                       uint32_t& direction);

// Wipes a decoded frame's ciphertext and associated data.
template <typename Header>
void wipe_frame(collabrecord::Encrypted<Header>& f) {
  secure_wipe(f.ciphertext);
  secure_wipe(f.aad);
  collabrecord::wipe_binding(f.header.binding);
  secure_wipe(f.header.payload_sha256);
}

}  // namespace cadrem::diagrecord
