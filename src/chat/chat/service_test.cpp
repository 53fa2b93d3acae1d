// Two engines over real links: WebRTC on loopback through a cadrem-service the test starts.
#include <gtest/gtest.h>

#include "chat/chat/dial.h"
#include "chat/chat/testing/engines.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/testing/link.h"

namespace cadrem::chat {
namespace {

using testing::Device;
using testing::eventually;

// One service process serves the whole suite, while the keys and the home directory are made anew
// for each test.
class ChatOverLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new service::testing::ServiceChild(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no device is made without a
    // running service and its keys.
    ASSERT_TRUE(service_->running());
    auto keys = nativepairing::load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }
  // The dial functions capture the fixture and read keys_ when they are called, so a device must
  // not outlive the fixture. Devices local to a test body are destroyed before it.
  Device make(const std::string& name) {
    ConfigFunction config = [this](const Context&) -> Result<nativepairing::Config> {
      return nativepairing::testing::loopback_config(*service_, keys_);
    };
    Device d = Device::make(home_.path(name), name, native_dial(config));
    // The words route has a dial of its own, set here before the test calls join. The transport
    // takes over the link, and an error from config or connect goes back to the caller.
    d.engine->short_dial = [config](
                               const Context& ctx, ByteView secret,
                               bool creator) -> Result<std::shared_ptr<shortpairing::Transport>> {
      CADREM_ASSIGN(nativepairing::Config cfg, config(ctx));
      CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                    nativepairing::connect(ctx, cfg, secret, creator));
      return std::shared_ptr<shortpairing::Transport>(
          std::make_shared<nativepairing::LinkTransport>(std::move(link)));
    };
    return d;
  }

  static service::testing::ServiceChild* service_;
  rendezvous::IssuerKeys keys_;
  platform::testing::TempHome home_;
};

service::testing::ServiceChild* ChatOverLinks::service_ = nullptr;

// Takes three devices through both ways of joining, then sends one message and follows it to the
// other two members.
TEST_F(ChatOverLinks, JoinByWordsThenByLinkAndSyncOverTheNativeDial) {
  Device a = make("a");
  Device b = make("b");
  Device c = make("c");
  auto view = a.engine->invite("", "group", "over links");
  ASSERT_TRUE(view) << view.error().text();

  // The words route: B types the words, A shows the code, B confirms it; the secret arrives and
  // the link route admits B.
  auto joined = b.engine->join("  " + view->words + " ");
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(eventually([&] { return b.engine->invitation(joined->id)->phase == "verify-input"; },
                         std::chrono::seconds(90)))
      << b.engine->invitation(joined->id)->phase << " " << b.engine->invitation(joined->id)->error;
  // A reaches its own phase independently of B, so the test waits for A as well, and for all four
  // characters of the code, before reading it.
  ASSERT_TRUE(eventually([&] {
    auto v = a.engine->invitation(view->id);
    return v->phase == "verify-display" && v->code.size() == 4;
  }));
  auto shown = a.engine->invitation(view->id);
  EXPECT_GT(shown->attempts_remaining, 0);
  ASSERT_TRUE(b.engine->confirm_words(joined->id, shown->code));
  ASSERT_TRUE(eventually([&] { return b.engine->invitation(joined->id)->phase == "connected"; },
                         std::chrono::seconds(90)))
      << b.engine->invitation(joined->id)->phase << " " << b.engine->invitation(joined->id)->error;
  // B being connected does not show that A has recorded it yet, so A is polled separately.
  ASSERT_TRUE(eventually([&] { return a.engine->invitation(view->id)->phase == "connected"; }));

  // C joins the same conversation by link.
  auto second = a.engine->invite(view->conversation, "", "");
  ASSERT_TRUE(second) << second.error().text();
  auto by_link = c.engine->join(second->link);
  ASSERT_TRUE(by_link);
  // The link carries the secret itself, so C gets to "connected" without a code to confirm.
  ASSERT_TRUE(eventually([&] { return c.engine->invitation(by_link->id)->phase == "connected"; },
                         std::chrono::seconds(90)))
      << c.engine->invitation(by_link->id)->error;

  // The peer runs meet through the native dial under their pair secrets. B's message goes to
  // the members of the manifest it holds, so it waits for the one that names C.
  ASSERT_TRUE(eventually(
      [&] {
        auto s = b.engine->snapshot();
        return s && !s->conversations.empty() &&
               s->conversations.front().manifest.members.size() == 3;
      },
      std::chrono::seconds(90)));
  auto sent = b.engine->send(view->conversation, "through the service");
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(eventually(
      [&] {
        auto page = b.store->messages(view->conversation, 0);
        // Two deliveries are the receipts of A and C; B, as the author, is not counted among the
        // three members.
        return page && !page->views.empty() && page->views.back().delivered == 2;
      },
      std::chrono::seconds(90)))
      << [&] {
           // The streamed part of an assertion is evaluated only when it fails, so the three
           // snapshots are written out just for a failed wait.
           std::string out;
           for (Device* d : {&a, &b, &c}) {
             json::Writer w;
             write_json(w, *d->engine->snapshot());
             out += w.str() + "\n";
           }
           return out;
         }();
  // No further wait is needed: a device queues its receipt only after its store has taken the
  // message, so C's receipt means that the body is already there.
  EXPECT_EQ(c.store->messages(view->conversation, 0)->views.back().message.body,
            "through the service");
}

}  // namespace
}  // namespace cadrem::chat
