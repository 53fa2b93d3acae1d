// The ScreenCast portal against a headless mutter with xdg-desktop-portal and its GNOME
// back-end, as an ordinary user, its dialog answered through a second, direct mutter session.
// A bare mutter lists no windows to the dialog (GNOME Shell does), so the grant, the frames and
// the restore token are checked on a monitor; the window dialog is checked for its bound.
#include "platform/wayland/portal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/wayland/mutter.h"
#include "platform/wayland/testing/headless_mutter.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DialogAnswer;
using testing::HeadlessMutter;
using testing::WaylandClient;

constexpr uint32_t kColour = 0x3366cc;

uint32_t cast_rgb(const RawFrame& f, int64_t x, int64_t y) {
  const uint8_t* p = &f.data[size_t(y * f.stride + x * 4)];
  const bool rgb_first = f.order == PixelOrder::kRgbx || f.order == PixelOrder::kRgba;
  const uint32_t r = rgb_first ? p[0] : p[2], b = rgb_first ? p[2] : p[0];
  return r << 16 | uint32_t(p[1]) << 8 | b;
}

// The screen's centre shows the client again: no dialog is left over it.
bool dialog_withdrawn(MutterSession& direct) {
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    auto f = direct.frame(0, 500ms);
    if (f && cast_rgb(*f, 640, 420) == kColour) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string portal_code(const Result<std::shared_ptr<PortalWindowCast>>& r) {
  return r ? std::string("ok") : std::string(r.error().code());
}

TEST(Portal, DialogAnsweredOrNotAndTheGrantRestoredWithoutOne) {
  if (!testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto client = WaylandClient::start(**m, kColour);
  ASSERT_TRUE(client) << client.error().text();
  auto available = portal_windows_available();
  ASSERT_TRUE(available) << available.error().text();
  auto direct = MutterSession::open();
  ASSERT_TRUE(direct) << direct.error().text();

  // The user cancels.
  auto cancelled = std::async(std::launch::async, [] { return PortalWindowCast::open("", 10s); });
  auto answered = testing::answer_portal_dialog(**direct, DialogAnswer::kCancel, 8s);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(portal_code(cancelled.get()), kPortalCancelled);

  // The user shares: frames of the client, and a grant for the next session.
  auto granted = std::async(std::launch::async,
                            [] { return PortalWindowCast::open("", 10s, PortalSource::kMonitor); });
  answered = testing::answer_portal_dialog(**direct, DialogAnswer::kShare, 8s);
  ASSERT_TRUE(answered) << answered.error().text();
  auto cast = granted.get();
  ASSERT_TRUE(cast) << cast.error().text();
  EXPECT_EQ((*cast)->size(), (std::pair<int64_t, int64_t>{1280, 720}));
  auto f = (*cast)->frame(5s);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(cast_rgb(*f, 100, 100), kColour);
  const std::string token = (*cast)->restore_token();
  EXPECT_FALSE(token.empty());
  (*cast)->close();
  auto after = (*cast)->frame(0ms);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), kMutterSessionClosed);
  cast->reset();

  // The grant brings the same source back with no dialog (nobody answers one here), and the
  // portal hands out the token for the session after.
  const auto t1 = Clock::now();
  auto restored = PortalWindowCast::open(token, 3s, PortalSource::kMonitor);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_LT(Clock::now() - t1, 3s);
  f = (*restored)->frame(5s);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(cast_rgb(*f, 1200, 700), kColour);
  EXPECT_FALSE((*restored)->restore_token().empty());

  // Nobody answers: the request ends within its bound and takes its dialog with it. Last, as
  // the back-end may take a while to settle after a withdrawn dialog.
  const auto t0 = Clock::now();
  auto unanswered = std::async(std::launch::async, [] { return PortalWindowCast::open("", 3s); });
  auto shown = testing::answer_portal_dialog(**direct, DialogAnswer::kNone, 8s);
  EXPECT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(portal_code(unanswered.get()), kPortalNoAnswer);
  EXPECT_LT(Clock::now() - t0, 8s);
  EXPECT_TRUE(dialog_withdrawn(**direct));
}

}  // namespace
}  // namespace cadrem::platform
