// Mutter's sessions against a headless mutter, as an ordinary user: frames with the client's
// colour, frames while it animates and the last one kept while it is still, input arriving in
// the client, and the session's end when mutter goes.
#include "platform/wayland/mutter.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <thread>

#include "platform/wayland/desktop_session.h"
#include "platform/wayland/testing/headless_mutter.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessMutter;
using testing::WaylandClient;

uint32_t pixel_rgb(const RawFrame& f, int64_t x, int64_t y) {
  const uint8_t* p = &f.data[size_t(y * f.stride + x * 4)];
  const bool rgb_first = f.order == PixelOrder::kRgbx || f.order == PixelOrder::kRgba;
  const uint32_t r = rgb_first ? p[0] : p[2], b = rgb_first ? p[2] : p[0];
  return r << 16 | uint32_t(p[1]) << 8 | b;
}

// Waits until the newest frame shows `rgb` at (x, y).
bool wait_colour(MutterSession& s, uint32_t rgb, int64_t x = 640, int64_t y = 360) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = s.frame(0, 1s);
    if (f && pixel_rgb(*f, x, y) == rgb) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Mutter : public ::testing::Test {
 protected:
  void SetUp() override {
    // As root the body ran in an unprivileged child; mutter_ stays empty here.
    if (!testing::run_here_unprivileged()) return;
    auto m = HeadlessMutter::start();
    ASSERT_TRUE(m) << m.error().text();
    mutter_ = std::move(*m);
    std::printf("headless mutter answered after %lld ms\n",
                static_cast<long long>(mutter_->startup().count()));
  }
  std::unique_ptr<HeadlessMutter> mutter_;
};

TEST_F(Mutter, MonitorsAndFramesWithTheClientsColour) {
  if (!mutter_) return;
  ASSERT_TRUE(mutter_available());
  EXPECT_EQ(desktop_kind(), DesktopKind::kWayland);
  auto mons = mutter_monitors();
  ASSERT_TRUE(mons) << mons.error().text();
  ASSERT_EQ(mons->size(), 1u);
  EXPECT_EQ((*mons)[0].rect, (Rect{0, 0, 1280, 720}));
  EXPECT_TRUE((*mons)[0].primary);

  auto client = WaylandClient::start(*mutter_, 0x3366cc);
  ASSERT_TRUE(client) << client.error().text();
  auto s = MutterSession::open();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(wait_colour(**s, 0x3366cc));
  auto f = (*s)->frame(0, 0ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280);
  EXPECT_EQ(f->height, 720);
  EXPECT_EQ(pixel_rgb(*f, 0, 0), 0x3366cc);
  EXPECT_EQ(pixel_rgb(*f, 1279, 719), 0x3366cc);

  // Animating: frames keep coming.
  (*client)->send("animate 1");
  const uint64_t before = (*s)->frames(0);
  // Bounded, not timed: a loaded machine draws fewer frames a second.
  for (int i = 0; i < 100 && (*s)->frames(0) < before + 5; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE((*s)->frames(0), before + 5);
  // Still: no frame comes, and the last one stays readable.
  (*client)->send("colour 22aa44");
  (*client)->send("animate 0");
  ASSERT_TRUE(wait_colour(**s, 0x22aa44));
  std::this_thread::sleep_for(200ms);
  const uint64_t still = (*s)->frames(0);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE((*s)->frames(0), still + 1);
  auto kept = (*s)->frame(0, 0ms);
  ASSERT_TRUE(kept);
  EXPECT_EQ(pixel_rgb(*kept, 10, 10), 0x22aa44);

  // The same session serves everyone while it is held.
  auto again = MutterSession::shared();
  auto twice = MutterSession::shared();
  ASSERT_TRUE(again && twice);
  EXPECT_EQ(again->get(), twice->get());
}

TEST_F(Mutter, InputArrivesWhereSentAndTheSessionEndsWithMutter) {
  if (!mutter_) return;
  auto client = WaylandClient::start(*mutter_, 0x808080);
  ASSERT_TRUE(client) << client.error().text();
  auto s = MutterSession::open();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(wait_colour(**s, 0x808080));
  WaylandClient& c = **client;

  size_t mark = c.lines().size();
  ASSERT_TRUE((*s)->motion(0, 300, 200));
  EXPECT_TRUE(c.wait_line("motion 300 200", 10s, mark)) << ::testing::PrintToString(c.lines());
  mark = c.lines().size();
  ASSERT_TRUE((*s)->button(BTN_LEFT, true));
  ASSERT_TRUE((*s)->button(BTN_LEFT, false));
  EXPECT_TRUE(c.wait_line("button 272 1", 10s, mark));
  EXPECT_TRUE(c.wait_line("button 272 0", 10s, mark));
  mark = c.lines().size();
  ASSERT_TRUE((*s)->scroll(0, 1));
  EXPECT_TRUE(c.wait_line("axis 0 1", 10s, mark)) << ::testing::PrintToString(c.lines());
  mark = c.lines().size();
  ASSERT_TRUE((*s)->key(KEY_A, true));
  ASSERT_TRUE((*s)->key(KEY_A, false));
  EXPECT_TRUE(c.wait_line("key 30 1", 10s, mark)) << ::testing::PrintToString(c.lines());
  EXPECT_TRUE(c.wait_line("key 30 0", 10s, mark));

  mutter_->stop_compositor();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!(*s)->closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE((*s)->closed());
  auto late = (*s)->key(KEY_A, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kMutterSessionClosed);
  EXPECT_EQ((*s)->frame(0, 0ms).error().code(), kMutterSessionClosed);
}

}  // namespace
}  // namespace cadrem::platform
