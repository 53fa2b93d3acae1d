/*
 * Exercises the invitation courier over in-memory carriers and once over a real payload channel.
 * Most tests build an Ends, which puts a courier on each side of a carrier pair; they then either
 * send from one side and receive on the other, or inject handmade records straight into the
 * receiving side. The carriers record what was sent and how often they were closed, so the tests
 * check those effects as well as the returned codes. The tests of concurrent calls use a capacity
 * of one message to make a sender wait.
 */
#include "orchestration/invitationcourier/courier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "peer/payload/channel.h"
#include "peer/payload/mem_transport.h"

namespace cadrem::invitationcourier {
namespace {

using cadrem::testing::MemoryCarrier;
using cadrem::testing::MemoryCarrierOptions;
using test_support::code_of;
using namespace std::chrono_literals;

// Cycles through every allowed character, so the escaped ones (quote, backslash, < > &) are in
// every part.
std::string text_of_size(size_t n) {
  std::string s(n, '!');
  // 94 is the number of characters from 33 to 126, so index 93 gives '~' and index 94 starts again
  // at '!'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(33 + i % 94);
  return s;
}

// Builds a record by itself and without the courier's checks, so tests can write values the
// courier would not send, such as count 0 or another route. Its member order must match the
// sender's, because the round trip compares the records byte for byte.
std::string part(int64_t index, int64_t count, std::string_view data,
                 std::string_view route = "/tunnel", std::string_view type = kPartType) {
  json::Writer w;
  w.begin_object()
      .member("type", type)
      .member("route", route)
      .member("index", index)
      .member("count", count)
      .member("data", data)
      .end_object();
  return w.str();
}

// Both ends of an in-memory channel with the payload channel's limits, a courier on each.
struct Ends {
  explicit Ends(std::string_view route = "/tunnel",
                MemoryCarrier::Pair carriers = payload::testing::mem_channel_pair()) {
    a = carriers.first;
    b = carriers.second;
    auto x = Courier::create(a, route);
    auto y = Courier::create(b, route);
    // Only records a failure, as a constructor cannot use the ASSERT macros; the checks below then
    // avoid reading a failed result.
    EXPECT_TRUE(x && y);
    if (x) ca = std::move(*x);
    if (y) cb = std::move(*y);
  }
  std::shared_ptr<MemoryCarrier> a, b;
  std::unique_ptr<Courier> ca, cb;
};

// Says how a received text differs without printing 65,536 characters.
::testing::AssertionResult holds(const Result<SecretBytes>& r, std::string_view want) {
  if (!r) return ::testing::AssertionFailure() << r.error().text();
  if (r->chars() == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << r->size() << " characters, not the " << want.size() << " sent";
}

TEST(Courier, TakesOnlyTheFiveRoutes) {
  auto [a, b] = payload::testing::mem_channel_pair();
  for (std::string_view route : kRoutes) {
    auto c = Courier::create(a, route);
    ASSERT_TRUE(c) << route;
    EXPECT_EQ((*c)->route(), route);
  }
  // Near misses: no feature, no slash, other case, a trailing space or slash, and an unknown
  // feature. They show that the route is compared whole and exactly.
  for (std::string_view route : {"", "/", "ssh", "/SSH", "/ssh ", "/network", "/sessions/"}) {
    EXPECT_EQ(code_of(Courier::create(a, route)), kErrConfigurationInvalid) << route;
  }
  EXPECT_EQ(code_of(Courier::create(nullptr, "/ssh")), kErrConfigurationInvalid);
}

TEST(Courier, RoundTripsAtTheSizeEdges) {
  struct Case {
    size_t chars;
    size_t parts;
  };
  // The edges of the rounding: one character, a full part, one character more, and the longest
  // text, whose ninth part holds 65,536 - 64,000 = 1,536 characters.
  for (Case c : {Case{1, 1}, Case{8000, 1}, Case{8001, 2}, Case{65536, 9}}) {
    SCOPED_TRACE(c.chars);
    Ends e("/sessions");
    const std::string t = text_of_size(c.chars);
    ASSERT_TRUE(e.ca->send(Context(), t));
    auto sent = e.a->sent();
    ASSERT_EQ(sent.size(), c.parts);
    for (size_t i = 0; i < sent.size(); ++i) {
      // All parts but the last are full; the last takes what remains, for instance 8,001 - 8,000 =
      // 1.
      const size_t n = i + 1 < c.parts ? kPartChars : c.chars - i * kPartChars;
      const std::string want = part(static_cast<int64_t>(i), static_cast<int64_t>(c.parts),
                                    std::string_view(t).substr(i * kPartChars, n), "/sessions");
      EXPECT_TRUE(as_chars(sent[i]) == want) << "part " << i;
    }
    EXPECT_TRUE(holds(e.cb->receive(Context()), t));
  }
  Ends e;
  ASSERT_TRUE(e.ca->send(Context(), "!"));
  // Spelled out by hand, so a change to the wire format shows even if the helper above changes
  // along with the courier.
  EXPECT_EQ(as_chars(e.a->sent().at(0)),
            R"({"type":"cadrem.invitation-part.v1","route":"/tunnel","index":0,"count":1,)"
            R"("data":"!"})");
}

TEST(Courier, SendRefusesBadTextsAndSendsNothing) {
  Ends e;
  // Each text breaks one rule: empty, one character too long, a space (32), a tab, DEL (127), a
  // NUL, and bytes above 126. The NUL is appended as a counted string because a literal converted
  // to std::string would end at it.
  const std::vector<std::string> bad = {
      "",
      text_of_size(65537),
      "two words",
      "tab\there",
      "del\x7f",
      "nul" + std::string(1, '\0'),
      "caf\xc3\xa9",
      // Fits the length, but its escaped records outgrow what the receiver takes.
      std::string(8000, '<'),
  };
  for (const std::string& t : bad) {
    EXPECT_EQ(code_of(e.ca->send(Context(), t)), kErrSendInvalid) << t.substr(0, 16);
  }
  // All the refusals came before the channel was touched: nothing sent and nothing closed.
  EXPECT_TRUE(e.a->sent().empty());
  EXPECT_EQ(e.a->closes(), 0);
  // A refused text does not use up the send.
  ASSERT_TRUE(e.ca->send(Context(), "ok"));
  EXPECT_TRUE(holds(e.cb->receive(Context()), "ok"));
}

TEST(Courier, SendsOnceAlsoAfterAFailedSend) {
  Ends done;
  ASSERT_TRUE(done.ca->send(Context(), "first"));
  EXPECT_EQ(code_of(done.ca->send(Context(), "second")), kErrSendInvalid);
  EXPECT_EQ(done.a->sent().size(), 1u);

  // The first of three parts fails: the channel is closed, the rest never sent.
  Ends failed;
  // Makes the carrier's next send fail. The carrier still records that message, so one sent entry
  // below means that parts two and three were never tried.
  failed.a->fail_next("CARRIER_BROKE");
  EXPECT_EQ(code_of(failed.ca->send(Context(), text_of_size(20000))), "CARRIER_BROKE");
  EXPECT_EQ(failed.a->sent().size(), 1u);
  EXPECT_EQ(failed.a->closes(), 1);
  // The failed send counts as the one send, so this is refused by the courier and does not reach
  // the closed channel.
  EXPECT_EQ(code_of(failed.ca->send(Context(), "again")), kErrSendInvalid);
  EXPECT_EQ(failed.a->sent().size(), 1u);
}

TEST(Courier, ReceiveRefusesHostilePartsAndClosesTheChannel) {
  const std::string x = part(0, 1, "x");
  // Makes a variant of the valid record by replacing one piece of it, so that a case differs from
  // an accepted message in that piece alone. The piece must occur in the record, or find returns
  // npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = x;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::vector<std::string> nine_too_long;
  for (int i = 0; i < 8; ++i) nine_too_long.push_back(part(i, 9, std::string(kPartChars, 'x')));
  // The last part has 65,536 - 64,000 + 1 = 1,537 characters. Every part is valid by itself, and
  // only the running total of 65,537 breaks a rule.
  nine_too_long.push_back(part(8, 9, std::string(65536 - 8 * kPartChars + 1, 'x')));
  struct Case {
    std::string name;
    std::vector<std::string> messages;
  };
  // Cases with several messages need the earlier ones to be accepted first, since the broken rule
  // concerns the sequence. The message of 12,001 bytes is a valid record padded with spaces, so
  // size is the only thing wrong with it.
  const std::vector<Case> cases = {
      {"extra member", {with(R"("data":"x")", R"("data":"x","extra":1)")}},
      {"missing member", {with(R"(,"data":"x")", "")}},
      {"duplicate member", {with(R"("data":"x")", R"("data":"x","data":"y")")}},
      {"null member", {with(R"("data":"x")", R"("data":null)")}},
      {"first index 1", {part(1, 2, "x")}},
      {"index as text", {with(R"("index":0)", R"("index":"0")")}},
      {"index as fraction", {with(R"("index":0)", R"("index":0.0)")}},
      {"repeated part", {part(0, 2, "x"), part(0, 2, "x")}},
      {"skipped part", {part(0, 3, "x"), part(2, 3, "x")}},
      {"count 0", {part(0, 0, "x")}},
      {"count 10", {part(0, 10, "x")}},
      {"count changes", {part(0, 2, "x"), part(1, 3, "x")}},
      {"other route", {part(0, 1, "x", "/screen")}},
      {"other type", {part(0, 1, "x", "/tunnel", "cadrem.invitation-part.v2")}},
      {"empty data", {part(0, 1, "")}},
      {"space in data", {part(0, 1, "a b")}},
      {"escaped control in data", {with(R"("data":"x")", R"("data":"x\u0001")")}},
      {"non-ASCII data", {with(R"("data":"x")", R"("data":"x\u00e9")")}},
      {"data over 8,000", {part(0, 1, std::string(kPartChars + 1, 'x'))}},
      {"text over 65,536", nine_too_long},
      {"message over 12,000 bytes", {x + std::string(kMaxMessageBytes + 1 - x.size(), ' ')}},
      {"second value", {x + "{}"}},
      {"not an object", {R"(["x"])"}},
      {"not JSON", {"invitation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New ends for each case, because a receive can be used once and a refusal closes the channel.
    Ends e;
    for (const std::string& m : c.messages) ASSERT_TRUE(e.b->inject(as_bytes(m)));
    auto r = e.cb->receive(Context());
    // The size is printed only if the receive succeeded by mistake; the received text itself stays
    // out of the output.
    EXPECT_EQ(code_of(r), kErrEnvelopeInvalid) << (r ? r->size() : 0);
    EXPECT_EQ(e.b->closes(), 1);
  }
}

TEST(Courier, ReceiveTakesPartsAtTheirBounds) {
  Ends e;
  // Escapes decode before the character check; white space may follow the record up to the
  // message bound.
  std::string first = part(0, 2, "x");
  // Replaces the 10 characters of the data member with two escapes that decode to "A/", which
  // together with "z" from the second part gives "A/z".
  first.replace(first.find(R"("data":"x")"), 10, R"("data":"\u0041\/")");
  const std::string second = part(1, 2, "z");
  ASSERT_TRUE(e.b->inject(as_bytes(first)));
  // Pads the record to exactly 12,000 bytes, the largest message accepted.
  ASSERT_TRUE(e.b->inject(as_bytes(second + std::string(kMaxMessageBytes - second.size(), ' '))));
  EXPECT_TRUE(holds(e.cb->receive(Context()), "A/z"));
  EXPECT_EQ(e.b->closes(), 0);
}

TEST(Courier, ReceivesOnce) {
  Ends done;
  ASSERT_TRUE(done.ca->send(Context(), "answer"));
  ASSERT_TRUE(holds(done.cb->receive(Context()), "answer"));
  EXPECT_EQ(code_of(done.cb->receive(Context())), kErrAlreadyReceived);

  Ends refused;
  // Index 1 arrives where 0 is due, so the receive fails; the next call shows that a failed
  // receive is used up too.
  ASSERT_TRUE(refused.b->inject(as_bytes(part(1, 2, "x"))));
  EXPECT_EQ(code_of(refused.cb->receive(Context())), kErrEnvelopeInvalid);
  EXPECT_EQ(code_of(refused.cb->receive(Context())), kErrAlreadyReceived);
}

TEST(Courier, ReceiveEndsWithEofOrTheContext) {
  // The channel ends after one part of two: EOF, and the courier leaves the channel alone.
  Ends ended;
  ASSERT_TRUE(ended.b->inject(as_bytes(part(0, 2, "x"))));
  // Closes the incoming queue directly and not through the carrier, so the close count below
  // reflects only what the courier does.
  ended.b->in().close();
  EXPECT_EQ(code_of(ended.cb->receive(Context())), kErrEof);
  EXPECT_EQ(ended.b->closes(), 0);

  // The context ends first: its error, and the channel closed.
  Ends cancelled;
  auto [ctx, cancel] = Context::with_cancel(Context());
  // Cancelled before the receive starts, and the queue is empty, so the wait can end only through
  // the context.
  cancel();
  auto r = cancelled.cb->receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kContextCanceled);
  EXPECT_EQ(cancelled.b->closes(), 1);
}

// One message in flight per direction: each send waits for the other side's receive, so a courier
// that serialised its send with its receive would stall both ends until the deadline.
TEST(Courier, SendAndReceiveRunAtOnce) {
  MemoryCarrierOptions o;
  o.capacity = 1;
  Ends e("/remote", MemoryCarrier::pair(o));
  // The time limit turns a stall into a failed test instead of a hang.
  auto [ctx, cancel] = Context::with_timeout(Context(), 10s, real_steady_clock());
  CancelOnExit stop(cancel);
  // Nine parts go one way and four the other, so with room for one message both senders depend on
  // the receivers running beside them.
  const std::string invitation = text_of_size(65536);
  const std::string answer = text_of_size(30000);
  // Placeholders with an error in them: a task that never stored its result would fail the checks
  // below.
  Status sent_a = fail("UNSET"), sent_b = fail("UNSET");
  Result<SecretBytes> got_a = fail("UNSET"), got_b = fail("UNSET");
  {
    TaskGroup tasks;
    tasks.spawn([&] { sent_a = e.ca->send(ctx, invitation); });
    tasks.spawn([&] { got_a = e.ca->receive(ctx); });
    tasks.spawn([&] { sent_b = e.cb->send(ctx, answer); });
    tasks.spawn([&] { got_b = e.cb->receive(ctx); });
    // The results are plain locals written by the tasks, so they may be read only after the join.
    tasks.join();
  }
  EXPECT_EQ(code_of(sent_a), "ok");
  EXPECT_EQ(code_of(sent_b), "ok");
  EXPECT_TRUE(holds(got_b, invitation));
  EXPECT_TRUE(holds(got_a, answer));
}

TEST(Courier, CloseEndsPendingCallsOnOtherTasks) {
  MemoryCarrierOptions o;
  o.capacity = 1;
  // Both calls run on the same courier, and the other side neither sends nor reads, so nothing but
  // the close can end them.
  Ends e("/ssh", MemoryCarrier::pair(o));
  Status sent = fail("UNSET");
  Result<SecretBytes> got = fail("UNSET");
  {
    TaskGroup tasks;
    // Nobody reads the other end, so the second part waits for room.
    tasks.spawn([&] { sent = e.ca->send(Context(), text_of_size(8001)); });
    tasks.spawn([&] { got = e.ca->receive(Context()); });
    EXPECT_TRUE(e.ca->close());
    tasks.join();
  }
  // The codes differ by direction: send passes on the carrier's own error, while receive reports a
  // closed queue as EOF.
  EXPECT_EQ(code_of(sent), "MEMORY_CARRIER_CLOSED");
  EXPECT_EQ(code_of(got), kErrEof);
}

TEST(Courier, RoundTripsOverThePayloadChannel) {
  auto [ta, tb] = payload::testing::mem_transport_pair();
  SecretBytes secret(32);
  // A fixed secret with differing bytes, 1, 8, 15 and so on up to 218. Both ends must open with
  // the same one.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  auto [ctx, cancel] = Context::with_timeout(Context(), 20s, real_steady_clock());
  CancelOnExit stop(cancel);
  Result<std::shared_ptr<payload::Channel>> a = fail("UNSET"), b = fail("UNSET");
  {
    TaskGroup tasks;
    // The joiner opens on a task of its own while the initiator opens on this one, so each side
    // can wait for the other. The join comes before b is read.
    tasks.spawn([&] {
      b = payload::Channel::open(ctx, tb, secret.view(), payload::kRoleJoiner, system_entropy(),
                                 real_steady_clock());
    });
    a = payload::Channel::open(ctx, ta, secret.view(), payload::kRoleInitiator, system_entropy(),
                               real_steady_clock());
    tasks.join();
  }
  ASSERT_TRUE(a && b);
  auto ca = Courier::create(*a, "/screen");
  auto cb = Courier::create(*b, "/screen");
  ASSERT_TRUE(ca && cb);
  const std::string invitation = text_of_size(65536);
  ASSERT_TRUE((*ca)->send(ctx, invitation));
  EXPECT_TRUE(holds((*cb)->receive(ctx), invitation));
  // The answer goes back over the same two couriers, as the first text used up only one direction
  // of each.
  ASSERT_TRUE((*cb)->send(ctx, "answer"));
  EXPECT_TRUE(holds((*ca)->receive(ctx), "answer"));
  EXPECT_TRUE((*ca)->close());
  EXPECT_TRUE((*cb)->close());
}

}  // namespace
}  // namespace cadrem::invitationcourier
