// Test-only values for the bundle's tests: valid snapshots and log events of one tail, a context
// that never ends, and the digest of some bytes.
#pragma once

#include <vector>

#include "core/context.h"
#include "crypto/crypto.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace cadrem::diagnosticbundle::testing {

// The core context, not the chunk sender's Context of this namespace.
inline const cadrem::Context kBackground;

// Copies the digest into Bytes, the type of the records' digest fields, so it can be assigned and
// compared directly.
inline Bytes sha(ByteView b) {
  const auto d = crypto::sha256(b);
  return Bytes(d.begin(), d.end());
}

// Identifiers are 16 bytes, the size the records require, and each fixture uses its own fill byte
// so that a mixed-up identifier shows in a comparison.
inline const Bytes kBundleId = Bytes(16, 0xB1);
inline const Bytes kTailId = Bytes(16, 0x7A);

// Status 1 carries the measurements and no reason; any other status carries a reason and leaves
// the measurements at their defaults. Collected fields follow from this: tests expect only 1 and 2
// for status 2.
inline devicehealth::Snapshot health(uint32_t status = 1) {
  devicehealth::Snapshot s{.health_id = Bytes(16, 0x41),
                           .health_generation = 1,
                           .revision = 1,
                           .field_set = 1,
                           .status = status};
  if (status == 1) {
    s.os_family = s.architecture = 1;
    s.logical_cpu_count = 8;
    s.memory_total_mib = 16'384;
    s.memory_available_mib = 4096;
    s.uptime_minutes = 90;
  } else {
    s.reason_code = 1;
  }
  return s;
}

inline networkdiagnostics::Snapshot network() {
  return networkdiagnostics::Snapshot{.diagnostics_id = Bytes(16, 0x42),
                                      .diagnostics_generation = 1,
                                      .revision = 1,
                                      .operation_set = 1,
                                      .values = {.status = 1,
                                                 .connection_state = 5,
                                                 .path_status = 1,
                                                 .local_candidate_type = 1,
                                                 .remote_candidate_type = 1}};
}

// `values` is filled by position, so reordering the members of that type would silently change
// what this snapshot says.
inline servicestatus::Snapshot service() {
  return servicestatus::Snapshot{.status_id = Bytes(16, 0x43),
                                 .status_generation = 1,
                                 .revision = 1,
                                 .field_set = 1,
                                 .values = {1, 0, 4, 3, 1, 0}};
}

// `count` events of one kind and one tail, numbered from `first`.
inline std::vector<logtail::Event> log_events(size_t count, uint32_t first = 1,
                                              uint32_t kind = logtail::kKindRecord,
                                              uint32_t generations = 1) {
  std::vector<logtail::Event> events;
  for (size_t i = 0; i < count; ++i) {
    // `generations` sets both the tail's and the source's generation; tests that need them to
    // differ change the event afterwards. Sequence numbers rise by one from `first`, so the result
    // can be marshalled as one contiguous log, for example 3, 4, 5 for a count of 3 from 3.
    logtail::Event e{.tail_id = kTailId,
                     .tail_generation = generations,
                     .source_generation = generations,
                     .sequence = first + static_cast<uint32_t>(i),
                     .kind = kind};
    // The comma operators keep all three assignments under the one `if`. Rotation events match
    // neither condition and keep these fields at their defaults.
    if (kind == logtail::kKindRecord) e.severity = 1, e.component = 1, e.event_code = 1;
    if (kind == logtail::kKindDiscarded) e.discarded_count = 1;
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace cadrem::diagnosticbundle::testing
