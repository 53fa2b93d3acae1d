// The Wayland driver against a headless mutter, as an ordinary user: pointer, buttons, wheel and
// keys arriving in the client where they were sent, what it holds let go when it ends, the
// refusals of a locked session and of root, and the end of mutter's session ending the remote
// session.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/testing.h"
#include "platform/wayland/desktop_session.h"
#include "platform/wayland/testing/headless_mutter.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopinput/driver.h"
#include "screen/remoteinput/errors.h"

namespace cadrem::desktopinput {
namespace {

using namespace std::chrono_literals;
using platform::testing::HeadlessMutter;
using platform::testing::WaylandClient;
using test_support::code_of;

// A lock that the test turns on and off; the real lock sources are tested with their bus.
struct FlagLock : platform::SessionLock {
  std::atomic<bool> on{false};
  Result<bool> locked() override { return on.load(); }
};

TEST(EvdevCodes, EveryRemoteKeyNameHasOne) {
  for (const auto& name : remoteinput::key_code_names()) {
    auto vk = remoteinput::key_code(name);
    ASSERT_TRUE(vk) << name;
    EXPECT_NE(evdev_for(*vk), 0u) << name;
  }
  EXPECT_EQ(evdev_for(0x41), uint32_t(KEY_A));
  EXPECT_EQ(evdev_for(0x30), uint32_t(KEY_0));
  EXPECT_EQ(evdev_for(0x31), uint32_t(KEY_1));
  EXPECT_EQ(evdev_for(0x7B), uint32_t(KEY_F12));
  EXPECT_EQ(evdev_for(0xFF), 0u);
}

TEST(WaylandDriver, RootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  const char* old = std::getenv("XDG_SESSION_TYPE");
  std::string saved = old ? old : "";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto d = DesktopDriver::create("desktop", real_steady_clock());
  if (old) {
    ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_SESSION_TYPE");
  }
  EXPECT_EQ(code_of(d), kErrElevated);
}

TEST(WaylandDriver, InputArrivesWhereSentAndHeldInputIsLetGo) {
  if (!platform::testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto client = WaylandClient::start(**m, 0x808080);
  ASSERT_TRUE(client) << client.error().text();
  WaylandClient& c = **client;
  auto lock = std::make_shared<FlagLock>();
  // What the startup check's probes run: a small capture and a driver that is not kept.
  auto probe = desktopcapture::read("region:0:0:16:16");
  ASSERT_TRUE(probe) << probe.error().text();
  auto probe_driver = X11Driver::create("desktop", real_steady_clock(), lock);
  ASSERT_TRUE(probe_driver) << probe_driver.error().text();
  probe_driver = fail(Error("NONE"));

  auto made = X11Driver::create("desktop", real_steady_clock(), lock);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<DesktopDriver> d = *made;
  ASSERT_NE(dynamic_cast<WaylandDriver*>(d.get()), nullptr);

  auto expect_lines = [&](const std::function<Status()>& act, std::vector<std::string> want) {
    const size_t mark = c.lines().size();
    ASSERT_TRUE(act());
    for (const auto& w : want) {
      EXPECT_TRUE(c.wait_line(w, 10s, mark)) << w << " in " << ::testing::PrintToString(c.lines());
    }
  };
  expect_lines([&] { return d->move(32768, 32768); }, {"motion 639 359"});
  expect_lines([&] { return d->move(0, 65535); }, {"motion 0 719"});
  expect_lines(
      [&]() -> Status {
        CADREM_TRY(d->button(0, true));
        return d->button(0, false);
      },
      {"button 272 1", "button 272 0"});
  expect_lines(
      [&]() -> Status {
        CADREM_TRY(d->button(2, true));
        return d->button(2, false);
      },
      {"button 273 1", "button 273 0"});
  EXPECT_EQ(code_of(d->button(3, true)), remoteinput::kErrButtonInvalid);
  expect_lines([&] { return d->wheel(120); }, {"axis 0 -1"});
  expect_lines([&] { return d->wheel(-240); }, {"axis 0 1"});
  // The first key of the session comes through too.
  expect_lines(
      [&]() -> Status {
        CADREM_TRY(d->key("KeyA", true));
        return d->key("KeyA", false);
      },
      {"key 30 1", "key 30 0"});
  expect_lines([&] { return d->key("Digit1", true); }, {"key 2 1"});
  EXPECT_EQ(code_of(d->key("NoSuchKey", true)), remoteinput::kErrKeyInvalid);

  // A locked session refuses input and a new driver.
  lock->on = true;
  EXPECT_EQ(code_of(d->check()), kErrSecureDesktop);
  EXPECT_EQ(code_of(X11Driver::create("desktop", real_steady_clock(), lock)), kErrSecureDesktop);
  lock->on = false;
  EXPECT_TRUE(d->check());

  // Held when the driver ends: let go.
  expect_lines(
      [&]() -> Status {
        CADREM_TRY(d->key("ControlLeft", true));
        return d->button(0, true);
      },
      {"key 29 1", "button 272 1"});
  const size_t mark = c.lines().size();
  d.reset();
  made = fail(Error("NONE"));
  EXPECT_TRUE(c.wait_line("key 29 0", 10s, mark)) << ::testing::PrintToString(c.lines());
  EXPECT_TRUE(c.wait_line("key 2 0", 10s, mark));
  EXPECT_TRUE(c.wait_line("button 272 0", 10s, mark));

  // The window chosen in the portal's dialog is shared for viewing only; a window id that did
  // not come from this desktop names nothing.
  auto window =
      DesktopDriver::create(desktopcapture::portal_window_source(), real_steady_clock(), lock);
  EXPECT_EQ(code_of(window), kErrDesktopUnavailable);
  EXPECT_EQ(code_of(DesktopDriver::create("window:1a:2", real_steady_clock(), lock)),
            desktopcapture::kWindowGone);
}

TEST(WaylandDriver, MutterClosingItsSessionEndsTheRemoteSession) {
  if (!platform::testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto lock = std::make_shared<FlagLock>();
  auto d = X11Driver::create("desktop", real_steady_clock(), lock);
  ASSERT_TRUE(d) << d.error().text();
  std::atomic<int> stops{0};
  auto unwatch = watch_stop(Context::background(), [&] { ++stops; });
  ASSERT_TRUE(unwatch) << unwatch.error().text();
  EXPECT_TRUE((*d)->check());
  (*m)->stop_compositor();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(code_of((*d)->check()), kErrDesktopUnavailable);
  EXPECT_EQ(code_of((*d)->key("KeyA", true)), kErrDesktopUnavailable);
  (*unwatch)();
  // No mutter on the bus now: the desktop is unavailable, and says why.
  auto again = X11Driver::create("desktop", real_steady_clock(), lock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), kErrDesktopUnavailable);
  EXPECT_TRUE(again.error().is(platform::kWaylandUnsupported)) << again.error().text();
}

}  // namespace
}  // namespace cadrem::desktopinput
