/*
 * Runs the collector against a scripted peer and checks both the values that reach the seal
 * callback and how often each peer method was called. The direct helper builds a valid direct
 * peer, which single tests then spoil in one respect. The sealed helper runs the adapter and
 * captures the values it hands over. Together the cases cover the direct state, the other known
 * states, readings that end as unavailable, and cancellation.
 */
#include "diagnostics/networkdiagnostics/collector.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/testing.h"

namespace cadrem::networkdiagnostics {
namespace {

using test_support::code_of;

// A scripted peer that counts what it was asked.
struct FakePeer final : PeerSource {
  PeerState now;
  uint32_t restarts = 0;
  std::optional<PeerState> selected;  // none: the pair cannot be read
  // Mutable because the overrides that count the reads are const.
  mutable int state_reads = 0, restart_reads = 0, pair_reads = 0;

  uint32_t restart_attempts() const override {
    ++restart_reads;
    return restarts;
  }
  Result<PeerState> selected_candidate_pair() const override {
    ++pair_reads;
    // This code differs from kErrSourceInvalid, and collect replaces it with
    // kErrSourceUnavailable, so the sealed reason is 1.
    if (!selected) return fail("WEBRTC_CANDIDATE_PAIR_UNAVAILABLE");
    return *selected;
  }
  PeerState state() const override {
    ++state_reads;
    return now;
  }
};

// The default pair_gen of 7 equals the generation in the state; passing 8 gives a pair that
// belongs to another generation.
FakePeer direct(std::string local = "host", std::string remote = "srflx", uint32_t pair_gen = 7) {
  FakePeer p;
  p.now = {"direct", 7, "", ""};
  p.restarts = 1;
  p.selected = PeerState{"direct", pair_gen, std::move(local), std::move(remote)};
  return p;
}

// What the adapter seals for this source.
Values sealed(const PeerSource* source) {
  // Stays empty if the callback is not called, in which case zero values come back and the
  // caller's comparison fails on status 0.
  std::optional<Values> got;
  auto frame =
      Adapter(source).collect_and_seal(cadrem::Context::background(), [&](const Values& v) {
        got = v;
        // A one-byte frame is enough to report success, as the tests look at the captured values.
        return Result<Bytes>(Bytes{1});
      });
  EXPECT_TRUE(frame) << frame.error().text();
  return got.value_or(Values{});
}

TEST(NetworkCollector, ADirectPairIsReadOnce) {
  FakePeer p = direct();
  // "host" becomes 1 and "srflx" becomes 2, while transport_protocol stays 0 because the collector
  // does not set it.
  EXPECT_EQ(sealed(&p), (Values{.status = 1,
                                .reason_code = 0,
                                .connection_state = 5,
                                .path_status = 1,
                                .local_candidate_type = 1,
                                .remote_candidate_type = 2,
                                .transport_protocol = 0,
                                .ice_generation = 7,
                                .restart_attempts = 1}));
  EXPECT_EQ(p.state_reads, 1);
  EXPECT_EQ(p.restart_reads, 1);
  EXPECT_EQ(p.pair_reads, 1);
}

TEST(NetworkCollector, StatesOtherThanDirectNeverAskForThePair) {
  struct Case {
    const char* kind;
    uint32_t state, path;
  } cases[] = {{"new", 1, 3},
               {"negotiating", 2, 3},
               {"channel-open", 3, 3},
               {"validating", 4, 3},
               {"directness-unverified", 6, 2},
               {"ice-restarting", 7, 3},
               {"failed", 8, 3},
               {"closed", 9, 4}};
  for (const Case& c : cases) {
    FakePeer p;
    // The state record names host candidates on purpose: the expected 0 shows that they are not
    // copied for a state other than direct.
    p.now = {c.kind, 3, "host", "host"};
    Values v = sealed(&p);
    EXPECT_EQ(v.status, 1u) << c.kind;
    EXPECT_EQ(v.connection_state, c.state) << c.kind;
    EXPECT_EQ(v.path_status, c.path) << c.kind;
    EXPECT_EQ(v.local_candidate_type, 0u) << c.kind;
    EXPECT_EQ(v.ice_generation, 3u) << c.kind;
    EXPECT_EQ(p.pair_reads, 0) << c.kind;
  }
}

TEST(NetworkCollector, UnreadableOrInvalidSourcesAreSealedUnavailable) {
  auto kind = [](const char* k) {
    FakePeer p;
    p.now.kind = k;
    return p;
  };
  FakePeer three_restarts = direct();
  // One above the limit of 2, so collect refuses it before it looks at the kind.
  three_restarts.restarts = 3;
  FakePeer no_pair = direct();
  no_pair.selected.reset();
  FakePeer no_longer_direct = direct();
  // Plays a connection that left the direct state after state() was read but before the pair was
  // read.
  no_longer_direct.selected->kind = "ice-restarting";
  struct Case {
    const char* name;
    FakePeer peer;
    uint32_t reason;
  } cases[] = {
      {"another case", kind("Direct"), 2},
      {"unknown kind", kind("relayed"), 2},
      {"empty kind", kind(""), 2},
      {"three restarts", three_restarts, 2},
      {"pair of another generation", direct("host", "srflx", 8), 2},
      {"pair no longer direct", no_longer_direct, 2},
      {"relay candidate", direct("relay", "host"), 2},
      {"pair unreadable", no_pair, 1},
  };
  for (const Case& c : cases) {
    Values v = sealed(&c.peer);
    // The fields left out are 0, so this also proves that nothing from a partly finished reading
    // is sealed.
    EXPECT_EQ(v, (Values{.status = 2, .reason_code = c.reason})) << c.name;
  }
  EXPECT_EQ(three_restarts.pair_reads, 0);
  // A null source is a reading that failed, not an error of the adapter.
  EXPECT_EQ(sealed(nullptr), (Values{.status = 2, .reason_code = 1}));
}

TEST(NetworkCollector, ACancelledCollectionReadsAndSealsNothing) {
  FakePeer p = direct();
  auto [ctx, cancel] = cadrem::Context::with_cancel(cadrem::Context::background());
  // Cancelled before the call, so the first of the adapter's two checks stops it and the peer is
  // not touched.
  cancel();
  bool sealed_any = false;
  auto frame = Adapter(&p).collect_and_seal(ctx, [&](const Values&) {
    sealed_any = true;
    return Result<Bytes>(Bytes{1});
  });
  EXPECT_EQ(code_of(frame), kErrCollectionCanceled);
  EXPECT_FALSE(sealed_any);
  EXPECT_EQ(p.state_reads, 0);
}

}  // namespace
}  // namespace cadrem::networkdiagnostics
