// The X11 driver and the stop hot key against a private X server. Input is refused to root, so
// as root (CI) the driver's cases run in a child of this test binary that drops to nobody first.
#include "screen/desktopinput/driver.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "platform/display/input.h"
#include "platform/display/testing/xvfb.h"
#include "screen/desktopcapture/sources.h"
#include "screen/remoteinput/errors.h"

namespace cadrem::desktopinput {
namespace {

using namespace std::chrono_literals;
using platform::testing::Input;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;
using test_support::code_of;

constexpr uid_t kNobody = 65534;

TEST(X11Driver, RootIsRefusedAndBadSourcesToo) {
  auto x = Xvfb::start(320, 240);
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(code_of(X11Driver::create("window:zz", real_steady_clock())),
            desktopcapture::kSourceInvalid);
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  EXPECT_EQ(code_of(X11Driver::create("desktop", real_steady_clock())), kErrElevated);
}

TEST(X11Driver, AsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "DriverAsUser runs directly";
  // Built before the fork: between fork and exec only system calls, as the parent has threads.
  std::vector<std::string> env{"HOME=/tmp"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char filter[] = "--gtest_filter=DriverAsUser.*";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(90);
    }
    ::execve(self, argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged cases failed (their output is above)";
}

class DriverAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "run by X11Driver.AsAnUnprivilegedUser";
    auto x = Xvfb::start(1920, 1080);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    auto d = platform::Display::open();
    ASSERT_TRUE(d);
    display_ = std::move(*d);
  }
  std::unique_ptr<TestWindow> window(platform::Rect r) {
    WindowSpec spec;
    spec.rect = r;
    auto w = TestWindow::create(spec);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return nullptr;
    EXPECT_TRUE((*w)->wait_painted());
    return std::move(*w);
  }
  std::pair<int64_t, int64_t> pointer() {
    auto p = display_->pointer();
    EXPECT_TRUE(p);
    return p ? std::pair(p->x, p->y) : std::pair<int64_t, int64_t>(-1, -1);
  }
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<platform::Display> display_;
};

TEST_F(DriverAsUser, PointerLandsOnTheSourcesPixels) {
  struct Case {
    std::string source;
    uint16_t x, y;
    int64_t px, py;
  };
  const Case cases[] = {
      {"desktop", 0, 0, 0, 0},
      {"desktop", 65535, 65535, 1919, 1079},
      {"desktop", 32768, 0, 959, 0},
      {"region:100:50:200:100", 0, 0, 100, 50},
      {"region:100:50:200:100", 65535, 65535, 299, 149},
  };
  for (const Case& c : cases) {
    auto d = X11Driver::create(c.source, real_steady_clock());
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->move(c.x, c.y)) << c.source;
    EXPECT_EQ(pointer(), std::pair(c.px, c.py)) << c.source << " " << c.x << "," << c.y;
  }
  auto d = X11Driver::create("desktop", real_steady_clock());
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->button(0, true));
  EXPECT_TRUE((*d)->button(0, false));
  EXPECT_EQ(code_of((*d)->button(3, true)), remoteinput::kErrButtonInvalid);
  EXPECT_TRUE((*d)->wheel(-240));
  EXPECT_TRUE((*d)->wheel(1));
}

TEST_F(DriverAsUser, KeysGoToTheFocusedWindowAndAWindowSourceMustBeInFront) {
  auto shared = window({10, 10, 200, 150});
  auto other = window({300, 10, 200, 150});
  ASSERT_TRUE(shared && other);
  ASSERT_TRUE(shared->set_focus());
  auto d = X11Driver::create(desktopcapture::window_source_id(shared->id(), uint32_t(::getpid())),
                             real_steady_clock());
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->key("KeyA", true));
  ASSERT_TRUE((*d)->key("KeyA", false));
  auto in = platform::InputConnection::open();
  ASSERT_TRUE(in);
  auto a = (*in)->keycode('a');
  ASSERT_TRUE(a);
  for (int i = 0; i < 100 && shared->keys_pressed().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shared->keys_pressed(), std::vector<uint8_t>{*a});

  ASSERT_TRUE((*d)->key("ShiftLeft", true));
  ASSERT_TRUE(other->set_focus());
  EXPECT_EQ(code_of((*d)->key("KeyB", true)), kErrNotForeground);
  EXPECT_TRUE((*d)->key("ShiftLeft", false));            // a release always goes through
  EXPECT_EQ(code_of((*d)->check()), kErrNotForeground);  // input has gone to it before
  EXPECT_EQ(code_of((*d)->move(0, 0)), kErrNotForeground);
  ASSERT_TRUE(shared->set_focus());
  EXPECT_TRUE((*d)->check());
}

TEST_F(DriverAsUser, AShownScreenSaverRefusesInput) {
  auto d = X11Driver::create("primary", real_steady_clock());
  ASSERT_TRUE(d) << d.error().text();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_EQ(code_of((*d)->check()), kErrSecureDesktop);
  EXPECT_EQ(code_of(X11Driver::create("primary", real_steady_clock())), kErrSecureDesktop);
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_TRUE((*d)->check());
  xcb_disconnect(c);
}

TEST_F(DriverAsUser, StopHotKeyFiresOnceAndIsExclusive) {
  std::atomic<int> stops{0};
  auto remove = watch_stop(Context(), [&] { ++stops; });
  ASSERT_TRUE(remove) << remove.error().text();
  EXPECT_EQ(code_of(watch_stop(Context(), [] {})), kErrHotkeyUnavailable);
  auto in = Input::open();
  ASSERT_TRUE(in);
  for (uint32_t mod : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(mod, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*in)->key(0xFF57, true));  // End, held: repeats
  ASSERT_TRUE((*in)->key(0xFF57, false));
  for (uint32_t mod : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(mod, false));
  for (int i = 0; i < 200 && stops.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  (*remove)();
  EXPECT_EQ(stops.load(), 1);
  auto again = watch_stop(Context(), [] {});
  ASSERT_TRUE(again) << again.error().text();
  (*again)();
}

}  // namespace
}  // namespace cadrem::desktopinput
