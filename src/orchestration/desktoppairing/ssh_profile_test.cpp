// The hand-over's pieces on their own: how a terminal's end reads, and the SSH profile
// exchange over an in-memory channel pair with a registry that plays one connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/routes.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::desktoppairing {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

// Checks terminal_end_error with a table, and exchange_ssh_profile with the test playing the peer
// at the other end of a MemoryCarrier pair. ProfileSide bundles what one exchange needs: a manual
// clock, a registry that records the joiner's switch, and the entry to be claimed. Mostly the
// peer's message is queued beforehand, so the exchange finishes on the test's own thread; only the
// deadline case needs a second thread and a moving clock.
TEST(TerminalEndError, Table) {
  const Error eof(kErrEndOfStream);
  const Error other("TERMINAL_ACCESS_EXPIRED");
  // what a provider's session returns when the viewer closes: its end of input, joined with the
  // SSH server's close
  const Error viewer_closed =
      Error::join({Error(sshterminal::kErrEndOfInput), Error("TERMINAL_SERVER_CLOSE", "detail")});
  struct Case {
    Status run;
    bool ready;
    std::string want;  // "" for no error
  };
  // Readiness decides how an end is read. Before it, even a clean end is an error, and an end of
  // stream is wrapped; after it, both count as normal. Other errors pass unchanged either way, but
  // a joined error counts as an end if one of its parts is one.
  const Case cases[] = {
      {ok(), false, "TERMINAL_CLOSED_BEFORE_READY"},
      {fail(eof), false, "TERMINAL_CLOSED_BEFORE_READY: EOF"},
      {fail(other), false, "TERMINAL_ACCESS_EXPIRED"},
      {ok(), true, ""},
      {fail(eof), true, ""},
      {fail(other), true, "TERMINAL_ACCESS_EXPIRED"},
      {fail(viewer_closed), true, ""},
      {fail(Error(sshterminal::kErrEndOfInput)), false,
       "TERMINAL_CLOSED_BEFORE_READY: TERMINAL_END_OF_INPUT"},
  };
  for (const auto& c : cases) {
    Status r = terminal_end_error(c.run, c.ready);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
  // The wrapped end stays recognisable.
  EXPECT_TRUE(terminal_end_error(fail(eof), false).error().is(kErrEndOfStream));
}

// The registry as the SSH profile exchange sees it: one connection of a kind, and the joiner's
// switch.
class ProfileRegistry final : public desktopconnection::Registry {
 public:
  // Fills exactly one of the two kinds, because the provider's announcement depends on whether
  // `terminal` is set.
  explicit ProfileRegistry(bool terminal) {
    if (terminal) {
      snapshot.terminal.emplace();
    } else {
      snapshot.network.emplace();
    }
  }
  Result<desktopconnection::Snapshot> start(desktopconnection::StartRequest) override {
    return fail("UNUSED");
  }
  Result<desktopconnection::Snapshot> state(std::string_view) override { return snapshot; }
  Status stop(std::string_view) override { return ok(); }
  Result<desktopconnection::RunEnd> run(const Context&, std::string_view,
                                        std::shared_ptr<MessageChannel>,
                                        desktopconnection::RunHooks) override {
    return fail("UNUSED");
  }
  // Only records the choice and leaves the snapshot as it was, so a test can tell a switch from
  // the kind it began with.
  Status select_ssh_join(std::string_view, bool terminal) override {
    selected.push_back(terminal ? "terminal" : "network");
    return ok();
  }
  Status approve_saved_connection(std::string_view) override { return fail("UNUSED"); }

  desktopconnection::Snapshot snapshot;
  std::vector<std::string> selected;
};

// A pairing that shows its link, words and code and expires `lifetime` from now.
EntryStart shown(SteadyTime now, std::chrono::seconds lifetime) {
  EntryStart s;
  // Measured on the caller's manual clock; a lifetime of 0s makes the pairing expired from the
  // start.
  s.expires.steady = now + lifetime;
  // The three texts are filled in so that a test can see the claim clear them.
  s.view.link = "https://cadrem.invalid/ssh#pair.v1.x";
  s.view.words = "three list words";
  s.view.code = "1234";
  return s;
}

// `clock` has to stay the first member: members are initialised in declaration order, and `entry`
// reads clock.now().
struct ProfileSide {
  explicit ProfileSide(bool terminal, std::chrono::seconds lifetime = 300s)
      : registry(terminal), entry(Context(), Canceler(), shown(clock.now(), lifetime)) {}
  ManualClock clock;
  ProfileRegistry registry;
  Entry entry;
};

std::string text(const SecretBytes& m) {
  return std::string(reinterpret_cast<const char*>(m.view().data()), m.size());
}

TEST(SshProfile, ProviderAnnouncesAndWantsTheAcknowledgement) {
  // Each reply is tried against the exact acknowledgement: an older version and a single trailing
  // space both count as a mismatch.
  struct Case {
    bool terminal;
    std::string reply;  // "" for none: the channel closes
    std::string announced;
    std::string want;
  };
  const Case cases[] = {
      {true, "cadrem.ssh.profile-ack.v2", "cadrem.ssh.profile.v2:terminal", ""},
      {false, "cadrem.ssh.profile-ack.v2", "cadrem.ssh.profile.v2:service", ""},
      {false, "cadrem.ssh.profile-ack.v1", "cadrem.ssh.profile.v2:service",
       "SSH_PROFILE_VERSION_MISMATCH"},
      {true, "cadrem.ssh.profile-ack.v2 ", "cadrem.ssh.profile.v2:terminal",
       "SSH_PROFILE_VERSION_MISMATCH"},
      {true, "", "cadrem.ssh.profile.v2:terminal", "SSH_PROFILE_CLOSED"},
  };
  for (const auto& c : cases) {
    ProfileSide side(c.terminal);
    auto [mine, peer] = cadrem::testing::MemoryCarrier::pair();
    if (c.reply.empty()) {
      // Closes only the receiving direction, so the announcement still goes out and the exchange
      // fails while waiting for the reply.
      mine->incoming().close();
    } else {
      // The reply is queued before the announcement is made; the queue keeps it until the exchange
      // reads it.
      ASSERT_TRUE(peer->send(Context(), as_bytes(c.reply)));
    }
    Status r =
        exchange_ssh_profile(Context(), side.registry, "id", side.entry, *mine, true, side.clock);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.reply;
    {
      auto sent = peer->incoming().try_pop();
      ASSERT_TRUE(sent);
      EXPECT_EQ(text(*sent), c.announced);
    }
    // The claim depends on a good acknowledgement: a mismatch or a closed channel leaves the entry
    // unclaimed.
    EXPECT_EQ(side.entry.claimed(), c.want.empty());
    if (c.want.empty()) {
      const View view = side.entry.view();
      EXPECT_EQ(phase_text(view.phase), "confirming");
      // The joined string is empty only if link, words and code have all been cleared.
      EXPECT_EQ(view.link + view.words + view.code, "");
    }
  }
}

TEST(SshProfile, JoinerSwitchesToTheAnnouncedKind) {
  struct Case {
    std::string announced;
    std::string want;
    std::string selected;
  };
  const Case cases[] = {
      {"cadrem.ssh.profile.v2:service", "", "network"},
      {"cadrem.ssh.profile.v2:terminal", "", "terminal"},
      {"cadrem.ssh.profile.v2:shell", "SSH_PROFILE_VERSION_MISMATCH", ""},
      {"cadrem.ssh.profile.v1:terminal", "SSH_PROFILE_VERSION_MISMATCH", ""},
  };
  for (const auto& c : cases) {
    // A "terminal.v1:auto" joiner, whatever the provider turns out to share.
    ProfileSide side(true);
    auto [mine, peer] = cadrem::testing::MemoryCarrier::pair();
    ASSERT_TRUE(peer->send(Context(), as_bytes(c.announced)));
    Status r =
        exchange_ssh_profile(Context(), side.registry, "id", side.entry, *mine, false, side.clock);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.announced;
    // On a mismatch nothing may be selected: the kind is checked before the registry is touched.
    EXPECT_EQ(side.registry.selected.empty() ? "" : side.registry.selected.front(), c.selected);
    auto ack = peer->incoming().try_pop();
    // No acknowledgement follows a mismatch, so the provider cannot take the exchange as agreed.
    EXPECT_EQ(ack ? text(*ack) : "", c.want.empty() ? "cadrem.ssh.profile-ack.v2" : "");
  }
}

TEST(SshProfile, BoundsAndExpiry) {
  {
    // A peer that never answers: one 10 s deadline.
    ProfileSide side(true);
    auto [mine, peer] = cadrem::testing::MemoryCarrier::pair();
    Status r = ok();
    Event returned;
    TaskGroup g;
    // With no message queued the exchange blocks in its receive, so it runs on its own thread
    // while this one moves the clock.
    g.spawn([&] {
      r = exchange_ssh_profile(Context(), side.registry, "id", side.entry, *mine, false,
                               side.clock);
      returned.set();
    });
    // Time passes on the manual clock until the exchange gives up.
    int seconds = 0;
    // Each round gives the other thread 5 ms of real time, then moves the manual clock by one
    // second.
    while (!returned.wait_for(5ms) && seconds < 100) {
      side.clock.advance(1s);
      ++seconds;
    }
    g.join();
    // A lower bound, not an exact count: the deadline starts when the thread enters the exchange.
    // If two seconds have been added by then, it ends at 12.
    EXPECT_GE(seconds, 10);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
  }
  {
    // The exchange is over only after the pairing expired.
    ProfileSide side(true, 0s);
    auto [mine, peer] = cadrem::testing::MemoryCarrier::pair();
    ASSERT_TRUE(peer->send(Context(), as_bytes(kSshProfileTerminal)));
    // The announcement is valid and the exchange runs through; it is the claim at the end that
    // finds the pairing expired.
    EXPECT_EQ(code_of(exchange_ssh_profile(Context(), side.registry, "id", side.entry, *mine, false,
                                           side.clock)),
              "PAIRING_INVITATION_EXPIRED");
    EXPECT_FALSE(side.entry.claimed());
  }
}

}  // namespace
}  // namespace cadrem::desktoppairing
