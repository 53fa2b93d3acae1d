// The X11 driver and the stop hot key against a private X server. Input is refused to root, so
// as root (CI) the driver's cases run in a child of this test binary that drops to nobody first.
#include "screen/desktopinput/driver.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "platform/display/input.h"
#include "platform/display/overlay_window.h"
#include "platform/display/testing/xvfb.h"
#include "platform/session/testing/lock_bus.h"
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

// Works as any user for its first half: create checks the source before the user id, so a bad
// source reports kSourceInvalid to root as well. The refusal of root comes before a display is
// opened.
TEST(X11Driver, RootIsRefusedAndBadSourcesToo) {
  auto x = Xvfb::start(320, 240);
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(code_of(X11Driver::create("window:zz", real_steady_clock())),
            desktopcapture::kSourceInvalid);
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  EXPECT_EQ(code_of(X11Driver::create("desktop", real_steady_clock())), kErrElevated);
}

// Runs the DriverAsUser cases in a child process without root's rights and passes on their result
// through the child's exit status.
TEST(X11Driver, AsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "DriverAsUser runs directly";
  // Built before the fork: between fork and exec only system calls, as the parent has threads.
  std::vector<std::string> env{"HOME=/tmp"};
  // HOME is set first and the inherited one left out, so the child sees a single HOME, in a
  // directory that nobody can normally write to.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change from here until
  // execve.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The filter names only the fixture, so the child does not run this test again and fork once
  // more.
  char filter[] = "--gtest_filter=DriverAsUser.*";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: groups and group id can only be dropped while still root, so setuid comes
    // last. Exit status 90 means dropping the rights failed, 91 that execve did.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(90);
    }
    ::execve(self, argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so a death by signal is
  // reported first.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged cases failed (their output is above)";
}

class DriverAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test's body, so the null display_ and xvfb_ are not touched.
    if (::geteuid() == 0) GTEST_SKIP() << "run by X11Driver.AsAnUnprivilegedUser";
    auto x = Xvfb::start(1920, 1080);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    auto d = platform::Display::open();
    ASSERT_TRUE(d);
    display_ = std::move(*d);
  }
  // Returns a painted window, or null after recording a failure; a fatal ASSERT cannot be used in
  // a function that returns a value, so callers must test the result.
  std::unique_ptr<TestWindow> window(platform::Rect r) {
    WindowSpec spec;
    spec.rect = r;
    auto w = TestWindow::create(spec);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return nullptr;
    EXPECT_TRUE((*w)->wait_painted());
    return std::move(*w);
  }
  // Gives (-1, -1) when the pointer cannot be read, which matches no position expected here.
  std::pair<int64_t, int64_t> pointer() {
    auto p = display_->pointer();
    EXPECT_TRUE(p);
    return p ? std::pair(p->x, p->y) : std::pair<int64_t, int64_t>(-1, -1);
  }
  // Declared before display_ so that it is destroyed after it: the connection closes while its
  // server still runs.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<platform::Display> display_;
};

TEST_F(DriverAsUser, PointerLandsOnTheSourcesPixels) {
  struct Case {
    std::string source;
    uint16_t x, y;
    int64_t px, py;
  };
  // The range 0..65535 spans the first to the last pixel, rounding down. On 1920 pixels, 32768 *
  // 1919 / 65535 is 959.5 and gives 959; in the region, 65535 gives 100 + 199 = 299 across and 50
  // + 99 = 149 down.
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
  // -240 makes two clicks of button 5. The 1 below is less than a notch, 1 / 120 being 0, and is
  // raised to one click of button 4.
  EXPECT_TRUE((*d)->wheel(-240));
  EXPECT_TRUE((*d)->wheel(1));
}

TEST_F(DriverAsUser, KeysGoToTheFocusedWindowAndAWindowSourceMustBeInFront) {
  auto shared = window({10, 10, 200, 150});
  auto other = window({300, 10, 200, 150});
  ASSERT_TRUE(shared && other);
  // A key press to a window source is refused unless that window is in front, even for the first
  // one, so focus has to be set before it.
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
  // The key event reaches the window's own connection some time after key returns, so this polls
  // for up to two seconds.
  for (int i = 0; i < 100 && shared->keys_pressed().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shared->keys_pressed(), std::vector<uint8_t>{*a});

  // Leaves Shift held while the focus moves away, to show that key tests the foreground for
  // presses only; otherwise the key would stay stuck down.
  ASSERT_TRUE((*d)->key("ShiftLeft", true));
  ASSERT_TRUE(other->set_focus());
  EXPECT_EQ(code_of((*d)->key("KeyB", true)), kErrNotForeground);
  EXPECT_TRUE((*d)->key("ShiftLeft", false));            // a release always goes through
  EXPECT_EQ(code_of((*d)->check()), kErrNotForeground);  // input has gone to it before
  EXPECT_EQ(code_of((*d)->move(0, 0)), kErrNotForeground);
  ASSERT_TRUE(shared->set_focus());
  // The driver still remembers that input was injected; check passes again only because the window
  // is back in front.
  EXPECT_TRUE((*d)->check());
}

// Whatever holds the keyboard (a menu of our own window, another client, the region overlay) or
// blanks the screen, input is still ready and goes where a person's would.
TEST_F(DriverAsUser, GrabsAndABlankedScreenRefuseNothing) {
  // Made before any grab, so each stage tests both a driver already in use and the creation of a
  // new one, which ends with its own check.
  auto d = X11Driver::create("desktop", real_steady_clock());
  ASSERT_TRUE(d) << d.error().text();
  auto in = platform::InputConnection::open();
  ASSERT_TRUE(in);
  auto escape = (*in)->keycode(0xFF1B);
  ASSERT_TRUE(escape);

  // A popup menu: an override-redirect window of a client that grabs keyboard and pointer.
  WindowSpec spec;
  spec.rect = {40, 40, 120, 200};
  spec.override_redirect = true;
  auto popup = TestWindow::create(spec);
  ASSERT_TRUE(popup) << popup.error().text();
  ASSERT_TRUE((*popup)->wait_painted());
  xcb_connection_t* pc = (*popup)->connection();
  // The request can be answered and still not grant the grab, hence the test of status as well as
  // of the reply. The reply is allocated by xcb and freed by the caller.
  auto* kg = xcb_grab_keyboard_reply(pc,
                                     xcb_grab_keyboard(pc, 0, (*popup)->id(), XCB_CURRENT_TIME,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                     nullptr);
  ASSERT_TRUE(kg && kg->status == XCB_GRAB_STATUS_SUCCESS);
  free(kg);
  auto* pg = xcb_grab_pointer_reply(
      pc,
      xcb_grab_pointer(pc, 0, (*popup)->id(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                       XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  ASSERT_TRUE(pg && pg->status == XCB_GRAB_STATUS_SUCCESS);
  free(pg);
  EXPECT_TRUE((*d)->check());
  EXPECT_TRUE(X11Driver::create("desktop", real_steady_clock()));
  // The popup was never given the focus; its keyboard grab is what brings the key to it.
  ASSERT_TRUE((*d)->key("Escape", true));
  ASSERT_TRUE((*d)->key("Escape", false));
  for (int i = 0; i < 100 && (*popup)->keys_pressed().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*popup)->keys_pressed(), std::vector<uint8_t>{*escape});
  // Only one client can hold the keyboard grab at a time, so the popup goes before the overlay
  // opens.
  popup->reset();

  // The region overlay holds the keyboard while it is open; Escape reaches it.
  auto overlay = platform::OverlayWindow::open(*display_, {0, 0, 1920, 1080}, "overlay");
  ASSERT_TRUE(overlay) << overlay.error().text();
  EXPECT_TRUE((*d)->check());
  EXPECT_TRUE(X11Driver::create("desktop", real_steady_clock()));
  ASSERT_TRUE((*d)->key("Escape", true));
  ASSERT_TRUE((*d)->key("Escape", false));
  bool escaped = false;
  // A turn may bring no event or one of another kind; both are passed over, for at most 50 turns.
  for (int i = 0; i < 50 && !escaped; ++i) {
    auto ev = (*overlay)->next_event(20ms);
    ASSERT_TRUE(ev);
    escaped = *ev && (*ev)->kind == platform::OverlayEvent::Kind::kKeyPress &&
              (*ev)->keysym == platform::kKeyEscape;
  }
  EXPECT_TRUE(escaped);
  overlay->reset();

  // The X server's own saver only blanks: input is ready, and the first move wakes the screen.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  // A missing reply counts as off. Waiting for the reply also sends the requests queued before it
  // on this connection, so the answer already reflects xcb_force_screen_saver.
  auto saver_on = [c] {
    auto* r = xcb_screensaver_query_info_reply(
        c, xcb_screensaver_query_info(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root),
        nullptr);
    const bool on = r && r->state == XCB_SCREENSAVER_STATE_ON;
    free(r);
    return on;
  };
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  ASSERT_TRUE(saver_on());
  EXPECT_TRUE((*d)->check());
  EXPECT_TRUE(X11Driver::create("desktop", real_steady_clock()));
  EXPECT_TRUE((*d)->move(100, 100));
  // No wait is needed: move returns success only after reading the pointer back near its target,
  // so the server has already handled the motion.
  EXPECT_FALSE(saver_on());
  xcb_disconnect(c);
}

// Two instances probe at once, many times: no probe disturbs another.
TEST_F(DriverAsUser, ProbesAtOnceAllSucceed) {
  // Counted atomically because both threads add to it; the check itself waits until they are
  // joined.
  std::atomic<int> failed{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 2; ++t) {
    probes.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!X11Driver::create("desktop", real_steady_clock())) ++failed;
      }
    });
  }
  for (auto& p : probes) p.join();
  EXPECT_EQ(failed.load(), 0);
}

// Lock sources of the test; the real one is read over a private bus below.
struct FixedLock : platform::SessionLock {
  // Starts unlocked. The test keeps a reference to the same object as the driver and changes the
  // answer between calls.
  Result<bool> answer = false;
  Result<bool> locked() override { return answer; }
};

TEST_F(DriverAsUser, ALockedSessionRefusesInput) {
  auto lock = std::make_shared<FixedLock>();
  auto d = X11Driver::create("desktop", real_steady_clock(), lock);
  ASSERT_TRUE(d) << d.error().text();
  // The driver asks its lock source anew at each check, so a lock set after creation is noticed.
  lock->answer = true;
  EXPECT_EQ(code_of((*d)->check()), kErrSecureDesktop);
  EXPECT_EQ(code_of(X11Driver::create("desktop", real_steady_clock(), lock)), kErrSecureDesktop);
  lock->answer = fail(platform::kSessionLockUnreadable);  // no answer is no input
  EXPECT_EQ(code_of((*d)->check()), kErrSecureDesktop);
  lock->answer = false;
  EXPECT_TRUE((*d)->check());

  // The drivers below get no lock of their own, so create falls back to bus_session_lock, which
  // this bus serves.
  auto bus = platform::testing::LockBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  EXPECT_TRUE(X11Driver::create("desktop", real_steady_clock()));
  (*bus)->locked = true;
  EXPECT_EQ(code_of(X11Driver::create("desktop", real_steady_clock())), kErrSecureDesktop);
}

TEST_F(DriverAsUser, StopHotKeyFiresOnceAndIsExclusive) {
  std::atomic<int> stops{0};
  auto remove = watch_stop(Context(), [&] { ++stops; });
  ASSERT_TRUE(remove) << remove.error().text();
  // X lets only one client grab a given key with given modifiers, so a second watch fails while
  // the first one lives.
  EXPECT_EQ(code_of(watch_stop(Context(), [] {})), kErrHotkeyUnavailable);
  auto in = Input::open();
  ASSERT_TRUE(in);
  // Control, Alt and Shift go down before End because the grab matches the modifiers held at the
  // moment of the press.
  for (uint32_t mod : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(mod, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*in)->key(0xFF57, true));  // End, held: repeats
  ASSERT_TRUE((*in)->key(0xFF57, false));
  for (uint32_t mod : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(mod, false));
  for (int i = 0; i < 200 && stops.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  (*remove)();
  // The count is final here: remove has joined the task, so stop can no longer run or touch stops.
  EXPECT_EQ(stops.load(), 1);
  // The join in remove also waits for the grab to be destroyed, so the same key can be registered
  // again at once.
  auto again = watch_stop(Context(), [] {});
  ASSERT_TRUE(again) << again.error().text();
  (*again)();
}

}  // namespace
}  // namespace cadrem::desktopinput
