// Two managers over real links: WebRTC on loopback through a cadrem-service the test starts.
#include "peer/nativepairing/testing/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing.h"
#include "peer/nativepairing/keys.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/manager.h"
#include "transfer/filetransfer/testing/ftpair.h"

namespace cadrem::filetransfer {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Gives success and failure the same form, so one EXPECT_EQ can compare a result with "ok" or with
// an error code and print either.
template <typename R>
std::string text(const R& r) {
  return r ? "ok" : r.error().text();
}

// The phases a session went through as polled snapshots saw them.
class PhaseLog {
 public:
  // Starts a thread that asks for the phase about once a millisecond and records it only when it
  // differs from the last one. A phase shorter than the polling gap can be missed, which is why
  // follows() allows gaps. The manager must outlive this object.
  PhaseLog(Manager& m, std::string id) : m_(m), id_(std::move(id)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // Reading seen_ without the lock is fine here, as this thread is the only one that changes
        // it; the lock is for the write, which the test thread may meet while reading.
        if (auto s = m_.state(id_); s && (seen_.empty() || seen_.back() != s->phase)) {
          std::lock_guard lock(mu_);
          seen_.push_back(s->phase);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~PhaseLog() {
    stop_.store(true);
    // The thread uses the members of this object, so it has to end before they are destroyed.
    thread_.join();
  }
  // True when what was seen keeps the order of `expected` (phases may be skipped).
  bool follows(const std::vector<std::string>& expected) {
    std::lock_guard lock(mu_);
    // Walks `expected` once and never goes back. With the sender's list below, seeing
    // "connecting", "ready", "sending" moves `at` to 0, 1 and 5 and passes; seeing "ready" after
    // "sending" runs off the end and fails. A phase that may come twice must therefore be listed
    // twice.
    size_t at = 0;
    for (const auto& p : seen_) {
      while (at < expected.size() && expected[at] != p) ++at;
      if (at == expected.size()) return false;
    }
    return true;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& p : seen_) out += p + " ";
    return out;
  }

 private:
  Manager& m_;
  std::string id_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ManagerLinkTest : public ::testing::Test {
 protected:
  // One service process serves all tests of the suite, while SetUp gives each test two new
  // managers, so no session carries over from one test to the next.
  static void SetUpTestSuite() { service_ = new service::testing::ServiceChild(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    auto keys = nativepairing::load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
    a_ = std::make_unique<Manager>(Context(), config(), clocks());
    b_ = std::make_unique<Manager>(Context(), config(), clocks());
  }
  static ManagerOptions clocks() {
    ManagerOptions o;
    o.clock = &real_steady_clock();
    o.wall = &system_clock();
    return o;
  }
  nativepairing::Config config() {
    return nativepairing::testing::loopback_config(*service_, keys_);
  }

  // A ready pair of sessions, and the offer the sender prepared from `src`.
  std::pair<std::string, std::string> pair() {
    // The helpers that return a value use EXPECT, since ASSERT works only in functions returning
    // void.
    auto s = a_->create();
    EXPECT_TRUE(s) << text(s);
    auto r = b_->join(s->invitation);
    EXPECT_TRUE(r) << text(r);
    EXPECT_TRUE(eventually(
        [&] { return a_->state(s->id)->phase == "ready" && b_->state(r->id)->phase == "ready"; },
        60s))
        << a_->state(s->id)->phase;
    return {s->id, r->id};
  }
  std::string offered(const std::string& rid) {
    EXPECT_TRUE(eventually([&] { return !b_->offers(rid)->empty(); }, 60s));
    auto offers = b_->offers(rid);
    // An empty identifier stands for an offer that did not come in time; front() on an empty list
    // would be undefined behaviour.
    return offers->empty() ? "" : offers->front().transfer_id;
  }
  std::string phase(Manager& m, const std::string& id) { return m.state(id)->phase; }

  static service::testing::ServiceChild* service_;
  rendezvous::IssuerKeys keys_;
  // Declared before the managers because members are destroyed in reverse order: the managers go
  // first, while the directory object still exists.
  testing::TempHome home_;
  std::unique_ptr<Manager> a_, b_;
};

service::testing::ServiceChild* ManagerLinkTest::service_ = nullptr;

TEST_F(ManagerLinkTest, AFileCrossesWithItsPhasesInOrder) {
  auto s = a_->create();
  ASSERT_TRUE(s) << text(s);
  // The log starts before the receiver joins, so that the early "connecting" phase can be seen.
  PhaseLog sender(*a_, s->id);
  std::string src = home_.path("out/movie.bin");
  testing::write_pattern(src, 3'000'000);
  auto r = b_->join(s->invitation);
  ASSERT_TRUE(r) << text(r);
  PhaseLog receiver(*b_, r->id);
  ASSERT_TRUE(eventually([&] { return phase(*a_, s->id) == "ready"; }, 60s));
  // Returns before the file is prepared, so the test waits in offered() until the offer has
  // reached the receiver.
  ASSERT_TRUE(a_->begin_source(s->id, src));
  std::string tid = offered(r->id);
  auto shown = b_->state(r->id);
  EXPECT_EQ(shown->connection_path, "loopback");
  std::string json = to_json(*shown);
  // Pins the order of the members in the snapshot's JSON, not only their presence.
  EXPECT_LT(json.find("\"offers\""), json.find("\"connectionPath\"")) << json;

  std::string target = home_.path("in/movie.bin");
  ASSERT_TRUE(b_->accept(r->id, tid, target));
  // accept() only starts the receive, so both ends are polled until they report completion.
  ASSERT_TRUE(eventually(
      [&] { return phase(*a_, s->id) == "complete" && phase(*b_, r->id) == "complete"; }, 60s))
      << phase(*a_, s->id) << " / " << phase(*b_, r->id);
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
  EXPECT_TRUE(sender.follows(
      {"connecting", "ready", "preparing", "ready", "offering", "sending", "complete"}))
      << sender.text();
  EXPECT_TRUE(
      receiver.follows({"connecting", "ready", "offer", "verifying", "receiving", "complete"}))
      << receiver.text();
  // The whole row is compared as text, which fixes member names, their order and the final byte
  // count at once.
  json::Writer w;
  write_progress(w, b_->transfers(r->id)->front());
  EXPECT_EQ(w.str(),
            R"({"transferId":")" + tid +
                R"(","name":"movie.bin","phase":"complete","bytes":3000000,"total":3000000})");
}

TEST_F(ManagerLinkTest, RejectAnExistingTargetAndACancel) {
  std::string src = home_.path("out/a.bin");
  // Used by both halves of the test. The second half must cancel between the first received byte
  // and the last, so the file has to be large.
  testing::write_pattern(src, 40'000'000);
  auto [sid, rid] = pair();
  ASSERT_TRUE(a_->choose_source(sid, src));
  std::string tid = offered(rid);
  std::string taken = home_.path("in/a.bin");
  testing::write_pattern(taken, 5);
  // The refused target does not use up the offer: the same transfer can still be rejected below.
  EXPECT_EQ(text(b_->accept(rid, tid, taken)), kErrTargetExists);
  EXPECT_EQ(testing::entries(home_.path("in")), std::vector<std::string>{"a.bin"});
  ASSERT_TRUE(b_->reject(rid, tid));
  ASSERT_TRUE(eventually([&] { return phase(*a_, sid) == "cancelled"; }, 60s)) << phase(*a_, sid);
  EXPECT_EQ(a_->transfers(sid)->front().error, kErrCancelled);
  // After the rejection the offer is no longer open to consent, even with a free target name.
  EXPECT_EQ(text(b_->accept(rid, tid, home_.path("in/b.bin"))), kErrConsentRequired);
  ASSERT_TRUE(a_->stop(sid));
  ASSERT_TRUE(b_->stop(rid));

  // The receiver cancels while the bytes flow: both end cancelled, nothing is left behind.
  auto [sid2, rid2] = pair();
  ASSERT_TRUE(a_->choose_source(sid2, src));
  std::string tid2 = offered(rid2);
  ASSERT_TRUE(b_->accept(rid2, tid2, home_.path("in/c.bin")));
  // Waits for the first counted bytes, so the cancel meets a running receive and not one that has
  // yet to start.
  ASSERT_TRUE(eventually(
      [&] {
        auto rows = b_->transfers(rid2);
        return !rows->empty() && rows->front().bytes > 0;
      },
      60s));
  EXPECT_EQ(text(b_->cancel(rid2, tid2)), "ok");
  ASSERT_TRUE(eventually(
      [&] { return phase(*a_, sid2) == "cancelled" && phase(*b_, rid2) == "cancelled"; }, 60s))
      << phase(*a_, sid2) << " / " << phase(*b_, rid2);
  // Only the file from the first half remains: neither c.bin nor a partial file or journal beside
  // it.
  EXPECT_EQ(testing::entries(home_.path("in")), std::vector<std::string>{"a.bin"});
}

}  // namespace
}  // namespace cadrem::filetransfer
