/*
 * Pins down the JSON text, the throttle's limits, the store's treatment of finished records and
 * the precedence of error codes. Time is a variable the throttle test sets by hand, so nothing
 * sleeps or depends on the machine's speed. In the throttle and store tests each step builds on
 * the state left by the ones before, so their order matters; the JSON and error cases are
 * independent of each other.
 */
#include "transfer/filetransfer/progress.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/testing.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

using std::chrono::milliseconds;

TEST(Progress, JsonMembers) {
  json::Writer w;
  // Progress is filled by position, from resumed_bytes to can_discard, so a reordered or inserted
  // field affects every such initialiser here. The whole text is compared, which also fixes the
  // member order.
  write_progress(w, Progress{0, "id", "a.bin", "sending", 3, 9, "", false});
  EXPECT_EQ(w.str(),
            "{\"transferId\":\"id\",\"name\":\"a.bin\",\"phase\":\"sending\",\"bytes\":3,"
            "\"total\":9}");
  json::Writer all;
  // Every optional member is set here, to show where each one appears.
  write_progress(all, Progress{5, "id", "a.bin", "failed", 3, 9, "FILE_TRANSFER_TIMEOUT", true});
  EXPECT_EQ(all.str(),
            "{\"resumedBytes\":5,\"transferId\":\"id\",\"name\":\"a.bin\",\"phase\":\"failed\","
            "\"bytes\":3,\"total\":9,\"error\":\"FILE_TRANSFER_TIMEOUT\",\"canDiscard\":true}");
}

TEST(Progress, Throttle) {
  SteadyTime now{};
  std::vector<uint64_t> passed;
  // The clock reads `now` by reference, so at() has to set it before it reports.
  ProgressNotifier n([&](const Progress& p) { passed.push_back(p.bytes); }, [&] { return now; });
  auto at = [&](int ms, uint64_t bytes, std::string phase = "sending", std::string err = "") {
    // ms counts from the start of the test, not from the previous call.
    now = SteadyTime{} + milliseconds(ms);
    n.report(Progress{0, "t", "n", phase, bytes, 100, err, false});
  };
  const uint64_t MiB = 1 << 20;
  at(0, 0);                                                    // the first: through
  at(50, 1 * MiB);                                             // too soon, too little: dropped
  at(100, 5 * MiB);                                            // grew by 4 MiB or more: through
  // From here the throttle measures from 1 MiB at 150 ms, no longer from the 5 MiB peak.
  at(150, 1 * MiB);                                            // went back: through
  at(160, 1 * MiB + 1);                                        // dropped
  // The drop at 160 ms did not restart the interval: 250 - 150 is exactly 100 ms, and the limit
  // itself passes.
  at(250, 1 * MiB + 2);                                        // 100 ms later: through
  // These last three come 1 ms and 1 byte apart, so neither time nor growth can be what lets them
  // through.
  at(251, 1 * MiB + 3, "verifying");                           // a new phase: through
  at(252, 1 * MiB + 4, "verifying", "FILE_TRANSFER_TIMEOUT");  // an error: through
  at(253, 1 * MiB + 5, "complete");                            // terminal: through
  EXPECT_EQ(passed, (std::vector<uint64_t>{0, 5 * MiB, 1 * MiB, 1 * MiB + 2, 1 * MiB + 3,
                                           1 * MiB + 4, 1 * MiB + 5}));
}

TEST(Progress, StoreKeepsTerminalRecords) {
  Session s;
  auto rec = [](std::string id, std::string phase, uint64_t bytes, std::string err = "") {
    return Progress{0, id, "n", phase, bytes, 10, err, false};
  };
  ASSERT_TRUE(s.update(rec("a", "receiving", 5)));
  ASSERT_TRUE(s.update(rec("a", "complete", 10)));
  EXPECT_TRUE(s.update(rec("a", "failed", 10)));   // ignored, but not an error
  EXPECT_TRUE(s.update(rec("a", "complete", 9)));  // fewer bytes: ignored
  // The list is sorted by id, which puts "a" at index 0 and, later, "b" at index 1.
  EXPECT_EQ(s.list()[0].phase, "complete");
  EXPECT_EQ(s.list()[0].bytes, 10u);
  ASSERT_TRUE(s.update(rec("b", "failed", 1, "FILE_TRANSFER_TIMEOUT")));
  EXPECT_TRUE(s.update(rec("b", "failed", 2, "FILE_TRANSFER_INVALID")));  // other error: ignored
  // Same phase, same error and more bytes: even a finished record takes this one.
  EXPECT_TRUE(s.update(rec("b", "failed", 2, "FILE_TRANSFER_TIMEOUT")));
  EXPECT_EQ(s.list()[1].bytes, 2u);

  // Tested while only two places are taken, because a full store would answer with the same code.
  EXPECT_EQ(test_support::code_of(s.update(rec("", "sending", 1))), kErrStateInvalid);
  // "a" and "b" hold two places although both are finished; six more make eight, so the next new
  // id is refused.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.update(rec("x" + std::to_string(i), "sending", 1)));
  EXPECT_EQ(test_support::code_of(s.update(rec("ninth", "sending", 1))), kErrStateInvalid);
  EXPECT_TRUE(s.update(rec("a", "complete", 10)));  // a known id still updates
  // Seven records remain, which leaves room for the id refused before.
  s.remove("x0");
  EXPECT_TRUE(s.update(rec("ninth", "sending", 1)));
}

TEST(Progress, SafeTransferErrorOrder) {
  auto reduce = [](std::optional<Error> e) { return safe_transfer_error(e).text(); };
  // Builds an error that includes several codes in the order given, to show that this order does
  // not decide the result.
  auto join = [](std::initializer_list<std::string_view> codes) {
    std::vector<Error> m;
    for (std::string_view c : codes) m.push_back(Error(c));
    return Error::join(std::move(m));
  };
  // Joined codes are mostly listed against their precedence: a closed transport before a digest
  // mismatch still gives the mismatch. A pending cleanup keeps a second code only beside an
  // unconfirmed peer; joined with an existing target it gives way to that.
  struct Case {
    std::optional<Error> err;
    // The full text of the result, so a wrapped cause left in it would fail the comparison.
    std::string want;
  } cases[] = {
      {std::nullopt, std::string(kErrInvalid)},
      {join({kErrTransportClosed, kErrDigestMismatch}), std::string(kErrDigestMismatch)},
      {join({kErrPeerUnconfirmed, kErrCommitCleanupPending}),
       std::string(kErrCommitCleanupPending) + "\n" + std::string(kErrPeerUnconfirmed)},
      {Error::wrap(kErrTransportClosed, Error(kContextCanceled)), std::string(kErrCancelled)},
      {Error(kContextDeadlineExceeded), std::string(kErrTimeout)},
      {join({kErrPeerFailed, kErrCancelled}), std::string(kErrCancelled)},
      {Error::wrap("PLATFORM_FILE_IO_FAILED", Error(kErrTargetBusy)), std::string(kErrTargetBusy)},
      {Error("PLATFORM_FILE_NOT_FOUND"), std::string(kErrInvalid)},
      {Error(kErrInvitationInvalid), std::string(kErrInvalid)},
      {Error(kErrCommitCleanupPending), std::string(kErrCommitCleanupPending)},
      {join({kErrCommitCleanupPending, kErrTargetExists}), std::string(kErrTargetExists)},
      {Error(kErrCommitDurabilityFailed), std::string(kErrCommitDurabilityFailed)},
  };
  for (const auto& c : cases) {
    // The input error is printed with a failure, since the cases share this one line.
    EXPECT_EQ(reduce(c.err), c.want) << (c.err ? c.err->text() : "none");
  }
}

}  // namespace
}  // namespace cadrem::filetransfer
