/*
 * Checks capture sources in two layers: the plain tests feed text and hand-built values to the
 * functions, and the SourcesOnDisplay tests run against an X server started for each of them. The
 * test process owns the windows it creates, so an identifier built with kPid matches while kPid +
 * 1 stands for a wrong owner. Except in the last test no window manager runs, so the tests set the
 * current desktop, the iconic state and the client list themselves, and must do so before calling
 * sources(). The last test repeats minimising and restoring with a real window manager.
 */
#include "screen/desktopcapture/sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/display/testing/xvfb.h"
#include "screen/desktopcapture/internal.h"
#include "screen/desktopcapture/testing/this_process.h"

namespace cadrem::desktopcapture {
namespace {

using platform::Monitor;
using platform::Rect;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;

using testing::kPid;

TEST(SourceSyntax, Forms) {
  struct Case {
    const char* source;
    bool valid;
  };
  // The limits are tested from both sides. Window ids go up to sixteen hex digits and process ids
  // up to 4294967295, and zero is refused for either. Region positions run from -32768 to 32768
  // inclusive and sides start at 16. A single sign is allowed before a region coordinate, but
  // "+-5", a leading space or an exponent is not.
  const Case cases[] = {
      {"primary", true},
      {"desktop", true},
      {"Primary", false},
      {"primary ", false},
      {"window:1A2b:42", true},
      {"window:ffffffffffffffff:4294967295", true},
      {"window:10000000000000000:1", false},  // above 64 bits
      {"window:1:4294967296", false},         // above 32 bits
      {"window:0x1a:42", false},
      {"window:1a:0", false},
      {"window:0:42", false},
      {"window:1a:42:1", false},
      {"window:1a:+42", false},
      {"window:-1a:42", false},
      {"window::42", false},
      {"window:1a", false},
      {"region:0:0:16:16", true},
      {"region:0:0:15:16", false},
      {"region:0:0:16:15", false},
      {"region:32769:0:16:16", false},
      {"region:32768:-32768:32768:32768", true},
      {"region:-32768:+5:100:100", true},
      {"region:-32769:0:100:100", false},
      {"region:+-5:0:100:100", false},
      {"region:0:0:100", false},
      {"region:0:0:100:100:1", false},
      {"region: 0:0:100:100", false},
      {"region:0:0:1e2:100", false},
      {"region:::100:100", false},
      {"", false},
      {"screen", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_source(c.source), c.valid) << c.source;
}

TEST(SourceSyntax, WindowHandle) {
  // Hex digits are read in either case but written in lower case: "window:1A2b:42" parses to
  // 0x1a2b and 42, which format as "window:1a2b:42". Two different texts can therefore name the
  // same window, so compare the parsed pair rather than the strings.
  EXPECT_EQ(window_handle("window:1A2b:42"), (std::pair<uint64_t, uint32_t>{0x1a2b, 42}));
  EXPECT_EQ(window_handle("region:0:0:16:16"), (std::pair<uint64_t, uint32_t>{0, 0}));
  EXPECT_EQ(window_handle("primary"), (std::pair<uint64_t, uint32_t>{0, 0}));
  EXPECT_EQ(window_handle("window:0:42"), (std::pair<uint64_t, uint32_t>{0, 0}));
  EXPECT_EQ(window_source_id(0x1a2b, 42), "window:1a2b:42");
}

// Bad syntax has to be reported before a display is opened, so this test stays outside the
// fixture. restore_window also answers kSourceInvalid for well-formed sources that are not
// windows, such as "primary".
TEST(SourceSyntax, InvalidNeedsNoDisplay) {
  auto b = resolve_bounds("window:0x1:1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), kSourceInvalid);
  EXPECT_EQ(restore_window("primary").error().code(), kSourceInvalid);
  EXPECT_EQ(restore_window("region:0:0:16:16").error().code(), kSourceInvalid);
}

TEST(SourceJson, FieldOrderAndKeys) {
  // The positional initialiser follows the declaration order of Source, and the exact string below
  // fixes the JSON key order too. Reordering the struct's fields breaks this line.
  Source s{"firefox-esr", true, "window:1a:7", "T \"1\"", Bounds{-640, 5, 300, 200}};
  json::Writer w;
  write_json(w, s);
  EXPECT_EQ(w.str(),
            R"({"app":"firefox-esr","minimized":true,"id":"window:1a:7","title":"T \"1\"",)"
            R"("bounds":{"x":-640,"y":5,"width":300,"height":200}})");
}

TEST(SourceProcess, UnreadableProcessIsNamedByPid) {
  // The number is above the largest process id Linux hands out, so no running process can have it.
  EXPECT_EQ(internal::window_process(999999999), "PID 999999999");
  // This is the test executable's own file name; renaming the binary breaks this check and the app
  // check in the listing test.
  EXPECT_EQ(internal::window_process(kPid), "desktopcapture_test");
}

class SourcesOnDisplay : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use xvfb_ without a
  // null check.
  void SetUp() override {
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
  }

  // Failures are reported with EXPECT because ASSERT macros need a void function; the caller gets
  // null and must check it. The wait applies only to windows that are both mapped and painted, as
  // no painting is due from the others.
  std::unique_ptr<TestWindow> window(WindowSpec spec) {
    auto w = TestWindow::create(spec);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return nullptr;
    if (spec.map && spec.paint) {
      EXPECT_TRUE((*w)->wait_painted());
    }
    return std::move(*w);
  }

  // Windows are locals of the test bodies, so they are destroyed before this member and the server
  // outlives them.
  std::unique_ptr<Xvfb> xvfb_;
};

// Two monitors, the primary on the right: the virtual screen starts left of 0.
TEST_F(SourcesOnDisplay, BoundsInVirtualScreenCoordinates) {
  // The primary monitor starts at x 640 of the X screen, so virtual x is X screen x minus 640: the
  // window placed at 100 resolves to -540.
  ASSERT_TRUE(xvfb_->set_monitors(
      {Monitor{Rect{0, 0, 640, 800}, false}, Monitor{Rect{640, 0, 640, 800}, true}}));
  WindowSpec spec;
  spec.rect = {100, 50, 300, 200};
  auto w = window(spec);
  ASSERT_TRUE(w);
  const std::string id = window_source_id(w->id(), kPid);
  struct Case {
    std::string source;
    Bounds bounds;
    std::string_view error;  // empty: resolves
  };
  // The virtual screen spans x -640 to 640 and y 0 to 800. The three outside regions miss it by
  // their left edge at -641, right edge at 600 + 100 = 700, and bottom edge at 790 + 16 = 806. The
  // last id needs 33 bits, more than an X window id has, yet it is valid syntax and so counts as a
  // gone window.
  const Case cases[] = {
      {"primary", {0, 0, 640, 800}, {}},
      {"desktop", {-640, 0, 1280, 800}, {}},
      {id, {100 - 640, 50, 300, 200}, {}},
      {"region:-640:0:1280:800", {-640, 0, 1280, 800}, {}},
      {"region:-640:+5:16:16", {-640, 5, 16, 16}, {}},
      {"region:-641:0:100:100", {}, kRegionOutsideDesktop},
      {"region:600:0:100:100", {}, kRegionOutsideDesktop},
      {"region:0:790:100:16", {}, kRegionOutsideDesktop},
      {"region:0:0:15:16", {}, kSourceInvalid},
      {window_source_id(w->id(), kPid + 1), {}, kWindowGone},
      {window_source_id(0x1ffffffffULL, kPid), {}, kWindowGone},
  };
  for (const auto& c : cases) {
    auto b = resolve_bounds(c.source);
    if (!c.error.empty()) {
      ASSERT_FALSE(b) << c.source;
      EXPECT_EQ(b.error().code(), c.error) << c.source;
    } else {
      ASSERT_TRUE(b) << c.source << ": " << b.error().text();
      EXPECT_EQ(*b, c.bounds) << c.source;
    }
  }
}

TEST_F(SourcesOnDisplay, WindowThatIsGoneHiddenOrOutOfLimits) {
  WindowSpec spec;
  auto destroyed = window(spec);
  auto hidden = window(spec);
  auto iconic = window(spec);
  // One pixel below kMinWindowSide.
  spec.rect = {10, 10, 15, 100};
  auto narrow = window(spec);
  spec.rect = {0, 0, 6000, 6000};  // 36,000,000 pixels
  spec.paint = false;
  auto huge = window(spec);
  ASSERT_TRUE(destroyed && hidden && iconic && narrow && huge);
  const std::string destroyed_id = window_source_id(destroyed->id(), kPid);
  // Shows that the window resolves while it exists, so the later kWindowGone comes from destroying
  // it.
  ASSERT_TRUE(resolve_bounds(destroyed_id));
  ASSERT_TRUE(destroyed->destroy());
  ASSERT_TRUE(hidden->unmap());
  ASSERT_TRUE(iconic->set_wm_state_iconic());
  struct Case {
    std::string source;
    std::string_view error;
  };
  // Destroyed, unmapped and iconic windows share one code, while a window that exists but breaks a
  // size limit gets kCaptureUnavailable.
  const Case cases[] = {
      {destroyed_id, kWindowGone},
      {window_source_id(hidden->id(), kPid), kWindowGone},
      {window_source_id(iconic->id(), kPid), kWindowGone},
      {window_source_id(narrow->id(), kPid), kCaptureUnavailable},
      {window_source_id(huge->id(), kPid), kCaptureUnavailable},
  };
  for (const auto& c : cases) {
    auto b = resolve_bounds(c.source);
    ASSERT_FALSE(b) << c.source;
    EXPECT_EQ(b.error().code(), c.error) << c.source;
  }
  EXPECT_EQ(restore_window(destroyed_id).error().code(), kWindowGone);
  EXPECT_EQ(restore_window(window_source_id(hidden->id(), kPid + 1)).error().code(), kWindowGone);
}

TEST_F(SourcesOnDisplay, ListsShareableWindowsInClientListOrder) {
  ASSERT_TRUE(platform::testing::set_current_desktop(1));
  auto base = [](std::string title) {
    WindowSpec s;
    s.rect = {20, 20, 120, 90};
    s.title = std::move(title);
    return s;
  };
  auto owner = window(base("owner"));
  ASSERT_TRUE(owner);
  struct Case {
    WindowSpec spec;
    bool listed;
  };
  // Creation order is also the client list order and the expected result order. The last two
  // entries are found by position further down, so add new cases before them.
  std::vector<Case> cases;
  cases.push_back({base("plain"), true});
  {
    auto s = base("dialog of owner");
    s.transient_for = owner->id();
    cases.push_back({s, false});
  }
  {
    auto s = base("owned but a normal window");
    s.transient_for = owner->id();
    // Being transient for another window excludes the dialog above, but an explicit NORMAL type
    // brings such a window back into the list.
    s.types = {"NORMAL"};
    cases.push_back({s, true});
  }
  {
    auto s = base("utility");
    s.types = {"UTILITY"};
    cases.push_back({s, false});
  }
  {
    auto s = base("dock");
    s.types = {"DOCK"};
    cases.push_back({s, false});
  }
  {
    auto s = base("no taskbar");
    s.states = {"SKIP_TASKBAR"};
    cases.push_back({s, false});
  }
  cases.push_back({base(""), false});
  {
    auto s = base("overlay");
    s.wm_class = "CadremRegionSelection";
    cases.push_back({s, false});
  }
  {
    auto s = base("tiny");
    s.rect = {0, 0, 10, 90};
    cases.push_back({s, false});
  }
  {
    auto s = base("other desktop");
    s.desktop = 0;
    cases.push_back({s, false});
  }
  {
    auto s = base("this desktop");
    s.desktop = 1;
    cases.push_back({s, true});
  }
  {
    auto s = base("sticky");
    // In the window manager hints this value means all desktops, so the window is listed although
    // the current desktop is 1.
    s.desktop = 0xFFFFFFFF;
    cases.push_back({s, true});
  }
  {
    auto s = base("withdrawn");
    s.map = false;
    cases.push_back({s, false});
  }
  cases.push_back({base("minimised"), true});
  cases.push_back({base("\xff bad \xc3 utf-8"), true});

  std::vector<std::unique_ptr<TestWindow>> windows;
  std::vector<platform::WindowId> ids;
  for (auto& c : cases) {
    windows.push_back(window(c.spec));
    ASSERT_TRUE(windows.back());
    ids.push_back(windows.back()->id());
  }
  // The minimised one moves while iconic; its listed rectangle is where it was.
  TestWindow& minimised = *windows[cases.size() - 2];
  ASSERT_TRUE(minimised.set_wm_state_iconic());
  // The owner window is left out of ids, so it is not expected in the result.
  ASSERT_TRUE(platform::testing::set_client_list(ids));

  auto list = sources();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].listed) want.push_back(window_source_id(ids[i], kPid));
  }
  std::vector<std::string> got;
  for (auto& s : *list) got.push_back(s.id);
  EXPECT_EQ(got, want);
  for (auto& s : *list) {
    EXPECT_EQ(s.app, "desktopcapture_test");
    EXPECT_EQ(s.bounds, (Bounds{20, 20, 120, 90})) << s.title;
    EXPECT_EQ(s.minimized, s.title == "minimised") << s.title;
  }
  // Each invalid byte becomes one U+FFFD. The \xc3 would open a two-byte sequence, but the space
  // after it does not continue one and is kept.
  EXPECT_EQ(list->back().title, "\xEF\xBF\xBD bad \xEF\xBF\xBD utf-8");
  // Listed yet not capturable until restored.
  EXPECT_EQ(resolve_bounds(window_source_id(minimised.id(), kPid)).error().code(), kWindowGone);
}

TEST_F(SourcesOnDisplay, EmptyListWithoutWindowManager) {
  // With no client list published, the call succeeds with an empty list instead of failing.
  auto list = sources();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
}

TEST_F(SourcesOnDisplay, AtMost128Windows) {
  auto group = platform::testing::WindowGroup::create(200);
  ASSERT_TRUE(group) << group.error().text();
  ASSERT_TRUE(platform::testing::set_client_list((*group)->ids()));
  auto list = sources();
  ASSERT_TRUE(list) << list.error().text();
  // Of 200 windows the first 128 in client list order are kept, w0 to w127.
  ASSERT_EQ(list->size(), kMaxSources);
  EXPECT_EQ(list->front().title, "w0");
  EXPECT_EQ(list->back().title, "w127");
}

// With a real window manager: minimise, list, refuse, restore.
TEST_F(SourcesOnDisplay, RestoresMinimisedWindow) {
  ASSERT_TRUE(xvfb_->start_window_manager());
  WindowSpec spec;
  spec.rect = {200, 150, 320, 240};
  spec.title = "to restore";
  auto w = window(spec);
  ASSERT_TRUE(w);
  const std::string id = window_source_id(w->id(), kPid);
  auto before = resolve_bounds(id);
  ASSERT_TRUE(before) << before.error().text();

  auto d = platform::Display::open();
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->iconify(w->id()));
  // The window manager handles the request in its own time, so this polls for about two seconds at
  // most. Running out of time is not reported here; the checks below fail instead.
  for (int i = 0; i < 200; ++i) {
    auto f = (*d)->window_facts(w->id());
    if (f && f->iconic && !f->viewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(resolve_bounds(id).error().code(), kWindowGone);
  auto list = sources();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().minimized);
  EXPECT_EQ(list->front().id, id);
  EXPECT_EQ(list->front().bounds, *before);

  EXPECT_EQ(restore_window(window_source_id(w->id(), kPid + 1)).error().code(), kWindowGone);
  auto restored = restore_window(id);
  ASSERT_TRUE(restored) << restored.error().text();
  // Nothing waits between the two calls, so restore_window must not return ok until the window can
  // be captured.
  auto after = resolve_bounds(id);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, *before);
  // Restoring a window that is not minimised just checks it.
  EXPECT_TRUE(restore_window(id));
}

}  // namespace
}  // namespace cadrem::desktopcapture
