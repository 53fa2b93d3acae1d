// The device health collector: one measurement of this machine, turned into one sealed snapshot.
// A measurement that fails is sealed as an unavailable snapshot with a reason, never returned as
// an error; only cancellation and the sealer's own errors reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "diagnostics/devicehealth/devicehealth.h"

namespace cadrem::devicehealth {

inline constexpr std::string_view kErrCollectionCanceled = "DEVICE_HEALTH_COLLECTION_CANCELED";
inline constexpr std::string_view kErrSourceUnavailable = "DEVICE_HEALTH_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kErrInvalidSource = "DEVICE_HEALTH_SOURCE_INVALID";

inline constexpr uint32_t kOsFamilyLinux = 2;
inline constexpr uint32_t kArchitectureX8664 = 1;
inline constexpr uint32_t kArchitectureArm64 = 2;

struct Sample {
  uint32_t status = 0;
  uint32_t reason_code = 0;
  uint32_t os_family = 0;
  uint32_t architecture = 0;
  uint32_t logical_cpu_count = 0;
  uint32_t memory_total_mib = 0;
  uint32_t memory_available_mib = 0;
  uint32_t uptime_minutes = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// What the system reports, before bucketing.
struct Measurement {
  uint64_t total_kib = 0;
  uint64_t available_kib = 0;
  uint64_t uptime_ms = 0;
  uint64_t logical_cpus = 0;
  uint32_t architecture = 0;
};

// MemTotal and MemAvailable of /proc/meminfo, in KiB (its "kB").
struct MemInfo {
  uint64_t total_kib = 0;
  uint64_t available_kib = 0;
};
Result<MemInfo> parse_meminfo(std::string_view text);

// The rules that turn a measurement into an available sample; any breach is
// "DEVICE_HEALTH_SOURCE_UNAVAILABLE".
Result<Sample> sample_from(const Measurement& m);
// This machine: /proc/meminfo (sysinfo(2) when it cannot be read), CLOCK_BOOTTIME, and the
// processors this process may run on as counted at start.
Result<Measurement> measure();
Result<Sample> collect();
Status validate_sample(const Sample& s);

class Adapter {
 public:
  using Collect = std::function<Result<Sample>()>;
  using Seal = std::function<Result<Bytes>(Snapshot)>;

  Adapter() : collect_(collect) {}
  explicit Adapter(Collect collect) : collect_(std::move(collect)) {}

  // Measures and seals one snapshot through `seal` (the stream's Sender).
  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const;
  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, Sender& sender) const {
    return collect_and_seal(ctx, [&](Snapshot s) { return sender.seal(std::move(s)); });
  }

 private:
  Collect collect_;
};

}  // namespace cadrem::devicehealth
