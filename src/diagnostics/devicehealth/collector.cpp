/*
 * Measures memory, uptime, processors and architecture of this machine and turns them into a
 * coarse sample for sealing. measure() gathers raw numbers, sample_from() checks and rounds them,
 * and validate_sample() is the final rule for what a sample may contain. Adapter runs whichever
 * collector it was given, replaces a failed or invalid result by an unavailable sample with a
 * reason code, and passes the snapshot to the sealer.
 */
#include "diagnostics/devicehealth/collector.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace cadrem::devicehealth {
namespace {

constexpr uint64_t kStepKiB = uint64_t{kMemoryStepMiB} * 1024;

// Zero on other architectures is refused by validate_sample(), so such a machine is reported as
// unavailable.
uint32_t this_architecture() {
#if defined(__x86_64__)
  return kArchitectureX8664;
#elif defined(__aarch64__)
  return kArchitectureArm64;
#else
  return 0;
#endif
}

// Counts the processors in the affinity mask, which can be fewer than the machine has. A failed
// call gives 0, which sample_from() rejects.
uint64_t count_logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return uint64_t(CPU_COUNT(&set));
}

// Counted once, when the program starts.
const uint64_t kLogicalCpusAtStart = count_logical_cpus();

// Whole 256-MiB steps of a KiB count, in MiB; none above the largest value.
std::optional<uint32_t> bucket(uint64_t kib) {
  // Dividing first rounds down to whole steps: 1000000 KiB is 3 steps of 262144 KiB and gives 768
  // MiB, and anything under one step gives 0.
  const uint64_t mib = kib / kStepKiB * kMemoryStepMiB;
  if (mib > kMaxMemoryMiB) return std::nullopt;
  return uint32_t(mib);
}

std::unexpected<Error> unavailable() { return fail(kErrSourceUnavailable); }

std::optional<uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer name that merely begins with the key
    // does not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // Catches a missing number and one too large for 64 bits. The first line with the key decides;
    // a malformed one ends the search.
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    std::string_view unit(p, line.data() + line.size() - p);
    if (unit != " kB") return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

Result<MemInfo> parse_meminfo(std::string_view text) {
  auto total = meminfo_value(text, "MemTotal");
  auto available = meminfo_value(text, "MemAvailable");
  if (!total || !available) return unavailable();
  return MemInfo{*total, *available};
}

Result<Sample> sample_from(const Measurement& m) {
  const uint64_t minutes = m.uptime_ms / 60'000;
  // Checked before the narrowing cast below, which would otherwise wrap silently.
  if (minutes > std::numeric_limits<uint32_t>::max()) return unavailable();
  if (m.available_kib > m.total_kib) return unavailable();
  auto total = bucket(m.total_kib);
  // A total under one step rounds to 0 and is refused, while available memory may round to 0.
  if (!total || *total == 0) return unavailable();
  auto available = bucket(m.available_kib);
  if (!available || *available > *total) return unavailable();
  if (m.logical_cpus < 1 || m.logical_cpus > kMaxCpuCount) return unavailable();
  Sample s{.status = 1,
           .reason_code = 0,
           .os_family = kOsFamilyLinux,
           .architecture = m.architecture,
           .logical_cpu_count = uint32_t(m.logical_cpus),
           .memory_total_mib = *total,
           .memory_available_mib = *available,
           .uptime_minutes = uint32_t(minutes)};
  // Any breach is returned as unavailable and not as an invalid source, so Adapter seals it with
  // reason 1.
  if (!validate_sample(s)) return unavailable();
  return s;
}

Result<Measurement> measure() {
  Measurement m;
  m.logical_cpus = kLogicalCpusAtStart;
  m.architecture = this_architecture();
  std::ifstream in("/proc/meminfo");
  std::ostringstream text;
  text << in.rdbuf();
  // An unreadable file leaves the text empty, so parsing fails and sysinfo() takes over, as it
  // does when either memory line is missing.
  if (auto info = parse_meminfo(text.str())) {
    m.total_kib = info->total_kib;
    m.available_kib = info->available_kib;
  } else {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return unavailable();
    // Counts of mem_unit bytes; dividing first keeps the product in range.
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    auto kib = [&](uint64_t units) {
      // A unit of 4096 bytes multiplies by 4, a unit of 1 divides by 1024.
      return unit >= 1024 ? units * (unit / 1024) : units / (1024 / unit);
    };
    m.total_kib = kib(si.totalram);
    m.available_kib = kib(uint64_t(si.freeram) + si.bufferram);
  }
  timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC leaves out on Linux.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return unavailable();
  m.uptime_ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
  return m;
}

Result<Sample> collect() {
  CADREM_ASSIGN(Measurement m, measure());
  return sample_from(m);
}

// Two shapes pass: status 2 with reason 1 or 2 and every other field zero, or status 1 with reason
// 0 and all values in range. A default Sample has status 0 and fails.
Status validate_sample(const Sample& s) {
  bool valid = false;
  if (s.status == 2) {
    valid = (s.reason_code == 1 || s.reason_code == 2) && s.os_family == 0 && s.architecture == 0 &&
            s.logical_cpu_count == 0 && s.memory_total_mib == 0 && s.memory_available_mib == 0 &&
            s.uptime_minutes == 0;
  } else if (s.status == 1) {
    valid = s.reason_code == 0 && s.os_family >= 1 && s.os_family <= 4 && s.architecture >= 1 &&
            s.architecture <= 3 && s.logical_cpu_count >= 1 &&
            s.logical_cpu_count <= kMaxCpuCount && s.memory_total_mib >= kMemoryStepMiB &&
            s.memory_total_mib <= kMaxMemoryMiB && s.memory_total_mib % kMemoryStepMiB == 0 &&
            s.memory_available_mib % kMemoryStepMiB == 0 &&
            s.memory_available_mib <= s.memory_total_mib;
  }
  if (!valid) return fail(kErrInvalidSource);
  return ok();
}

Result<Bytes> Adapter::collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const {
  if (ctx.done()) return fail(kErrCollectionCanceled);
  auto measured = collect_();
  Sample s = measured ? *measured : Sample{};
  if (!measured) {
    s = Sample{};
    s.status = 2;
    // Reason 2 marks a source that gave invalid data; any other error becomes reason 1.
    s.reason_code = measured.error().is(kErrInvalidSource) ? 2 : 1;
  } else if (!validate_sample(s)) {
    // Starts again from an empty sample, because an unavailable one must not carry leftover
    // values.
    s = Sample{};
    s.status = 2;
    s.reason_code = 2;
  }
  // Asked again because the context may have ended during the measurement; nothing is sealed then.
  if (ctx.done()) return fail(kErrCollectionCanceled);
  // Identity and revision stay empty: the Sender binds the snapshot to its stream.
  Snapshot snapshot;
  snapshot.status = s.status;
  snapshot.os_family = s.os_family;
  snapshot.architecture = s.architecture;
  snapshot.logical_cpu_count = s.logical_cpu_count;
  snapshot.memory_total_mib = s.memory_total_mib;
  snapshot.memory_available_mib = s.memory_available_mib;
  snapshot.uptime_minutes = s.uptime_minutes;
  snapshot.reason_code = s.reason_code;
  return seal(std::move(snapshot));
}

}  // namespace cadrem::devicehealth
