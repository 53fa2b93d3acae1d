// A screen share end to end: both ends run the stream's entry point over a real payload channel
// between two peers on loopback, the provider capturing from a private X server, each end with
// the connection's side of the stream around it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/option_channel.h"
#include "screen/screenvideo/run.h"
#include "screen/screenvideo/stream_end.h"
#include "screen/screenvideo/testing/payload_peers.h"
#include "screen/screenvideo/testing/screen_connection.h"

namespace cadrem::screenvideo {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;
using testing::ScreenView;

// Starts from the defaults, so a test's options differ from them in compression alone.
Options with_compression(std::string c) {
  Options o = default_options();
  o.compression = std::move(c);
  return o;
}

// SetUp() connects the peers, start() launches both ends as tasks, wait_for() polls what the
// viewer received, and stop_and_check() ends the stream and takes both results. The tasks use the
// fixture's members, so they must finish before those are closed.
class ScreenShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestLibraryVariable);
    auto x = Xvfb::start(640, 480);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(xvfb_->start_window_manager());
    ASSERT_TRUE(desktopdeps::capture_library());  // laid down at start-up
    // One deadline covers the whole test. The provider runs on this context and the viewer on a
    // child of it.
    auto [ctx, cancel] = Context::with_timeout(Context(), 120s, real_steady_clock());
    ctx_ = ctx;
    cancel_ = cancel;
    ASSERT_NO_FATAL_FAILURE(peers_.connect(ctx_));
  }
  void TearDown() override {
    stop_viewer_();
    // The futures are invalid if start() never launched the tasks or stop_and_check() has already
    // taken their results. Waiting comes before the closes below because the running tasks still
    // use the option channels and the peers.
    if (provider_run_.valid()) provider_run_.wait();
    if (viewer_run_.valid()) viewer_run_.wait();
    if (provider_options_) (void)provider_options_->close();
    if (viewer_options_) (void)viewer_options_->close();
    peers_.close();
    cancel_();
  }

  // Both ends on `source`, the provider's screen options `o`.
  void start(const std::string& source, const Options& o) {
    {
      std::lock_guard lock(provider_view_.mu);
      provider_view_.options = o;
    }
    // Options the channel hands over replace those in provider_view_, and the second callback
    // reads them back under the same mutex. That is how a viewer's request changes a running
    // stream.
    provider_options_ = new_option_channel(
        ctx_, *peers_.provider,
        [this](const Options& n) -> Status {
          std::lock_guard lock(provider_view_.mu);
          provider_view_.options = n;
          return ok();
        },
        [this] {
          std::lock_guard lock(provider_view_.mu);
          return provider_view_.options.value_or(default_options());
        },
        [] { return true; }, real_steady_clock());
    viewer_options_ = new_option_channel(
        ctx_, *peers_.viewer, nullptr, [] { return default_options(); }, [] { return true; },
        real_steady_clock());
    provider_channel_ =
        std::make_unique<ProviderVideoChannel>(*provider_options_, keyframes_.bind());

    RunParams p(real_steady_clock(), system_clock());
    p.provider = true;
    p.source = source;
    p.encode_watchdog = 60s;  // FFmpeg's first frame on a loaded machine
    provider_view_.bind(p, provider_options_.get());
    RunParams v(real_steady_clock(), system_clock());
    viewer_view_.bind(v);
    // The viewer gets a child context so that stop_viewer_ cancels its end alone. The provider
    // stays on ctx_ and has to learn of the stop through the channel.
    auto [screen, stop] = Context::with_cancel(ctx_);
    viewer_screen_ = screen;
    stop_viewer_ = stop;
    // The parameters are captured by value because start() returns while the task runs, so they
    // must be complete by this point.
    provider_run_ = std::async(std::launch::async, [this, p] {
      Error e = run(ctx_, *provider_channel_, p);
      return std::pair(e, end_screen_stream(ctx_, *provider_channel_, e, real_steady_clock()));
    });
    viewer_run_ = std::async(std::launch::async, [this, v] {
      Error e = run(viewer_screen_, *viewer_options_, v);
      // After a user stop this context is already canceled, yet stop_and_check() still expects the
      // closing message to have been sent.
      return std::pair(e,
                       end_screen_stream(viewer_screen_, *viewer_options_, e, real_steady_clock()));
    });
  }

  // Waits until the statistics the viewer has last received name `backend`, and the newest
  // frame it keeps is of `codec`.
  bool wait_for(std::string_view backend, uint8_t codec) {
    // 600 polls 50 ms apart give about 30 seconds, so two waits in one test still fit the
    // 120-second deadline.
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(viewer_view_.mu);
        // Both conditions are needed after a switch: the statistics may name the new backend while
        // the newest kept frame still has the old codec.
        if (viewer_view_.stats && viewer_view_.stats->backend == backend &&
            !viewer_view_.frames.empty() && viewer_view_.frames.back().codec == codec) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(viewer_view_.mu);
    // If this names the expected backend, look at the codec: the newest frame was probably missing
    // or of another one.
    ADD_FAILURE() << "backend " << (viewer_view_.stats ? viewer_view_.stats->backend : "none");
    return false;
  }

  // The viewer's user stops: both ends close in order, each having sent "CSE1".
  void stop_and_check() {
    stop_viewer_();
    // get() blocks until the task ends and leaves the future invalid, so TearDown() skips its
    // wait.
    auto [pe, pend] = provider_run_.get();
    auto [ve, vend] = viewer_run_.get();
    // One stop gives two reasons: the provider reports being stopped, the viewer its own canceled
    // context.
    EXPECT_EQ(pe.code(), kErrStopped) << pe.text();
    EXPECT_TRUE(ve.is(kContextCanceled)) << ve.text();
    EXPECT_EQ(pend.sent, kStoppedMessage);
    EXPECT_EQ(vend.sent, kStoppedMessage);
    std::lock_guard lock(viewer_view_.mu);
    EXPECT_TRUE(viewer_view_.active);
    EXPECT_LE(viewer_view_.frames.size(), testing::kKeptFrames);
  }

  platform::testing::TempHome home_;
  std::unique_ptr<Xvfb> xvfb_;
  Context ctx_;
  Canceler cancel_;
  testing::PayloadPeers peers_;
  std::unique_ptr<OptionChannel> provider_options_, viewer_options_;
  // Initialized from ctx_, so it must stay declared after it.
  testing::KeyframeSlot keyframes_{ctx_};
  std::unique_ptr<ProviderVideoChannel> provider_channel_;
  ScreenView provider_view_, viewer_view_;
  Context viewer_screen_;
  Canceler stop_viewer_;
  // Declared last, hence destroyed first: a future from std::async blocks in its destructor until
  // its task ends, while the members above still exist.
  std::future<std::pair<Error, StreamEnd>> provider_run_, viewer_run_;
};

TEST_F(ScreenShare, AWindowOverTheHardwarePath) {
  WindowSpec spec;
  spec.rect = Rect{40, 40, 320, 240};
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->wait_painted());
  // The window belongs to this test process, hence its own process id in the source.
  start(desktopcapture::window_source_id((*w)->id(), uint32_t(::getpid())),
        with_compression("light"));
  ASSERT_TRUE(wait_for("WGC / H.264 hardware", kCodecH264));
  // The page's key-frame request reaches the provider while the stream runs.
  EXPECT_TRUE(keyframes_.request_keyframe());
  stop_and_check();
  // provider_channel_ still exists here, so the refusal comes from the stream's end, not from the
  // channel's destruction.
  EXPECT_FALSE(keyframes_.request_keyframe());  // released on the way out
}

TEST_F(ScreenShare, ARegionOverTheGdiPathThenDirectAtTheViewersRequest) {
  start("region:0:0:320:240", with_compression("light"));
  ASSERT_TRUE(wait_for("GDI / VP8 CPU", kCodecVP8));
  // The request replaces the provider's options in mid-stream, and the same two runs must move
  // from VP8 to raw frames without a restart.
  ASSERT_TRUE(viewer_options_->request(with_compression("direct")));
  ASSERT_TRUE(wait_for("GDI / RGBA", kCodecRaw));
  stop_and_check();
}

}  // namespace
}  // namespace cadrem::screenvideo
