// Builds a diagnostic bundle from values already collected: one entry per section (the value's
// canonical record when given, unavailable with the caller's reason, or omitted when the mask
// leaves it out), the encoded document, its digest and the descriptor that announces it. It reads
// no clock but the one given and keeps no state; the work is bounded by a 5-second deadline
// checked before each section.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace cadrem::diagnosticbundle {

inline constexpr std::chrono::seconds kAssemblyDeadline{5};
inline constexpr uint32_t kDefaultChunkBytes = 4096;

struct Fixtures {
  Bytes bundle_id{};
  uint32_t bundle_generation = 0;
  uint32_t direction = 0;
  uint32_t section_mask = 0;
  uint32_t chunk_bytes = 0;           // 0: 4,096
  uint32_t maximum_sealed_bytes = 0;  // 0: 81,920
  std::optional<devicehealth::Snapshot> health{};
  std::optional<networkdiagnostics::Snapshot> network{};
  std::optional<std::vector<logtail::Event>> logs{};
  std::optional<servicestatus::Snapshot> service{};
  // For a selected section without a value; 0 gives none.
  uint32_t health_unavailable_reason = 0;
  uint32_t network_unavailable_reason = 0;
  uint32_t log_unavailable_reason = 0;
  uint32_t service_unavailable_reason = 0;
};

// All three parts or none.
struct AssemblyResult {
  ResourceDescriptor descriptor{};
  Bytes document{};
  Bytes digest{};

  // Wipes every part and leaves the result empty.
  void zero();
  ResourceDescriptor descriptor_value() const { return descriptor; }
};

// A null context is refused. The deadline checks run on `clock`.
Result<AssemblyResult> assemble(const cadrem::Context* ctx, const Fixtures& fixtures,
                                const SteadyClock& clock);

}  // namespace cadrem::diagnosticbundle
