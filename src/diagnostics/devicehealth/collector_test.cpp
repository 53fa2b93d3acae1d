/*
 * Covers the path from raw Linux measurements to a sealed snapshot: parsing memory text, rounding
 * a Measurement into a Sample, reading the running machine, and an Adapter sealing the outcome
 * through a Sender. The fixture opens every sealed frame with the same root and context, so the
 * adapter tests check decoded values. Its manual clock has to move on between frames, because the
 * Sender refuses a snapshot that comes before the context's minimum interval has passed.
 */
#include "diagnostics/devicehealth/collector.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include "core/steady_clock.h"
#include "core/testing.h"

namespace cadrem::devicehealth {
namespace {

using test_support::code_of;

constexpr uint64_t kMiB = 1024;  // in KiB
constexpr uint64_t kTiB = 1024 * 1024 * kMiB;

Measurement machine(uint64_t total_kib, uint64_t available_kib) {
  Measurement m;
  m.total_kib = total_kib;
  m.available_kib = available_kib;
  // One millisecond short of 62 minutes, so the expected 61 shows that uptime is cut down, not
  // rounded.
  m.uptime_ms = 61 * 60'000 + 59'999;
  m.logical_cpus = 8;
  m.architecture = kArchitectureX8664;
  return m;
}

// Both sizes round down to 256 MiB: 17,095,933,952 bytes is about 16,303 MiB, or 63 whole steps,
// giving 16,128. A total under one step is unavailable, while available memory may round to 0.
TEST(HealthCollector, MemoryInWhole256MiBSteps) {
  struct Case {
    uint64_t total_kib, available_kib;
    std::optional<std::pair<uint32_t, uint32_t>> mib;  // none: unavailable
  } cases[] = {
      {17'095'933'952 / 1024, 6'565'907'733 / 1024, std::pair{16'128u, 6'144u}},
      {1024 * kMiB, 255 * kMiB, std::pair{1024u, 0u}},
      {512 * kMiB - 1, 0, std::pair{256u, 0u}},
      {256 * kMiB - 1, 0, std::nullopt},
      {16 * kTiB + 255 * kMiB, 0, std::pair{16'777'216u, 0u}},
      {16 * kTiB + 256 * kMiB, 0, std::nullopt},
      {1024 * kMiB, 1024 * kMiB + 1, std::nullopt},  // more available than there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_kib);
    auto s = sample_from(machine(c.total_kib, c.available_kib));
    if (!c.mib) {
      EXPECT_EQ(code_of(s), kErrSourceUnavailable);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->memory_total_mib, c.mib->first);
    EXPECT_EQ(s->memory_available_mib, c.mib->second);
    EXPECT_EQ(s->uptime_minutes, 61u);
    EXPECT_EQ(s->os_family, kOsFamilyLinux);
  }
  Measurement no_cpus = machine(1024 * kMiB, 0);
  no_cpus.logical_cpus = 0;
  EXPECT_EQ(code_of(sample_from(no_cpus)), kErrSourceUnavailable);
  Measurement too_long = machine(1024 * kMiB, 0);
  // Widening before the addition keeps the sum from wrapping to 0; the result is one minute more
  // than a uint32_t holds.
  too_long.uptime_ms = (uint64_t{UINT32_MAX} + 1) * 60'000;
  EXPECT_EQ(code_of(sample_from(too_long)), kErrSourceUnavailable);
}

TEST(HealthCollector, MemInfoNeedsBothLinesInKilobytes) {
  auto m =
      parse_meminfo("MemTotal:       16695248 kB\nMemFree:  1 kB\nMemAvailable:    6412019 kB\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->total_kib, 16'695'248u);
  EXPECT_EQ(m->available_kib, 6'412'019u);
  // In turn: a missing line, a value that is not a number, a wrong unit, and a longer key that
  // merely starts with MemTotal.
  for (std::string_view bad :
       {"MemTotal: 1 kB\n", "MemTotal: 1 kB\nMemAvailable: x kB\n",
        "MemTotal: 1 MB\nMemAvailable: 1 kB\n", "MemTotalX: 1 kB\nMemAvailable: 1 kB\n"}) {
    EXPECT_EQ(code_of(parse_meminfo(bad)), kErrSourceUnavailable) << bad;
  }
}

TEST(HealthCollector, ThisMachine) {
  auto m = measure();
  ASSERT_TRUE(m) << m.error().text();
  cpu_set_t set;
  CPU_ZERO(&set);
  // The expected count is the processors this process may run on, which can be fewer than those
  // installed.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(m->logical_cpus, uint64_t(CPU_COUNT(&set)));
  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  EXPECT_LE(m->uptime_ms, uint64_t(boot.tv_sec) * 1000 + uint64_t(boot.tv_nsec) / 1'000'000);
  // The slack is added on the left because subtracting it on the right would wrap if the machine
  // booted under five seconds ago.
  EXPECT_GE(m->uptime_ms + 5'000, uint64_t(boot.tv_sec) * 1000);
  auto s = collect();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(validate_sample(*s));
}

class HealthAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = new_sender_with_clock(root_, context_, clock_);
    ASSERT_TRUE(s) << s.error().text();
    sender_ = std::move(*s);
  }
  Snapshot sealed(const Adapter& a) {
    auto frame = a.collect_and_seal(cadrem::Context::background(), *sender_);
    EXPECT_TRUE(frame) << frame.error().text();
    // Matches the context's 5000 ms minimum interval, so the next call is not refused as too
    // early.
    clock_.advance(std::chrono::seconds(5));
    auto s = frame ? open(root_, context_, *frame) : Result<Snapshot>(fail("NO_FRAME"));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Snapshot{};
  }

  const Bytes root_ = Bytes(64, 7);
  const Context context_{.generation = 1,
                         .grant_id = Bytes(16, 1),
                         .lane_id = Bytes(16, 2),
                         .direction = 2,
                         .health_id = Bytes(16, 3),
                         .health_generation = 1,
                         .field_set = 1,
                         .minimum_interval_ms = 5000,
                         .maximum_snapshots = 12};
  // Declared before sender_, so it is destroyed after the Sender that uses it.
  ManualClock clock_;
  std::unique_ptr<Sender> sender_;
};

TEST_F(HealthAdapter, FailedMeasurementsAreSealedAsUnavailable) {
  Sample bad_count = *sample_from(machine(1024 * kMiB, 0));
  bad_count.logical_cpu_count = 0;
  struct Case {
    Adapter::Collect collect;
    uint32_t reason;
  } cases[] = {
      {[] { return Result<Sample>(fail(kErrInvalidSource, "wrapped")); }, 2},
      {[] { return Result<Sample>(fail(kErrSourceUnavailable)); }, 1},
      {[] { return Result<Sample>(fail("ANYTHING")); }, 1},
      {[=] { return Result<Sample>(bad_count); }, 2},
  };
  uint32_t revision = 0;
  for (const Case& c : cases) {
    Snapshot s = sealed(Adapter(c.collect));
    EXPECT_EQ(s.status, 2u);
    EXPECT_EQ(s.reason_code, c.reason);
    EXPECT_EQ(s.logical_cpu_count, 0u);
    // Unavailable snapshots use up revisions just as real ones do.
    EXPECT_EQ(s.revision, ++revision);
  }
  Snapshot real = sealed(Adapter());
  EXPECT_EQ(real.status, 1u);
  EXPECT_EQ(real.os_family, kOsFamilyLinux);
}

TEST_F(HealthAdapter, ACancelledCollectionSealsNothing) {
  auto [ctx, cancel] = cadrem::Context::with_cancel(cadrem::Context::background());
  cancel();
  bool measured = false;
  Adapter a([&] {
    measured = true;
    return collect();
  });
  EXPECT_EQ(code_of(a.collect_and_seal(ctx, *sender_)), kErrCollectionCanceled);
  EXPECT_FALSE(measured);
  // Revision 1 shows that the cancelled call used no revision and left the Sender open.
  EXPECT_EQ(sealed(a).revision, 1u);
}

}  // namespace
}  // namespace cadrem::devicehealth
