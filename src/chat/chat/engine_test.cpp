/*
 * Runs real chat engines against each other in one process, then checks invitation parsing and
 * retry delays as plain functions. Engine tests open devices under a temporary home, join them
 * through one shared loopback dial, and read the outcome from the engine or straight from a
 * device's store. A second device learns of a conversation by joining an invitation, so pairing
 * comes before sends, receipts or removals between the two. The engines work in background tasks,
 * so expected changes are polled with `eventually`, while fixed sleeps give unwanted changes time
 * to show up.
 */
#include "chat/chat/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "chat/chat/invitation.h"
#include "chat/chat/testing/engines.h"
#include "core/random.h"
#include "pairing/shortpairing/words.h"
#include "peer/nativepairing/origins.h"

namespace cadrem::chat {
namespace {

using testing::Device;
using testing::eventually;
namespace fs = std::filesystem;

// Devices are locals of the test bodies and are destroyed before these fixture members, so the
// home directory and the dial hook outlive the engines that use them.
class ChatEngines : public ::testing::Test {
 protected:
  // The name is also the directory under the temporary home, so two devices in one test need
  // different names. Options are taken by value; changing them afterwards does not affect a device
  // already made.
  Device make(const std::string& name, EngineOptions o = testing::fast_options()) {
    return Device::make(home_.path(name), name, hook_.dial(), o);
  }
  // Runs an invitation from `a` and a join by link from `b`; returns the conversation.
  std::string invite_and_join(Device& a, Device& b, std::string expiry = "permanent") {
    // An empty conversation id makes the engine create a conversation, whose id comes back in the
    // view. The helper returns a string, so it cannot use the ASSERT macros, which return void; it
    // records failures with EXPECT and returns an empty id for callers to test.
    auto view = a.engine->invite_with_expiry("", "group", "  ", "24h");
    EXPECT_TRUE(view) << (view ? "" : view.error().text());
    if (!view) return {};
    auto joined = b.engine->join_with_expiry(view->link, expiry);
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().text());
    if (!joined) return {};
    // Each side moves to "connected" on its own, so both are awaited before the conversation is
    // handed to the test.
    EXPECT_TRUE(eventually([&] { return b.engine->invitation(joined->id)->phase == "connected"; }))
        << b.engine->invitation(joined->id)->phase << " "
        << b.engine->invitation(joined->id)->error;
    EXPECT_TRUE(eventually([&] { return a.engine->invitation(view->id)->phase == "connected"; }));
    return view->conversation;
  }
  platform::testing::TempHome home_;
  testing::LoopbackDial hook_;
};

TEST_F(ChatEngines, AnEngineWithNoConversations) {
  Device a = make("a");
  auto s = a.engine->snapshot();
  ASSERT_TRUE(s);
  json::Writer w;
  write_json(w, *s);
  // The exact tail pins the idle forms: an empty array rather than null, an empty error text, and
  // a LAN object with just its listener.
  EXPECT_TRUE(w.str().ends_with(R"("conversations":[],"error":"","lan":{"listener":"disabled"}})"))
      << w.str();
  // With no other member to reach, the scheduler must not dial at all; the pause gives it time to
  // do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hook_.calls(), 0);

  Store& store = *a.store;
  // A null LAN with an error is told apart from a null LAN without one: "unavailable" instead of
  // "disabled". The socket error's own code is replaced by the chat code in the status.
  auto unavailable = Engine::create(Context::background(), store, hook_.dial(), nullptr,
                                    Error("SOCKET_FAILED", "bind"), testing::fast_options());
  LanStatus lan = unavailable->snapshot()->lan;
  EXPECT_EQ(lan.listener, "unavailable");
  EXPECT_EQ(lan.listener_error, "CHAT_LAN_UNAVAILABLE");
  unavailable->close();
}

// The steps build on each other: the join supplies the conversation, the message needs the peer
// link, and leaving comes last because it ends b's membership.
TEST_F(ChatEngines, AnInvitationByLinkSyncsMessagesReceiptsAndNicknames) {
  Device a = make("a");
  Device b = make("b");
  auto view = a.engine->invite_with_expiry("", "group", " \t", "24h");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->phase, "waiting");
  const std::string prefix = std::string(nativepairing::kWebOrigin) + "/sessions#chat.v1.";
  ASSERT_TRUE(view->link.starts_with(prefix)) << view->link;
  // The secret is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters, without
  // padding.
  EXPECT_EQ(view->link.size(), prefix.size() + 43);
  ASSERT_TRUE(view->qr);
  EXPECT_EQ(view->qr->size(), 1u);
  // Two spaces mean three words.
  EXPECT_EQ(std::count(view->words.begin(), view->words.end(), ' '), 2);
  auto policy = a.store->connection_policy(view->conversation);
  ASSERT_TRUE(policy);
  // The lifetime is measured from the policy's own save time: 24 hours is 86400 seconds, with one
  // second of slack.
  EXPECT_NEAR(static_cast<double>(policy->expires_at - policy->saved_at), 86400, 1);
  auto first = a.engine->latest(view->conversation);
  ASSERT_TRUE(first);
  // The blank name given above is replaced by a default, and the creator is the sole member until
  // someone joins.
  EXPECT_EQ(first->name, "Cadrem");
  EXPECT_EQ(first->members.size(), 1u);

  // The joiner picks its own connection expiry. It is stored at b as 3600 seconds and does not
  // take over the inviter's 24 hours.
  auto joined = b.engine->join_with_expiry(view->link, "1h");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->phase, "connecting");
  ASSERT_TRUE(eventually([&] { return b.engine->invitation(joined->id)->phase == "connected"; }));
  ASSERT_TRUE(eventually([&] { return a.engine->invitation(view->id)->phase == "connected"; }));
  auto done = a.engine->invitation(view->id);
  // Once connected, the view drops the link, words and QR code, so a used invitation is no longer
  // on display.
  EXPECT_TRUE(done->link.empty());
  EXPECT_TRUE(done->words.empty());
  EXPECT_FALSE(done->qr);
  const std::string conv = view->conversation;
  EXPECT_EQ(b.engine->invitation(joined->id)->conversation, conv);
  auto theirs = b.engine->latest(conv);
  ASSERT_TRUE(theirs);
  // Adding the joiner brought the manifest to epoch 2; removing b further down makes it 3.
  EXPECT_EQ(theirs->epoch, 2);
  EXPECT_TRUE(theirs->find(b.id()));
  auto bp = b.store->connection_policy(conv);
  EXPECT_NEAR(static_cast<double>(bp->expires_at - bp->saved_at), 3600, 1);
  EXPECT_FALSE(b.store->flags(conv).paused);

  // A message goes out on the next pass, and its receipt comes back.
  auto sent = a.engine->send(conv, "hello over the loopback");
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(eventually([&] {
    auto page = a.store->messages(conv, 0);
    return page && page->views.size() == 1 && page->views[0].delivered == 1;
  }));
  // The receipt seen at a means b already holds the message, so b's store is read without polling.
  auto at_b = b.store->messages(conv, 0);
  ASSERT_EQ(at_b->views.size(), 1u);
  EXPECT_EQ(at_b->views[0].message.body, "hello over the loopback");
  auto snap = a.engine->snapshot();
  ASSERT_EQ(snap->conversations.size(), 1u);
  // The online list counts the local member too and puts it first, hence two entries with a's id
  // at the front.
  EXPECT_EQ(snap->conversations[0].online.size(), 2u);
  EXPECT_EQ(snap->conversations[0].online[0], a.id());
  EXPECT_EQ(b.engine->snapshot()->conversations[0].unread, 1);

  // A nickname reaches the other member's view.
  ASSERT_TRUE(b.engine->set_nickname("  Bee "));
  ASSERT_TRUE(eventually([&] {
    auto s = a.engine->snapshot();
    // `find` gives a pointer into the snapshot's manifest, so it is used while `s` is still alive,
    // and it may be null.
    const Member* m = s ? s->conversations[0].manifest.find(b.id()) : nullptr;
    return m && m->name == "Bee";
  }));
  EXPECT_EQ(b.engine->snapshot()->self.name, "Bee");
  // The engine trimmed "  Bee " to "Bee", so setting "Bee" again changes nothing and must not
  // raise the profile revision.
  const int64_t rev = b.store->profile(b.id())->revision;
  ASSERT_TRUE(b.engine->set_nickname("Bee"));
  EXPECT_EQ(b.store->profile(b.id())->revision, rev);

  // Leaving: the member tells the owner, who removes it. (Whether the new record still reaches
  // the member depends on whether the owner's run to it ends before its next pass.)
  ASSERT_TRUE(b.engine->leave(conv));
  ASSERT_TRUE(eventually([&] { return a.engine->latest(conv)->epoch == 3; }));
  EXPECT_FALSE(a.engine->latest(conv)->find(b.id()));
  auto left = b.engine->snapshot();
  // Leaving keeps the conversation in b's list, marked left and archived, and closes it for
  // sending.
  EXPECT_TRUE(left->conversations[0].left);
  EXPECT_TRUE(left->conversations[0].archived);
  EXPECT_TRUE(b.engine->send(conv, "still here?").error().is("CHAT_ACCESS_DENIED"));
}

// The page floods a conversation with messages near the body limit while it reads the list
// and the history beside the sends. The sender's log is cut back after the burst; the receiver
// stores no more of the sender's messages than its quota for the period.
TEST_F(ChatEngines, AFloodLeavesASmallLogAndTheReceiverWithinItsQuota) {
  EngineOptions options = testing::fast_options();
  Device a = make("a", options);
  // Set after a was made, so the quota binds b alone. The 200 bodies come to 780,000 bytes, far
  // below 1 << 30, so the count of 40 is what stops them, and an hour keeps the period from
  // turning during the test.
  options.receive_quota = QuotaLimits{40, int64_t{1} << 30, std::chrono::hours(1)};
  Device b = make("b", options);
  const std::string conv = invite_and_join(a, b);
  ASSERT_FALSE(conv.empty());
  std::atomic<bool> done{false};
  std::thread page([&] {
    while (!done) {
      EXPECT_TRUE(a.engine->snapshot());
      EXPECT_TRUE(a.engine->messages(conv, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string body(3900, 'f');
  constexpr int kFlood = 200;  // some 4 MiB of log left behind before the fix
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(a.engine->send(conv, body));
  done = true;
  page.join();
  // A failed read gives -1, which cannot pass for 40. The read asks for up to 100 records, so an
  // overshoot would show.
  auto held_by_b = [&] {
    auto recs = b.store->records(conv, 0, 100);
    return recs ? static_cast<int>(recs->size()) : -1;
  };
  ASSERT_TRUE(eventually([&] { return held_by_b() == 40; })) << held_by_b();
  // The next checkpoint: one more write.
  ASSERT_TRUE(a.engine->send(conv, body));
  // The bodies alone exceed 512 KiB, so a main file of that size shows the log was really written
  // back into it, not just kept short.
  EXPECT_GT(fs::file_size(home_.path("a/chat.db")), uintmax_t{512} << 10);
  EXPECT_LE(fs::file_size(home_.path("a/chat.db-wal")), uintmax_t{2} << 20);
  // Passes go on offering the rest; none is taken in this period.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(held_by_b(), 40);
  // Refusing messages over the quota is normal operation and must not appear as an error in the
  // receiver's snapshot.
  EXPECT_EQ(b.engine->snapshot()->error, "");
}

// Refused messages stay with their sender, are offered again and arrive once the period turns.
TEST_F(ChatEngines, MessagesPastTheQuotaArriveInALaterPeriod) {
  Device a = make("a");
  EngineOptions limited = testing::fast_options();
  // Five messages fit in each 700 ms period, so 12 need at least three periods: 5, 5 and 2.
  limited.receive_quota = QuotaLimits{5, int64_t{1} << 30, std::chrono::milliseconds(700)};
  Device b = make("b", limited);
  const std::string conv = invite_and_join(a, b);
  ASSERT_FALSE(conv.empty());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(a.engine->send(conv, "m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    // The size is checked first because `all_of` is true for an empty list.
    auto page = a.store->messages(conv, 0);
    return page && page->views.size() == 12 &&
           std::all_of(page->views.begin(), page->views.end(),
                       [](const MessageView& v) { return v.delivered == 1; });
  }));
  std::set<std::string> sent, received;
  for (int i = 0; i < 12; ++i) sent.insert("m" + std::to_string(i));
  auto at_b = b.store->messages(conv, 0);
  ASSERT_TRUE(at_b);
  for (const MessageView& v : at_b->views) received.insert(v.message.body);
  EXPECT_EQ(received, sent);
}

TEST_F(ChatEngines, ConversationOperations) {
  Device a = make("a");
  Device b = make("b");
  const std::string conv = invite_and_join(a, b);
  ASSERT_FALSE(conv.empty());
  // A paused conversation still takes a message; it waits for the resume.
  ASSERT_TRUE(b.engine->pause(conv, true));
  ASSERT_TRUE(b.engine->send(conv, "queued"));
  // Absence cannot be polled for, so the test waits long enough for a message to have slipped
  // through.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(a.store->messages(conv, 0)->views.empty());
  ASSERT_TRUE(b.engine->pause(conv, false));
  ASSERT_TRUE(eventually([&] { return a.store->messages(conv, 0)->views.size() == 1; }));

  // An unknown conversation or member id is invalid data; a known one the caller may not act on is
  // access denied. Even the owner cannot remove itself and has to use `leave`.
  EXPECT_TRUE(a.engine->send(random_id(), "x").error().is("CHAT_INVALID_DATA"));
  EXPECT_TRUE(b.engine->remove_member(conv, a.id()).error().is("CHAT_ACCESS_DENIED"));
  EXPECT_TRUE(a.engine->remove_member(conv, a.id()).error().is("CHAT_ACCESS_DENIED"));
  EXPECT_TRUE(a.engine->remove_member(conv, random_id()).error().is("CHAT_INVALID_DATA"));
  auto before = a.engine->latest(conv);
  ASSERT_TRUE(a.engine->remove_member(conv, b.id()));
  auto after = a.engine->latest(conv);
  // Manifests form a chain: a membership edit raises the epoch by one and records the hash of the
  // manifest it replaces.
  EXPECT_EQ(after->epoch, before->epoch + 1);
  EXPECT_EQ(after->previous, before->hash());

  ASSERT_TRUE(a.engine->leave(conv));
  EXPECT_TRUE(a.engine->archive(conv, true));
  // After leaving, archiving again is accepted, but the conversation cannot be brought back out of
  // the archive.
  EXPECT_TRUE(a.engine->archive(conv, false).error().is("CHAT_ACCESS_DENIED"));

  // Refusals of new invitations.
  EXPECT_TRUE(
      a.engine->invite_with_expiry("", "group", "x", "59s").error().is("CHAT_INVALID_DATA"));
  // The count is still one, so the refused expiry left no half-made conversation behind.
  EXPECT_EQ(a.store->manifests()->size(), 1u);
  EXPECT_TRUE(a.engine->invite(conv, "", "").error().is("CHAT_ACCESS_DENIED"));  // left
  auto priv = a.engine->invite("", "private", "p");
  ASSERT_TRUE(priv);
  EXPECT_TRUE(a.engine->invitation(priv->id));
  auto second = a.engine->invite(priv->conversation, "", "");
  ASSERT_TRUE(second);
  // A second invitation for the same conversation replaces the first, whose id is then unknown.
  EXPECT_TRUE(a.engine->invitation(priv->id).error().is("CHAT_INVALID_DATA"));
  EXPECT_TRUE(a.engine->cancel_invite(second->id));
  auto cancelled = a.engine->invitation(second->id);
  EXPECT_EQ(cancelled->phase, "cancelled");
  EXPECT_TRUE(cancelled->link.empty());
  // The cancelled invitation's background task may still be winding down; its end must not
  // overwrite the "cancelled" phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.engine->invitation(second->id)->phase, "cancelled");
  EXPECT_TRUE(a.engine->confirm_words(second->id, "1234").error().is("CHAT_INVALID_DATA"));

  a.engine->close();
  EXPECT_TRUE(a.engine->send(conv, "after close").error().is(kContextCanceled));
}

TEST_F(ChatEngines, InvitationsThatEndWithoutAJoiner) {
  EngineOptions o = testing::fast_options();
  o.invite_lifetime = std::chrono::milliseconds(600);
  Device a = make("a", o);
  auto view = a.engine->invite("", "group", "g");
  ASSERT_TRUE(view);
  ASSERT_TRUE(eventually([&] { return a.engine->invitation(view->id)->phase == "expired"; }));
  auto v = a.engine->invitation(view->id);
  EXPECT_EQ(v->error, "CHAT_INVITATION_EXPIRED");
  EXPECT_TRUE(v->link.empty());

  // A joiner whose one attempt fails does not retry.
  Device b = make("b");
  // The link is well formed, but its random secret belongs to no inviter, so parsing succeeds and
  // the meeting cannot.
  auto joined = b.engine->join(invitation_link(nativepairing::kWebOrigin, random_secret(32)));
  ASSERT_TRUE(joined);
  // The inviter that never comes: the joiner's hook waits; end it from outside.
  b.engine->close();
  // The view stays readable after `close`, which has ended the joiner's task.
  auto j = b.engine->invitation(joined->id);
  EXPECT_TRUE(j->phase == "failed" || j->phase == "expired") << j->phase;
}

TEST(ChatInvitationLinks, ParsingLinksAndWords) {
  const std::string secret_text(43, 'A');
  const std::string builtin(nativepairing::kWebOrigin);
  const std::string good = builtin + "/sessions#chat.v1." + secret_text;
  struct Case {
    std::string origin;
    std::string input;
    std::string code;  // empty: accepted
  };
  // Two refusals are kept apart. A link with the wrong scheme, host, port, user part, path or
  // prefix gives the version code, even for an explicit :443; a bad secret or bad words give
  // invalid data. Surrounding space, an upper-case scheme and a query are tolerated.
  for (const Case& c : std::vector<Case>{
           {builtin, good, ""},
           {builtin, "  " + good + "\n", ""},
           {builtin, "HTTPS://cadrem.invalid/sessions#chat.v1." + secret_text, ""},
           {builtin, "https://cadrem.invalid/sessions?x=1#chat.v1." + secret_text, ""},
           {builtin, good.substr(0, good.size() - 1), "CHAT_INVALID_DATA"},
           {builtin, good + "=", "CHAT_INVALID_DATA"},
           {builtin, "http://cadrem.invalid/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "https://other.app/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "https://cadrem.invalid:443/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "https://u@cadrem.invalid/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "https://cadrem.invalid/session#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "https://cadrem.invalid/sessions#pair.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {builtin, "qwzx blorf snarf", "CHAT_INVALID_DATA"},  // not dictionary words
           {builtin, "one two", "CHAT_INVALID_DATA"},
           // A configured origin: its own scheme, host and port, and nothing else.
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/sessions#chat.v1." + secret_text, ""},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8081/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {"http://127.0.0.1:8080", "http://127.0.0.1/sessions#chat.v1." + secret_text,
            "CHAT_INVITATION_VERSION"},
           {"http://127.0.0.1:8080", good, "CHAT_INVITATION_VERSION"},
       }) {
    auto r = parse_invitation(c.origin, c.input);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().text();
      EXPECT_EQ(r->secret.size(), 32u);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_TRUE(r.error().is(c.code)) << c.input << ": " << r.error().text();
    }
  }
  auto words = shortpairing::generate_words();
  ASSERT_TRUE(words);
  std::string shouted = "  " + *words + "  ";
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto w = parse_invitation(builtin, shouted);
  ASSERT_TRUE(w) << w.error().text();
  // Words come back in their generated lower-case, trimmed form with an empty secret, which is how
  // a caller tells them from a link.
  EXPECT_EQ(w->words, *words);
  EXPECT_TRUE(w->secret.empty());
}

TEST(ChatBackoff, WaitsGrowToAMinuteAndCarryJitter) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::chrono::nanoseconds delay = seconds(1);
  // The delay doubles up to 32 seconds; the next would be 64 and is capped at 60, where it stays.
  const std::vector<int64_t> expected = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The jitter runs 0, 37, 74 up to 222; the last product, 259, wraps to 3 in eight bits.
    const uint8_t jitter = static_cast<uint8_t>(i * 37);
    Backoff step = backoff_step(delay, jitter, seconds(60));
    // Jitter is added on top of the cap, so the seventh wait is 60.222 seconds.
    EXPECT_EQ(step.wait, seconds(expected[i]) + milliseconds(jitter)) << i;
    // The next delay is carried on without the jitter, so the doubling stays exact.
    delay = step.next;
  }
  EXPECT_EQ(backoff_step(seconds(1), 255, seconds(60)).wait, milliseconds(1255));
}

}  // namespace
}  // namespace cadrem::chat
