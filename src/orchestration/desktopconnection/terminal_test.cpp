// Terminal connections end to end: two managers, a payload channel between two real peers on
// loopback, and the real shell back-end of the ordinary user the terminal fixture made.
#include "orchestration/desktopconnection/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/testing.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "screen/screenvideo/testing/payload_peers.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::CountingEntropy;

// One end of a connection: a manager of its own, with helpers that poll it instead of waiting for
// notifications.
struct Side {
  Side()
      : manager(Manager::new_with_custody(Context(), nullptr,
                                          Environment{real_steady_clock(), entropy, system_clock(), nullptr})) {}
  // An id the manager cannot report on reads as kFailed, so polling for another phase runs to its
  // limit instead of dereferencing an empty result.
  Phase phase(const std::string& id) {
    auto s = manager->state(id);
    return s ? s->phase : Phase::kFailed;
  }
  bool reaches(const std::string& id, Phase p, std::chrono::nanoseconds limit = 30s) {
    // Nobody sets this event, so waiting on it is a plain 10 ms pause.
    Event never;
    for (auto waited = 0ns; waited < limit; waited += 10ms) {
      if (phase(id) == p) return true;
      (void)never.wait_for(10ms);
    }
    // One last look, for a phase reached during the final pause.
    return phase(id) == p;
  }
  std::string start(std::string_view action, std::string_view endpoint) {
    auto s = manager->start("ssh", action, endpoint);
    EXPECT_TRUE(s) << code_of(s);
    return s ? s->id : "";
  }
  // Reads from `cursor` on until the text holds `want` (bounded); all that was read.
  std::string read_until(const std::string& id, uint64_t& cursor, const std::string& want) {
    std::string text;
    Event pause;
    // At most 1500 rounds, which is about 15 seconds of pauses if no output arrives.
    for (int i = 0; i < 1500 && text.find(want) == std::string::npos; ++i) {
      auto out = manager->read_terminal(id, cursor);
      // The error text is added to what was read, so it shows up in the failure message of the
      // caller's check.
      if (!out) return text + "<" + out.error().text() + ">";
      text.append(reinterpret_cast<const char*>(out->data.data()), out->data.size());
      // Handing this cursor back on the next read acknowledges the bytes, which frees room in the
      // joiner's buffer.
      cursor = out->next;
      if (out->data.empty()) (void)pause.wait_for(10ms);
    }
    return text;
  }

  // Declared before the manager because members are built in this order, and the manager's
  // constructor call uses it.
  CountingEntropy entropy;
  std::shared_ptr<Manager> manager;
};

class TerminalConnection : public ::testing::Test {
 protected:
  void connect() { ASSERT_NO_FATAL_FAILURE(peers_.connect(Context())); }
  // Starts run_terminal on its own thread, as the call blocks for the whole session. The side is
  // captured by reference and the event by pointer, so both must outlive the future.
  std::future<Status> run(Side& s, const std::string& id, std::shared_ptr<MessageChannel> ch,
                          Event* ready = nullptr) {
    return std::async(std::launch::async, [&s, id, ch, ready] {
      return s.manager->run_terminal(Context(), id, ch, [ready] {
        if (ready) ready->set();
      });
    });
  }
  screenvideo::testing::PayloadPeers peers_;
};

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// Takes one session through its whole life: approval on both sides, refused and accepted input,
// output read on each side, and a stop from the joiner.
TEST_F(TerminalConnection, TheJoinerTypesAndBothSidesReadTheShell) {
  CADREM_AS_ORDINARY_USER();
  ASSERT_NO_FATAL_FAILURE(connect());
  Side provider, joiner;
  const std::string p = provider.start("provide", "terminal.v1:sh");
  const std::string j = joiner.start("join", "terminal.v1:auto");
  Event p_ready, j_ready;
  // The futures are declared after the sides and events. If an assertion leaves the test early,
  // their destructors wait for the runs before those objects go away.
  auto prun = run(provider, p, peers_.provider, &p_ready);
  auto jrun = run(joiner, j, peers_.viewer, &j_ready);

  // The provider approves first; only then is the joiner expected to reach its own approval.
  ASSERT_TRUE(provider.reaches(p, Phase::kApproval));
  ASSERT_TRUE(provider.manager->input(p, "approve", ""));
  ASSERT_TRUE(joiner.reaches(j, Phase::kApproval));
  // Typing is refused while approval is pending, even on the joiner's side.
  EXPECT_EQ(code_of(joiner.manager->input(j, "terminal-data", b64("x"))), kErrTerminalNotActive);
  ASSERT_TRUE(joiner.manager->input(j, "approve", ""));
  ASSERT_TRUE(p_ready.wait_for(30s));
  ASSERT_TRUE(j_ready.wait_for(30s));
  ASSERT_TRUE(joiner.reaches(j, Phase::kActive));
  // The record is already claimed, so a second run is refused before it touches the channel, and
  // the session in progress carries on.
  EXPECT_EQ(code_of(provider.manager->run_terminal(Context(), p, peers_.provider, nullptr)),
            kErrTerminalSessionInvalid);
  // The lease counts down from the granted time.
  auto js = joiner.manager->state(j);
  ASSERT_TRUE(js && js->terminal);
  // The upper bound is the full 3600 seconds; the lower one leaves ten minutes for a slow machine.
  EXPECT_GT(js->terminal->remaining_seconds, 3000);
  EXPECT_LE(js->terminal->remaining_seconds, 3600);

  // The page's terminal input, with its own checks.
  const std::string big(4097, 'a');
  // Both managers count their identifiers from the same start: the side says which one.
  const struct {
    Side* side;
    std::string kind, value, code;
  } refused[] = {
      {&joiner, "terminal-data", "", std::string(kErrTerminalInputInvalid)},
      {&joiner, "terminal-data", "aGk", std::string(kErrTerminalInputInvalid)},   // unpadded
      {&joiner, "terminal-data", "aGl=", std::string(kErrTerminalInputInvalid)},  // padding bits
      {&joiner, "terminal-data", b64(big), std::string(kErrTerminalInputInvalid)},
      {&joiner, "terminal-data", std::string(8193, 'A'), std::string(kErrTerminalInputTooLarge)},
      {&joiner, "terminal-size", R"({"Columns":80,"Rows":0})",
       std::string(kErrTerminalSizeInvalid)},
      {&joiner, "terminal-size", R"({"Columns":1001,"Rows":10})",
       std::string(kErrTerminalSizeInvalid)},
      {&joiner, "terminal-size", R"({"Columns":80})", std::string(kErrTerminalSizeInvalid)},
      {&joiner, "terminal-size", "[80,24]", std::string(kErrTerminalSizeInvalid)},
      {&provider, "terminal-data", b64("x"), std::string(kErrTerminalNotActive)},
  };
  // The 4097-byte chunk encodes to 5464 characters, under the 8192 limit, so it fails as invalid;
  // the 8193 characters fail as too large before any decoding.
  for (const auto& c : refused)
    EXPECT_EQ(code_of(c.side->manager->input(j, c.kind, c.value)), c.code)
        << c.kind << " " << c.value.substr(0, 40);
  // Both sides at the largest accepted value, with an extra member that must be ignored.
  EXPECT_TRUE(joiner.manager->input(j, "terminal-size", R"({"Columns":1000,"Rows":1000,"x":1})"));
  // 4096 bytes in one chunk: 64 lines the shell ignores (a terminal line holds at most 4095).
  std::string lines;
  while (lines.size() < 4096) lines += ":" + std::string(62, ' ') + "\n";
  // Exactly the largest chunk allowed, the counterpart of the refused one with 4097 bytes.
  EXPECT_TRUE(joiner.manager->input(j, "terminal-data", b64(lines)));

  // The quotes keep the terminal's echo of the typed line from matching: the echo shows h''i, and
  // only the command's output contains hi followed by a line end.
  ASSERT_TRUE(joiner.manager->input(j, "terminal-data", b64("echo h''i\n")));
  uint64_t jc = 0, pc = 0;
  const std::string seen = joiner.read_until(j, jc, "hi\r\n");
  EXPECT_NE(seen.find("hi\r\n"), std::string::npos) << seen;
  // jc is the furthest position handed out so far, so one byte beyond it was never delivered and
  // is no valid cursor.
  EXPECT_EQ(code_of(joiner.manager->read_terminal(j, jc + 1)), kErrTerminalCursorInvalid);
  // The provider reads its own observed copy, with its own cursor starting from 0.
  const std::string copy = provider.read_until(p, pc, "hi\r\n");
  EXPECT_NE(copy.find("hi\r\n"), std::string::npos) << copy;

  ASSERT_TRUE(joiner.manager->stop(j));
  ASSERT_EQ(jrun.wait_for(30s), std::future_status::ready);
  (void)jrun.get();  // how the viewer ends after a stop is the session's
  ASSERT_EQ(prun.wait_for(30s), std::future_status::ready);
  // Manager::run_terminal returns the session's raw result, so even this orderly end is an error
  // here; terminal_end is applied only on the pairing path.
  EXPECT_FALSE(prun.get());
  ASSERT_TRUE(provider.manager->stop(p));
  // A stopped connection cannot be run again.
  EXPECT_EQ(code_of(provider.manager->run_terminal(Context(), p, peers_.provider, nullptr)),
            kErrTerminalSessionInvalid);
}

// The provider denies before anyone has approved, and both runs must end with the consent error,
// including the joiner's, which was never asked to decide here.
TEST_F(TerminalConnection, ADenialDuringApprovalEndsBothSides) {
  CADREM_AS_ORDINARY_USER();
  ASSERT_NO_FATAL_FAILURE(connect());
  Side provider, joiner;
  const std::string p = provider.start("provide", "terminal.v1:bash");
  const std::string j = joiner.start("join", "terminal.v1:auto");
  auto prun = run(provider, p, peers_.provider);
  auto jrun = run(joiner, j, peers_.viewer);
  ASSERT_TRUE(provider.reaches(p, Phase::kApproval));
  ASSERT_TRUE(provider.manager->input(p, "deny", ""));
  // The denial changes the phase before input() returns, which is why the repeat below is refused.
  EXPECT_EQ(provider.phase(p), Phase::kConnecting);
  EXPECT_EQ(code_of(provider.manager->input(p, "deny", "")), kErrInputState);
  ASSERT_EQ(prun.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(jrun.wait_for(30s), std::future_status::ready);
  const Status pr = prun.get(), jr = jrun.get();
  // Both must have failed before error() is read below.
  ASSERT_FALSE(pr);
  ASSERT_FALSE(jr);
  EXPECT_TRUE(pr.error().is(sshterminal::kErrConsent)) << pr.error().text();
  EXPECT_TRUE(jr.error().is(sshterminal::kErrConsent)) << jr.error().text();
}

}  // namespace
}  // namespace cadrem::desktopconnection
