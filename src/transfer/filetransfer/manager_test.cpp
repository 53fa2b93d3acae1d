/*
 * Runs Managers against each other over an in-memory rendezvous, with files in a temporary home,
 * and checks phases, errors, kept files and the records that cross. Two managers built from one
 * fixture share its rendezvous, so an invitation created by one can be joined by the other; the
 * usual path is pair(), a source, offered(), accept, then polling, because state changes
 * asynchronously. Taps that record, drop or cut traffic are set up before pair() makes the link.
 * PlayedSender puts the test at one end of the link, writing control records by hand. Tests of
 * deadlines advance a ManualClock instead of waiting.
 */
#include "transfer/filetransfer/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "core/random.h"
#include "core/testing.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/control.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/invitation.h"
#include "transfer/filetransfer/receiver.h"
#include "transfer/filetransfer/testing/ftpair.h"
#include "transfer/filetransfer/testing/mem_rendezvous.h"

namespace cadrem::filetransfer {
namespace {

using test_support::eventually;
using testing::MemoryRendezvous;
using Carrier = MemoryRendezvous::Carrier;
using namespace std::chrono_literals;

constexpr std::string_view kManagerOrigin = "https://cadrem.test";

std::string text(const Status& s) { return s ? "ok" : s.error().text(); }
// Gives "ok" or the error's text, so one EXPECT_EQ against a kErr constant checks both that a call
// failed and why, and a failed assertion prints the code.
template <typename T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

nativepairing::Config config() {
  nativepairing::Config c(real_steady_clock(), system_clock(), system_entropy());
  c.origin = kManagerOrigin;
  return c;
}

// Polls until `pred` holds (real time).
// The kinds of the control records that crossed one direction, and where data began.
struct Wire {
  std::mutex mu;
  std::vector<std::string> kinds;
  std::vector<uint64_t> offsets;

  void see(const Bytes& m) {
    std::lock_guard lock(mu);
    if (!m.empty() && m[0] == kFrameMagic) {
      // A run of data frames becomes a single "data" entry, so the list does not depend on how
      // many frames a file takes. Its offset is a filler 0 that keeps the vectors aligned. Frames
      // of other types leave no entry.
      if (m.size() > 2 && m[2] == kFrameData && (kinds.empty() || kinds.back() != "data")) {
        kinds.push_back("data");
        offsets.push_back(0);
      }
      return;
    }
    auto r = decode_control(m);
    // A message that is neither a frame nor a readable control record is left out of the list; the
    // tap that called see() still decides whether it crosses.
    if (!r) return;
    kinds.push_back(r->kind);
    offsets.push_back(r->offset);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return kinds;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Only the steady clock can be replaced; the wall clock stays real. The options keep a bare
  // pointer, so a ManualClock is declared before the Manager that uses it and is destroyed after
  // it.
  ManagerOptions options(const SteadyClock* clock = nullptr) {
    ManagerOptions o;
    o.connector = rendezvous.connector();
    o.clock = clock ? clock : &real_steady_clock();
    o.wall = &system_clock();
    return o;
  }

  // A sender session on `a` and its receiver on `b`, both ready.
  std::pair<std::string, std::string> pair(Manager& a, Manager& b) {
    auto s = a.create();
    EXPECT_TRUE(s) << text(s);
    auto r = b.join(s->invitation);
    EXPECT_TRUE(r) << text(r);
    // Both ends are awaited, since each manager reaches "ready" on its own and either may be
    // first.
    EXPECT_TRUE(eventually(
        [&] { return a.state(s->id)->phase == "ready" && b.state(r->id)->phase == "ready"; }));
    return {s->id, r->id};
  }

  // The first pending offer of a receiving session.
  std::string offered(Manager& b, const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !b.offers(id)->empty(); }));
    auto offers = b.offers(id);
    return offers->empty() ? "" : offers->front().transfer_id;
  }

  std::string phase(Manager& m, const std::string& id) { return m.state(id)->phase; }

  testing::TempHome home;
  MemoryRendezvous rendezvous;
};

TEST_F(ManagerTest, SendsOneFileAndShowsItInOrderedSnapshots) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  auto created = a.create();
  ASSERT_TRUE(created) << text(created);
  EXPECT_EQ(created->phase, "connecting");
  EXPECT_TRUE(created->invitation.starts_with("https://cadrem.test/sessions?inviteExpires="));
  // pair() opens a second session; the one in `created` is never joined and serves only for the
  // checks above.
  auto [sid, rid] = pair(a, b);
  // The link is shown while the session is connecting and is blank once the peer is there.
  EXPECT_EQ(a.state(sid)->invitation, "");
  EXPECT_EQ(a.state(sid)->connection_path, "loopback");

  std::string src = home.path("out/report.bin");
  testing::write_pattern(src, 300'000);
  auto offer = a.choose_source(sid, src);
  ASSERT_TRUE(offer) << text(offer);
  std::string tid = offered(b, rid);
  EXPECT_EQ(tid, offer->transfer_id);
  EXPECT_EQ(phase(b, rid), "offer");
  // The whole text is compared, so a renamed, reordered or added field fails here. The chunk size
  // of 12257 is kMaxChunkBytes.
  EXPECT_EQ(to_json(*b.state(rid)),
            R"({"id":")" + rid +
                R"(","role":"receiver","phase":"offer","offers":[{"transferId":")" + tid +
                R"(","name":"report.bin","size":300000,"sha256":")" + offer->sha256 +
                R"(","chunkBytes":12257}],"connectionPath":"loopback"})");

  std::string target = home.path("in/report.bin");
  ASSERT_TRUE(b.accept(rid, tid, target)) << "accept";
  ASSERT_TRUE(eventually([&] {
    return phase(a, sid) == "complete" && phase(b, rid) == "complete";
  })) << phase(a, sid)
      << " " << phase(b, rid);
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
  // Exactly one entry means that the partial file and the journal are gone once the transfer is
  // complete.
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{"report.bin"});
  auto rows = b.transfers(rid);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().phase, "complete");
  EXPECT_EQ(rows->front().bytes, 300'000u);
  EXPECT_EQ(a.transfers(sid)->front().phase, "complete");
}

TEST_F(ManagerTest, ASourcePreparedBeforeTheLinkIsOfferedOnceItIsReady) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  std::string src = home.path("early.bin");
  testing::write_pattern(src, 5000);
  auto s = a.create();
  ASSERT_TRUE(s) << text(s);
  auto offer = a.choose_source(s->id, src);
  ASSERT_TRUE(offer) << text(offer);
  EXPECT_EQ(phase(a, s->id), "connecting");
  // The first source still holds the session although no peer has seen its offer, so a second one
  // is refused.
  EXPECT_EQ(text(a.begin_source(s->id, src)), kErrSessionBusy);
  auto r = b.join(s->invitation);
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(offered(b, r->id), offer->transfer_id);
  // Only an active transfer can be cancelled.
  EXPECT_EQ(text(b.cancel(r->id, offer->transfer_id)), kErrSessionBusy);
}

TEST_F(ManagerTest, RejectAndExistingTargets) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  std::string src = home.path("f.bin");
  testing::write_pattern(src, 1000);

  auto [sid, rid] = pair(a, b);
  ASSERT_TRUE(a.choose_source(sid, src));
  std::string tid = offered(b, rid);
  // Something at the target: refused before anything is created; the offer stays pending.
  std::string taken = home.path("in/taken.bin");
  testing::write_pattern(taken, 10);
  EXPECT_EQ(text(b.accept(rid, tid, taken)), kErrTargetExists);
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{"taken.bin"});
  // The offer has to survive the refused accept, because the user may simply pick another target.
  EXPECT_EQ(b.offers(rid)->size(), 1u);

  ASSERT_TRUE(b.reject(rid, tid)) << "reject";
  // The session's phase and its transfer's row are two updates: wait for both.
  ASSERT_TRUE(eventually([&] {
    return phase(a, sid) == "cancelled" && a.transfers(sid)->front().phase == "cancelled";
  })) << phase(a, sid);
  auto row = a.transfers(sid)->front();
  EXPECT_EQ(row.phase, "cancelled");
  EXPECT_EQ(row.error, kErrCancelled);
  EXPECT_EQ(phase(b, rid), "cancelled");
  // Rejecting used up the offer. Neither answer can be given a second time, and the accept fails
  // for lack of an offer although its target is free.
  EXPECT_EQ(text(b.accept(rid, tid, home.path("in/late.bin"))), kErrConsentRequired);
  EXPECT_EQ(text(b.reject(rid, tid)), kErrConsentRequired);
}

TEST_F(ManagerTest, RolesAndUnknownIds) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  auto [sid, rid] = pair(a, b);
  std::string src = home.path("f.bin");
  testing::write_pattern(src, 10);
  const std::string nobody(32, '0');
  struct Case {
    const char* what;
    // The operations are stored as closures and run one after another in the loop below, against
    // the same two ready sessions. Each has to be refused without changing the state that the
    // later cases rely on.
    std::function<Status()> op;
    std::string_view code;
  };
  std::vector<Case> cases = {
      {"source on a receiver", [&] { return b.begin_source(rid, src); }, kErrSessionRoleInvalid},
      {"accept on a sender", [&] { return a.accept(sid, nobody, src + ".x"); },
       kErrSessionRoleInvalid},
      {"reject on a sender", [&] { return a.reject(sid, nobody); }, kErrSessionRoleInvalid},
      {"discard on a sender", [&] { return a.discard(sid, nobody); }, kErrSessionRoleInvalid},
      {"accept unknown offer", [&] { return b.accept(rid, nobody, src + ".x"); },
       kErrConsentRequired},
      {"cancel nothing active", [&] { return b.cancel(rid, nobody); }, kErrSessionBusy},
      {"discard nothing kept", [&] { return b.discard(rid, nobody); }, kErrDiscardUnavailable},
      {"stop unknown", [&] { return a.stop(nobody); }, kErrSessionUnknown},
      {"accept unknown session", [&] { return b.accept(nobody, nobody, src); }, kErrSessionUnknown},
      {"discard unknown session", [&] { return b.discard(nobody, nobody); }, kErrSessionUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.op()), c.code) << c.what;
  EXPECT_EQ(text(a.state(nobody)), kErrSessionUnknown);

  // A second preparation while the first one's offer is held.
  ASSERT_TRUE(a.choose_source(sid, src));
  EXPECT_EQ(text(a.begin_source(sid, src)), kErrSessionBusy);
  // After close the sessions can still be read; new ones are refused.
  a.close();
  EXPECT_EQ(a.state(sid)->phase, "closed");
  EXPECT_EQ(text(a.create()), kErrSessionClosed);
}

// The receiver's records cut off after `bytes` file bytes; the journal stays for a resumption.
struct Cut {
  // File bytes handed to the sender's side of the link, without frame headers. It is atomic
  // because the tap adds to it while the transfer runs.
  std::atomic<uint64_t> sent{0};
  uint64_t after;
  Wire from_sender, from_receiver;
  void install(MemoryRendezvous& rv) {
    rv.on_pair([this](Carrier& creator, Carrier& joiner) {
      creator.set_tap([this, &creator](Bytes m) -> std::optional<Bytes> {
        from_sender.see(m);
        if (m.size() > 2 && m[0] == kFrameMagic && m[2] == kFrameData) {
          // fetch_add returns the total before this frame, so the frame that crosses the limit
          // still passes and the next one is cut. With full chunks of 12,257 bytes and a limit of
          // 9,000,000, frame 735 starts at 8,996,638 and passes; frame 736 finds 9,008,895 and
          // closes the link.
          if (sent.fetch_add(m.size() - kFrameHeaderSize) >= after) {
            (void)creator.close();  // the link drops
            return std::nullopt;
          }
        }
        return m;
      });
      // The receiver's direction is only recorded; its messages pass unchanged.
      joiner.set_tap([this](Bytes m) -> std::optional<Bytes> {
        from_receiver.see(m);
        return m;
      });
    });
  }
};

TEST_F(ManagerTest, ACutLeavesADiscardableCheckpointThatTheNextSessionResumes) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  std::string src = home.path("big.bin");
  testing::write_pattern(src, 10'000'000);
  std::string target = home.path("in/big.bin");

  auto cut = std::make_unique<Cut>();
  cut->after = 9'000'000;
  cut->install(rendezvous);
  auto [sid, rid] = pair(a, b);
  // begin_source returns just a status, so the transfer id is taken from the offer that reaches
  // the receiver.
  ASSERT_TRUE(a.begin_source(sid, src));
  std::string tid = offered(b, rid);
  ASSERT_TRUE(b.accept(rid, tid, target));
  ASSERT_TRUE(eventually([&] { return phase(b, rid) == "failed"; }, 60s)) << phase(b, rid);
  // The session's failure and the row's can_discard are awaited separately, as the checkpoint may
  // become discardable only after the phase has changed.
  ASSERT_TRUE(eventually([&] {
    auto rows = b.transfers(rid);
    return !rows->empty() && rows->front().can_discard;
  }));
  auto row = b.transfers(rid)->front();
  EXPECT_EQ(row.error, kErrTransportClosed);
  EXPECT_EQ(to_json(*b.state(rid)).find("\"canDiscard\":true") != std::string::npos, true);
  // The receiver stays open for the discard; the sender's session has ended.
  EXPECT_TRUE(eventually([&] { return phase(a, sid) == "failed"; }));
  ASSERT_TRUE(a.stop(sid));

  // The next session resumes with the prefix phase.
  auto next = std::make_unique<Cut>();
  // This limit is not meant to be reached: the second Cut serves as a recorder of both directions.
  next->after = testing::kNever;
  next->install(rendezvous);
  auto [sid2, rid2] = pair(a, b);
  ASSERT_TRUE(a.begin_source(sid2, src));
  std::string tid2 = offered(b, rid2);
  // The same file gets a new transfer id in each session, so the kept files cannot be found by
  // that id. Source and target are the same as before.
  ASSERT_NE(tid2, tid);
  ASSERT_TRUE(b.accept(rid2, tid2, target));
  ASSERT_TRUE(eventually([&] { return phase(b, rid2) == "complete"; }, 60s)) << phase(b, rid2);
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));

  // Merges neighbours that are equal, since the number of progress records varies between runs:
  // hello, offer, source-progress, source-progress, source-ready becomes hello, offer,
  // source-progress, source-ready. A kind that came back later would still show up twice, so the
  // order is checked in full.
  auto collapse = [](std::vector<std::string> kinds) {
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
  };
  EXPECT_EQ(collapse(next->from_receiver.snapshot()),
            (std::vector<std::string>{"hello", "accepting", "verify-progress", "accept"}));
  auto sender_kinds = collapse(next->from_sender.snapshot());
  EXPECT_EQ(sender_kinds, (std::vector<std::string>{"hello", "offer", "source-progress",
                                                    "source-ready", "data"}));
  {
    std::lock_guard lock(next->from_receiver.mu);
    // The list above ended with "accept", so the last offset is the accept's. Only "above zero" is
    // asked, because how much of the first 9 MB reached the checkpoint depends on timing.
    EXPECT_GT(next->from_receiver.offsets.back(), 0u);  // the accept's resume offset
  }
  auto resumed = b.transfers(rid2)->front();
  EXPECT_GT(resumed.resumed_bytes, 0u);
  // The first session's partial file went with the commit of the second.
  EXPECT_EQ(text(b.discard(rid, tid)), kErrDiscardUnavailable);
}

TEST_F(ManagerTest, DiscardRemovesTheKeptFilesOnce) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  std::string src = home.path("d.bin");
  testing::write_pattern(src, 2'000'000);
  std::string target = home.path("in/d.bin");
  auto cut = std::make_unique<Cut>();
  // About a quarter of the file crosses before the link drops, enough to leave a partial file and
  // its journal behind.
  cut->after = 500'000;
  cut->install(rendezvous);
  auto [sid, rid] = pair(a, b);
  ASSERT_TRUE(a.begin_source(sid, src));
  std::string tid = offered(b, rid);
  ASSERT_TRUE(b.accept(rid, tid, target));
  ASSERT_TRUE(eventually([&] {
    auto rows = b.transfers(rid);
    return !rows->empty() && rows->front().can_discard;
  }));
  ASSERT_EQ(testing::entries(home.path("in")).size(), 2u);  // partial file and journal

  // A file that appeared at the target meanwhile: nothing is removed.
  testing::write_pattern(target, 3);
  EXPECT_EQ(text(b.discard(rid, tid)), kErrDiscardUnavailable);
  EXPECT_EQ(testing::entries(home.path("in")).size(), 3u);
  ASSERT_EQ(::unlink(target.c_str()), 0);

  ASSERT_TRUE(b.discard(rid, tid)) << "discard";
  EXPECT_TRUE(testing::entries(home.path("in")).empty());
  EXPECT_FALSE(b.transfers(rid)->front().can_discard);
  // The second discard finds nothing kept, and reports that as an error instead of succeeding
  // quietly.
  EXPECT_EQ(text(b.discard(rid, tid)), kErrDiscardUnavailable);
}

TEST_F(ManagerTest, TheReceiverCancelsMidTransfer) {
  Manager a(Context(), config(), options());
  Manager b(Context(), config(), options());
  std::string src = home.path("c.bin");
  testing::write_pattern(src, 3'000'000);
  // Data stops crossing after 1 MB, so the transfer is surely running when it is cancelled.
  std::atomic<uint64_t> sent{0};
  rendezvous.on_pair([&](Carrier& creator, Carrier&) {
    creator.set_tap([&](Bytes m) -> std::optional<Bytes> {
      // The order of the conditions matters: only data frames reach fetch_add, so control records
      // such as the cancel keep crossing. Unlike Cut, this counts whole messages with their
      // headers and leaves the link open; the frames just vanish.
      if (m.size() > 2 && m[0] == kFrameMagic && m[2] == kFrameData &&
          sent.fetch_add(m.size()) > 1'000'000) {
        return std::nullopt;
      }
      return m;
    });
  });
  auto [sid, rid] = pair(a, b);
  ASSERT_TRUE(a.begin_source(sid, src));
  std::string tid = offered(b, rid);
  ASSERT_TRUE(b.accept(rid, tid, home.path("in/c.bin")));
  // Once the count is past the limit, later data frames are dropped. Less than half of the 3 MB
  // file has crossed by then, so the transfer cannot complete before the cancel.
  ASSERT_TRUE(eventually([&] { return sent.load() > 1'000'000; }));
  EXPECT_EQ(text(b.cancel(rid, tid)), "ok");
  ASSERT_TRUE(eventually([&] {
    return phase(a, sid) == "cancelled" && phase(b, rid) == "cancelled";
  })) << phase(a, sid)
      << " " << phase(b, rid);
  EXPECT_EQ(b.transfers(rid)->front().error, kErrCancelled);
  EXPECT_EQ(a.transfers(sid)->front().error, kErrCancelled);
  // A cancel keeps no checkpoint, unlike a dropped link: the directory has to end up empty,
  // without partial file or journal.
  EXPECT_TRUE(eventually([&] { return testing::entries(home.path("in")).empty(); }));
}

// ---- the test plays the sender ----

class PlayedSender : public ManagerTest {
 protected:
  // Joins a link of the test's own; the test takes the sender's end and says hello.
  std::string join(Manager& b) {
    SecretBytes secret = random_secret(32);
    auto inv = make_invitation_at(kManagerOrigin, secret, system_clock().now());
    EXPECT_TRUE(inv);
    auto r = b.join(inv->link);
    EXPECT_TRUE(r) << text(r);
    peer = rendezvous.take(Context(), secret, /*creator=*/true);
    EXPECT_TRUE(peer);
    send(hello(kRoleSender));
    auto first = next();
    EXPECT_EQ(first.kind, "hello");
    EXPECT_EQ(first.role, "receiver");
    // A hello carries its sender's capabilities in the `reason` field; offer_record() uses the
    // field the same way.
    EXPECT_EQ(first.reason, kCapSessionEndAck);
    return r->id;
  }
  static ControlEnvelope hello(std::string_view role) {
    ControlEnvelope h;
    h.kind = kKindHello;
    h.role = role;
    return h;
  }
  // Builds an offer that passes validation: callers give 32 hexadecimal digits as id, and the
  // digest has 64. No file with that digest exists, so tests using it stop short of a completed
  // transfer.
  static ControlEnvelope offer_record(const std::string& tid, uint64_t size = 1000,
                                      std::string_view reason = kCapCumulativeAck) {
    ControlEnvelope r;
    r.kind = kKindOffer;
    r.transfer_id = tid;
    r.reason = reason;
    r.offer = Offer{tid, "x.bin", size, std::string(64, 'a'), kMaxChunkBytes};
    return r;
  }
  // A failed ASSERT here leaves send() only; the calling test is marked as failed but goes on.
  void send(const ControlEnvelope& r) { ASSERT_TRUE(send_control_payload(Context(), *peer, r)); }
  // Gives a default record after ten silent seconds or when the message is not a control record,
  // so the caller's check of `kind` fails instead of the test hanging.
  ControlEnvelope next() {
    auto m = peer->incoming().pop_for(10s);
    if (!m) return {};
    auto r = decode_control(m->view());
    return r ? *r : ControlEnvelope{};
  }

  std::shared_ptr<Carrier> peer;
};

TEST_F(PlayedSender, ProtocolFaultsFailTheReceiver) {
  Manager b(Context(), config(), options());
  const std::string t1(32, '1'), t2(32, '2');
  struct Case {
    const char* what;
    std::vector<ControlEnvelope> records;
  };
  ControlEnvelope accept;
  accept.kind = kKindAccept;
  accept.transfer_id = t1;
  ControlEnvelope other = offer_record(t1);
  // One byte more than the 1000 of the first offer is enough: a repeated offer is harmless only if
  // it is identical.
  other.offer->size = 1001;
  ControlEnvelope mismatched = offer_record(t1);
  // The record still says t1 while the offer inside says t2.
  mismatched.offer->transfer_id = t2;
  ControlEnvelope caps = offer_record(t1, 1000, kOfferCapabilities);
  std::vector<Case> cases = {
      {"an accept reaching the receiver", {accept}},
      {"a duplicate offer that differs", {offer_record(t1), other}},
      {"a duplicate that differs only in its capabilities", {offer_record(t1), caps}},
      {"an offer naming another transfer", {mismatched}},
  };
  for (const auto& c : cases) {
    std::string rid = join(b);
    for (const auto& r : c.records) send(r);
    EXPECT_TRUE(eventually([&] { return phase(b, rid) == "failed"; })) << c.what;
    EXPECT_EQ(b.state(rid)->error, kErrProtocolInvalid) << c.what;
    // A failed session keeps its place among the four allowed, so each case gives its place back
    // before the next one joins.
    ASSERT_TRUE(b.stop(rid));
  }
}

TEST_F(PlayedSender, AHelloOfTheSameRoleFailsTheSetUp) {
  Manager b(Context(), config(), options());
  SecretBytes secret = random_secret(32);
  auto inv = make_invitation_at(kManagerOrigin, secret, system_clock().now());
  auto r = b.join(inv->link);
  ASSERT_TRUE(r);
  peer = rendezvous.take(Context(), secret, /*creator=*/true);
  // The joiner is a receiver itself and needs a sender opposite, so this role is refused during
  // the set-up, before any offer.
  send(hello(kRoleReceiver));
  EXPECT_TRUE(eventually([&] { return phase(b, r->id) == "failed"; }));
  EXPECT_EQ(b.state(r->id)->error, kErrProtocolInvalid);
}

TEST_F(PlayedSender, OffersPastEightAreDroppedAndSessionEndIsAcknowledged) {
  Manager b(Context(), config(), options());
  std::string rid = join(b);
  // Ids of 31 letters and one digit, so that each is valid and the last character tells its
  // position. Works for 0 to 9.
  auto id = [](int i) { return std::string(31, 'a') + "0123456789"[i]; };
  for (int i = 0; i < 8; ++i) send(offer_record(id(i)));
  ASSERT_TRUE(eventually([&] { return b.offers(rid)->size() == 8; }));
  send(offer_record(id(8)));
  send(offer_record(id(0)));  // the same again: nothing changes
  // A cancel of the first offer records its end, so the records before it were all handled.
  ControlEnvelope cancel;
  cancel.kind = kKindCancel;
  cancel.transfer_id = id(0);
  send(cancel);
  ASSERT_TRUE(eventually([&] { return !b.transfers(rid)->empty(); }));
  auto offers = b.offers(rid);
  // Eight were held and the cancel took one, which leaves seven. The last is id(7): had the ninth
  // been held, there would be eight, ending in id(8).
  ASSERT_EQ(offers->size(), 7u);
  EXPECT_EQ(offers->back().transfer_id, id(7));
  EXPECT_EQ(b.transfers(rid)->front().error, kErrCancelled);
  ASSERT_TRUE(b.stop(rid));

  rid = join(b);
  ControlEnvelope end;
  end.kind = kKindSessionEnd;
  end.transfer_id = std::string(32, 'f');
  send(end);
  auto ack = next();
  EXPECT_EQ(ack.kind, kKindSessionEndAck);
  EXPECT_EQ(ack.transfer_id, end.transfer_id);
  // Read without polling, right after the acknowledgement: the receiver has to be closed before it
  // sends that answer.
  EXPECT_EQ(phase(b, rid), "closed");
}

TEST_F(PlayedSender, TheIdleBudgetEndsASilentReceiveAndKeepsItsCheckpoint) {
  ManualClock clock;
  Manager b(Context(), config(), options(&clock));
  std::string rid = join(b);
  const std::string tid(32, 'c');
  send(offer_record(tid, 100'000));
  ASSERT_TRUE(eventually([&] { return !b.offers(rid)->empty(); }));
  std::string target = home.path("in/x.bin");
  ASSERT_TRUE(b.accept(rid, tid, target));
  auto accepted = next();
  ASSERT_EQ(accepted.kind, kKindAccept);
  EXPECT_EQ(accepted.offset, 0u);

  // These ten seconds pass before the first frame and show that data restarts the budget. At the
  // check after the 119 seconds, 129 have gone by since the accept but only 119 since the frame,
  // so the receive is still running; one more second makes 120 and ends it.
  clock.advance(10s);
  // 1,000 of the 100,000 offered bytes: enough to reach "receiving", far from complete.
  Bytes chunk(1000, 7);
  auto frame = encode_data_frame(kFrameData, tid, 0, chunk, {});
  ASSERT_TRUE(peer->send(Context(), frame->view()));
  ASSERT_TRUE(eventually([&] { return b.transfers(rid)->front().phase == "receiving"; }));
  clock.advance(119s);
  EXPECT_EQ(phase(b, rid), "receiving");
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return phase(b, rid) == "failed"; })) << phase(b, rid);
  auto row = b.transfers(rid)->front();
  EXPECT_EQ(row.error, kErrTimeout);
  EXPECT_TRUE(eventually([&] { return b.transfers(rid)->front().can_discard; }));
  // Repeats what offer_record() sent. The digest in particular has to match, because the names of
  // the kept files depend on it.
  Offer offer{tid, "x.bin", 100'000, std::string(64, 'a'), kMaxChunkBytes};
  EXPECT_TRUE(retained_checkpoint_files(target, offer));
}

// ---- the test plays the receiver ----

TEST_F(PlayedSender, TheSendersTransferEndsByTheReceiversAnswer) {
  std::string src = home.path("s.bin");
  testing::write_pattern(src, 4000);
  ControlEnvelope hello_again = hello(kRoleReceiver);
  struct Case {
    // `want` is the error the sender should show. A rejection for want of a checkpoint counts as a
    // failure of the peer, whereas a user's reject or cancel ends as cancelled.
    std::string_view kind, reason, want;
  } cases[] = {
      {kKindReject, kReasonCheckpointUnavailable, kErrPeerFailed},
      {kKindReject, kReasonUserRejected, kErrCancelled},
      {kKindCancel, kReasonUserCancelled, kErrCancelled},
  };
  for (const auto& c : cases) {
    Manager a(Context(), config(), options());
    auto s = a.create();
    ASSERT_TRUE(s) << text(s);
    auto parsed =
        parse_invitation_with_deadline(kManagerOrigin, s->invitation, system_clock().now());
    ASSERT_TRUE(parsed);
    // The test takes the joiner's end here, with the secret read out of the manager's own
    // invitation.
    peer = rendezvous.take(Context(), parsed->secret.view(), /*creator=*/false);
    ASSERT_TRUE(peer);
    send(hello(kRoleReceiver));
    EXPECT_EQ(next().role, "sender");
    ASSERT_TRUE(a.choose_source(s->id, src));
    auto offer = next();
    ASSERT_EQ(offer.kind, kKindOffer);
    EXPECT_EQ(offer.reason, kOfferCapabilities);
    // Records naming another transfer, a hello among them, change nothing.
    ControlEnvelope stray;
    stray.kind = kKindCancel;
    stray.transfer_id = std::string(32, 'e');
    // Sent ahead of the real answer on the same link. If either record ended the transfer, the row
    // would show an error other than the wanted one, at least in the first case.
    send(stray);
    send(hello_again);
    ControlEnvelope answer;
    answer.kind = c.kind;
    answer.transfer_id = offer.transfer_id;
    answer.reason = c.reason;
    send(answer);
    ASSERT_TRUE(eventually([&] {
      auto rows = a.transfers(s->id);
      return !rows->empty() && !rows->front().error.empty();
    })) << c.reason;
    EXPECT_EQ(a.transfers(s->id)->front().error, c.want) << c.reason;
    EXPECT_EQ(a.state(s->id)->error, c.want) << c.reason;
  }
}

TEST_F(ManagerTest, FourSessionsAtMostEvenWhenTheyFailed) {
  ManualClock clock;
  Manager a(Context(), config(), options(&clock));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(a.create()->id);
  EXPECT_EQ(text(a.create()), kErrSessionBusy);
  // Nobody joins: at the deadline every set-up fails.
  clock.advance(299s);
  EXPECT_EQ(phase(a, ids[0]), "connecting");
  clock.advance(1s);
  for (const auto& id : ids) {
    EXPECT_TRUE(eventually([&] { return phase(a, id) == "failed"; })) << phase(a, id);
    EXPECT_EQ(a.state(id)->error, kErrInvitationExpired);
    EXPECT_EQ(a.state(id)->invitation, "");
  }
  // Failed sessions stay readable and still count, so a fifth is refused until stop() forgets one.
  EXPECT_EQ(text(a.create()), kErrSessionBusy);
  ASSERT_TRUE(a.stop(ids[0]));
  EXPECT_EQ(text(a.state(ids[0])), kErrSessionUnknown);
  EXPECT_TRUE(a.create());
}

TEST_F(ManagerTest, ALinkThatCompletesAfterTheDeadlineIsClosedAgain) {
  ManualClock clock;
  ManagerOptions late = options(&clock);
  // `inner` copies the original link function before the assignment replaces it; calling
  // late.connector.link from inside would call this wrapper again without end.
  late.connector.link = [&, inner = late.connector.link](const Context& ctx,
                                                         const nativepairing::Config& c,
                                                         ByteView secret, bool creator) {
    auto link = inner(ctx, c, secret, creator);
    clock.advance(301s);  // the link took longer than the invitation lives
    return link;
  };
  Manager a(Context(), config(), late);
  // This manager runs on the real clock, so its own deadline does not pass; it can fail only
  // because the other end closes the link.
  Manager b(Context(), config(), options());
  auto s = a.create();
  ASSERT_TRUE(s) << text(s);
  auto r = b.join(s->invitation);
  ASSERT_TRUE(r) << text(r);
  ASSERT_TRUE(eventually([&] { return phase(a, s->id) == "failed"; })) << phase(a, s->id);
  EXPECT_EQ(a.state(s->id)->error, kErrInvitationExpired);
  // The joiner's end sees the link go (while it waits for the hello, or as it sends its own).
  EXPECT_TRUE(eventually([&] { return phase(b, r->id) == "failed"; })) << phase(b, r->id);
  EXPECT_TRUE(b.state(r->id)->error == kErrTransportClosed ||
              b.state(r->id)->error == kErrConnectionFailed)
      << b.state(r->id)->error;
}

}  // namespace
}  // namespace cadrem::filetransfer
