// Remote-control sessions over a real payload channel between two peers on loopback, the
// provider streaming a region of a private X server and injecting through a recording driver.
#include "screen/remotesession/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/remoteinput/errors.h"
#include "screen/remoteinput/testing/fake_driver.h"
#include "screen/remotesession/input_message.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/stream_end.h"
#include "screen/screenvideo/testing/capture_display.h"
#include "screen/screenvideo/testing/payload_peers.h"

namespace cadrem::remotesession {
namespace {

using namespace std::chrono_literals;
using remoteinput::Event;
using remoteinput::testing::FakeDriver;

screenvideo::Options direct() {
  screenvideo::Options o = screenvideo::default_options();
  o.compression = "direct";
  return o;
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  // Up to 400 polls, 50 ms apart, add up to about 20 s of sleeping. The check after the loop
  // catches a condition that came true during the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Takes the driver's mutex because the provider's task may be recording calls while the test
// thread polls.
bool has_call(FakeDriver& d, const std::string& call) {
  std::lock_guard lock(d.mu);
  return std::find(d.calls.begin(), d.calls.end(), call) != d.calls.end();
}

class RemoteSession : public screenvideo::testing::CaptureDisplayTest {
 protected:
  // Holds both ends of a session and everything its tasks use by reference, so it has to outlive
  // them. The destructor body waits for the tasks before a member is destroyed.
  struct Pair {
    screenvideo::testing::PayloadPeers peers;
    std::shared_ptr<remoteinput::Custody> custody = remoteinput::Custody::create();
    std::shared_ptr<remoteinput::CustodySlot> slot;
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    Context viewer_ctx;
    Canceler stop_viewer;
    std::promise<SendFunction> viewer_send, provider_send;
    std::future<SendFunction> provider_active;
    std::future<Error> provider, viewer;
    // The order matters: stop the viewer and close the channels first, so that the tasks can
    // finish, and only then wait for them. A future is no longer valid() once a test has called
    // get() on it, and one that was never started is not valid either.
    ~Pair() {
      stop_viewer();
      peers.close();  // on an early way out nothing waits for a peer that is gone
      if (provider.valid()) provider.wait();
      if (viewer.valid()) viewer.wait();
    }
  };

  SessionParams params(bool provider, std::promise<SendFunction>& sent) {
    SessionParams p(screenvideo::RunParams(real_steady_clock(), system_clock()));
    p.video.provider = provider;
    p.video.source = "region:0:0:64:64";
    p.video.options = [] { return direct(); };
    // The promise is captured by reference, so it must live as long as the session. It takes a
    // single value: a second call of `active` would throw std::future_error.
    p.active = [&sent](SendFunction f) { sent.set_value(std::move(f)); };
    return p;
  }
  void start_provider(Pair& s) {
    auto slot = s.custody->reserve(ctx_);
    ASSERT_TRUE(slot);
    // Keeps a share of the slot, so that a test can read its snapshot after the session has ended.
    s.slot = *slot;
    SessionParams p = params(true, s.provider_send);
    p.driver = s.driver;
    p.slot = s.slot;
    // The session blocks until it ends, so it runs on a thread of its own. The parameters are
    // copied into the task, while the pair is only referred to.
    s.provider = std::async(std::launch::async, [this, &s, p] {
      return run_video_with_custody(ctx_, *s.peers.provider, p);
    });
  }
  void start_viewer(Pair& s) {
    // The viewer gets a cancelable child of ctx_. Stopping it leaves the provider's context alone,
    // so the provider has to learn of the end through the channel.
    std::tie(s.viewer_ctx, s.stop_viewer) = Context::with_cancel(ctx_);
    SessionParams p = params(false, s.viewer_send);
    s.viewer = std::async(std::launch::async, [&s, p] {
      return run_video_with_custody(s.viewer_ctx, *s.peers.viewer, p);
    });
  }
  // Both sides, until the viewer's stream is active.
  SendFunction start_both(Pair& s) {
    // The ASSERT macros need a function that returns void, and start_both returns a value, hence
    // the lambda around the connect.
    [&] { ASSERT_NO_FATAL_FAILURE(s.peers.connect(ctx_)); }();
    start_provider(s);
    start_viewer(s);
    // Input is authorized once the provider's side is active too, which may come later.
    auto f = s.viewer_send.get_future();
    // A promise gives out its future only once, so the provider's is kept in the pair for tests
    // that want its send function.
    s.provider_active = s.provider_send.get_future();
    if (f.wait_for(60s) != std::future_status::ready ||
        s.provider_active.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the stream never became active";
      // An empty function makes the caller's ASSERT_TRUE(send) fail and ends the test there.
      return nullptr;
    }
    return f.get();
  }
};

// Each block runs one real side and drives the other end of the channel by hand, so the stream
// cannot become active.
TEST_F(RemoteSession, InputAtAViewerOrBeforeTheStreamIsActiveIsNotAuthorized) {
  {
    Pair s;
    ASSERT_NO_FATAL_FAILURE(s.peers.connect(ctx_));
    start_viewer(s);
    ASSERT_TRUE(s.peers.provider->send(ctx_, as_bytes("CRI1{}")));
    EXPECT_EQ(s.viewer.get().code(), kErrNotAuthorized);
  }
  {
    Pair s;
    ASSERT_NO_FATAL_FAILURE(s.peers.connect(ctx_));
    // Sent before the provider starts, so it is the first message it reads.
    ASSERT_TRUE(
        s.peers.viewer->send(ctx_, encode_input_message(Event{"key", 0, 0, 0, "KeyA", 0, true})));
    start_provider(s);
    EXPECT_EQ(s.provider.get().code(), kErrNotAuthorized);
    // The event was refused before it reached the driver. Nothing is held, so the slot ends
    // released and not unresolved.
    EXPECT_TRUE(s.driver->take().empty());
    EXPECT_EQ(s.slot->snapshot().status, remoteinput::kStatusReleased);
  }
}

TEST_F(RemoteSession, EventsReachTheDriverAndAFailedReleaseEndsUnresolvedWithCsf1) {
  Pair s;
  SendFunction send = start_both(s);
  ASSERT_TRUE(send);
  auto provider_send = s.provider_active.get();
  EXPECT_EQ(provider_send(Event{"move", 0, 0, 0, "", 0, false}).error().code(), kErrNotActive);

  // One button event yields two driver calls, the move to 100,200 and then the press. Waiting for
  // the key, which was sent last, is enough for all three calls to be recorded.
  ASSERT_TRUE(send(Event{"button", 100, 200, 0, "", 0, true}));
  ASSERT_TRUE(send(Event{"key", 0, 0, 0, "KeyA", 0, true}));
  ASSERT_TRUE(eventually([&] { return has_call(*s.driver, "key KeyA down"); }));
  EXPECT_EQ(s.driver->take(),
            (std::vector<std::string>{"move 100 200", "button 0 down", "key KeyA down"}));
  // Set before the viewer stops, while button 0 and KeyA are still held, so that the releases at
  // the end of the session fail.
  s.driver->set(s.driver->refuse_release, true);
  s.stop_viewer();
  Error viewer = s.viewer.get();
  EXPECT_TRUE(viewer.is(kContextCanceled)) << viewer.text();
  EXPECT_EQ(send(Event{"move", 0, 0, 0, "", 0, false}).error().code(), kErrNotActive);
  (void)screenvideo::end_screen_stream(s.viewer_ctx, *s.peers.viewer, viewer, real_steady_clock());
  // The one error answers to both codes, the failed release and the stop. Of the two, the failed
  // release decides the end message, which is the failed one.
  Error provider = s.provider.get();
  EXPECT_TRUE(provider.is(kErrInputRelease)) << provider.text();
  EXPECT_TRUE(provider.is(screenvideo::kErrStopped)) << provider.text();
  EXPECT_EQ(s.slot->snapshot().status, remoteinput::kStatusUnresolved);
  auto end = screenvideo::end_screen_stream(ctx_, *s.peers.provider, provider, real_steady_clock());
  EXPECT_EQ(end.sent, screenvideo::kFailedMessage);
}

TEST_F(RemoteSession, ABadInputMessageEndsTheSession) {
  struct Case {
    std::string message;
    std::string_view code;
  };
  // Valid JSON padded with spaces to one byte over the limit after the 4-byte prefix, so only its
  // size can be the reason for the refusal.
  std::string big = "CRI1" + std::string(R"({"type":"move"})");
  big.resize(4 + kMaxEventJson + 1, ' ');
  // The x of 65536 is one more than 16 bits can hold and is reported as a JSON type error, while
  // button 3 is well-formed and gets the button's own error.
  const Case cases[] = {
      {big, kErrEventSize},
      {R"(CRI1{"type":"move"}{"type":"move"})", kErrEventTrailing},
      {R"(CRI1{"type":"move","x":65536})", json::kTypeInvalid},
      {R"(CRI1{"type":"button","button":3})", remoteinput::kErrButtonInvalid},
      {"CRI", screenvideo::kErrProtocol},  // not input: the video stream refuses it
  };
  for (const Case& c : cases) {
    // A bad message ends the session, so each case needs a new pair.
    Pair s;
    SendFunction send = start_both(s);
    ASSERT_TRUE(send);
    // Goes straight to the channel, because the send function takes an Event and could not carry
    // malformed text.
    ASSERT_TRUE(s.peers.viewer->send(ctx_, as_bytes(c.message)));
    Error e = s.provider.get();
    EXPECT_EQ(e.code(), c.code) << c.message << ": " << e.text();
    EXPECT_EQ(s.slot->snapshot().status, remoteinput::kStatusReleased);
  }
}

}  // namespace
}  // namespace cadrem::remotesession
