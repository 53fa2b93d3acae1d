// The events a data channel gives its user, one table run against the real engine and the
// scripted one: the same traffic in, the same callbacks out.
#include "peer/rtc/detail/delivery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/testing/fake_engine.h"
#include "peer/rtc/testing/test_util.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;
using testing::kEventWait;

// What a channel's callbacks saw, in order: "open", each message's text, "close".
struct Record {
  std::mutex m;
  std::vector<std::string> seen;

  DataChannelCallbacks callbacks() {
    return {
        [this] { add("open"); },
        [this](Message msg) { add(std::string(msg.data.begin(), msg.data.end())); },
        nullptr,
        [this] { add("close"); },
        nullptr,
    };
  }
  void add(std::string s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return seen;
  }
};

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kEventWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

enum class Kind { kReal, kFake };

class DeliveryContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    for (auto* e : {&ea_, &eb_}) {
      if (GetParam() == Kind::kFake) {
        *e = std::make_shared<testing::FakeEngine>();
      } else {
        EngineConfig c(real_steady_clock());
        c.loopback_only = true;
        auto made = make_engine(c);
        ASSERT_TRUE(made);
        *e = *made;
      }
    }
    auto a = ea_->create_peer_connection({});
    auto b = eb_->create_peer_connection({});
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    a_->set_callbacks({nullptr, [this] { a_gathered_.set(); }, nullptr, nullptr, nullptr, nullptr});
    // The incoming channels are left without callbacks: each case installs its own.
    b_->set_callbacks({nullptr, [this] { b_gathered_.set(); }, nullptr, nullptr,
                       [this](std::shared_ptr<DataChannel> ch) { incoming_.try_push(ch); },
                       nullptr});
    // An offer needs a channel to carry.
    auto first = a_->create_data_channel("first");
    ASSERT_TRUE(first);
    first_ = *first;
    auto offer = a_->create_offer();
    ASSERT_TRUE(offer && a_->set_local_description(*offer));
    ASSERT_TRUE(a_gathered_.wait_for(kEventWait));
    ASSERT_TRUE(b_->set_remote_description(*a_->local_description()));
    auto answer = b_->create_answer();
    ASSERT_TRUE(answer && b_->set_local_description(*answer));
    ASSERT_TRUE(b_gathered_.wait_for(kEventWait));
    ASSERT_TRUE(a_->set_remote_description(*b_->local_description()));
    auto theirs = incoming_.pop_for(kEventWait);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(eventually([&] { return first_->state() == DataChannelState::kOpen; }));
  }
  void TearDown() override {
    if (a_) (void)a_->close();
    if (b_) (void)b_->close();
    a_.reset();
    b_.reset();
    ea_.reset();
    eb_.reset();
  }

  // Everything the receiving side has queued for its callbacks so far has run. A new channel's
  // event is a task of its own, posted behind them; a message on a busy channel is not a
  // barrier, since a drain already running on that channel takes it ahead of its turn.
  void settle() {
    auto probe = a_->create_data_channel("settle");
    ASSERT_TRUE(probe);
    auto seen = incoming_.pop_for(kEventWait);
    ASSERT_TRUE(seen);
    (*probe)->close();
  }

  std::shared_ptr<Engine> ea_, eb_;
  std::shared_ptr<PeerConnection> a_, b_;
  Event a_gathered_, b_gathered_;
  Queue<std::shared_ptr<DataChannel>> incoming_{8};
  std::shared_ptr<DataChannel> first_;
};

TEST_P(DeliveryContract, EventsComeInOrderAndWaitForTheirCallbacks) {
  struct Case {
    const char* name;
    bool late;   // callbacks installed only once the channel has closed
    bool pause;  // delivery paused from the start, resumed at the end
    int messages;
    std::vector<std::string> before_resume;
  };
  const std::vector<Case> cases = {
      {"callbacks installed after everything happened", true, false, 3, {}},
      {"callbacks there from the start", false, false, 2, {}},
      {"a pause holds the messages and the close behind them", false, true, 2, {"open"}},
      {"a pause with nothing held keeps no close back", false, true, 0, {"open", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = a_->create_data_channel(c.name);
    ASSERT_TRUE(mine);
    auto theirs = incoming_.pop_for(kEventWait);
    ASSERT_TRUE(theirs);
    Record rec;
    if (!c.late) (*theirs)->set_callbacks(rec.callbacks());
    if (c.pause) (*theirs)->pause_delivery();
    ASSERT_TRUE(eventually([&] { return (*mine)->state() == DataChannelState::kOpen; }));
    std::vector<std::string> sent;
    for (int n = 1; n <= c.messages; ++n) {
      sent.push_back(std::to_string(n));
      ASSERT_TRUE((*mine)->send(text(sent.back())));
    }
    (*mine)->close();
    ASSERT_TRUE(eventually([&] { return (*theirs)->state() == DataChannelState::kClosed; }));
    if (c.late) (*theirs)->set_callbacks(rec.callbacks());
    settle();
    std::vector<std::string> want = {"open"};
    want.insert(want.end(), sent.begin(), sent.end());
    want.push_back("close");
    if (c.pause) {
      EXPECT_EQ(rec.get(), c.before_resume);
      (*theirs)->resume_delivery();
      settle();
    }
    EXPECT_EQ(rec.get(), want);
    (*theirs)->set_callbacks({});
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DeliveryContract, ::testing::Values(Kind::kReal, Kind::kFake),
                         [](const auto& info) {
                           return info.param == Kind::kReal ? std::string("Real")
                                                            : std::string("Fake");
                         });

// The connection counts what its channels hold against its inbound limit: every held byte is
// released, delivered or not, or a closed channel would keep the connection's reading paused.
TEST(Delivery, EveryHeldByteIsReleasedDeliveredOrNot) {
  std::vector<std::function<void()>> tasks;
  uint64_t released = 0;
  auto make = [&] {
    return std::make_shared<detail::Delivery>(
        [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
        [&](uint64_t n) { released += n; });
  };
  auto run = [&] {
    while (!tasks.empty()) {
      auto now = std::move(tasks);
      tasks.clear();
      for (auto& t : now) t();
    }
  };
  const DataChannelCallbacks close_only{nullptr, nullptr, nullptr, [] {}, nullptr};
  struct Case {
    const char* name;
    bool open;
    bool close_callback_only;
  };
  for (const auto& c :
       {Case{"never opened", false, false}, Case{"open, but no message callback", true, true}}) {
    SCOPED_TRACE(c.name);
    released = 0;
    auto d = make();
    if (c.open) d->open();
    if (c.close_callback_only) d->set_callbacks(close_only);
    d->message({Bytes(5), false});
    d->message({Bytes(7), false});
    d->post_close();
    d->message({Bytes(11), false});  // after the close: refused at once
    run();
    EXPECT_EQ(released, 23u);
  }
}

}  // namespace
}  // namespace cadrem::rtc
