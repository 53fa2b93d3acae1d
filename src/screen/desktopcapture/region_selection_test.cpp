/*
 * Checks the overlay's arithmetic on plain numbers, then the whole overlay on an Xvfb display. The
 * fixture puts a known pattern on the screen, runs select_region on another task, sends real
 * pointer and key input and reads pixels back from the root window. Each display test opens the
 * overlay, waits for its toolbar, acts and then reads the outcome from the future. An overlay left
 * open would hold the test until its time limit, because the future from std::async waits for its
 * task when destroyed.
 */
#include "screen/desktopcapture/region_selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/display/testing/xvfb.h"

// Fontconfig, under cairo's text, keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace cadrem::desktopcapture {
namespace {

using namespace std::chrono_literals;
using overlay::Box;
using platform::Monitor;
using platform::Rect;
using platform::testing::Input;
using platform::testing::root_pixel;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;

constexpr uint32_t kEscape = 0xFF1B, kReturn = 0xFF0D, kShift = 0xFFE1;

TEST(OverlayGeometry, ScaleFromDpi) {
  // The pairs around 143 and 144 pin the point where rounding changes, and 0 pins the lower limit.
  const std::pair<int, int64_t> cases[] = {{0, 1},   {96, 1},  {120, 1}, {143, 1},
                                           {144, 2}, {192, 2}, {240, 3}, {288, 3}};
  for (auto [dpi, scale] : cases) EXPECT_EQ(overlay::scale_for_dpi(dpi), scale) << dpi;
}

TEST(OverlayGeometry, ToolbarAndButtons) {
  auto l = overlay::layout(Bounds{0, 0, 1280, 800}, 1);
  // The full width of 660 fits, so the left edge is (1280 - 660) / 2 = 310.
  EXPECT_EQ(l.toolbar, (Box{310, 16, 970, 76}));
  EXPECT_EQ(l.buttons[0], (Box{702, 28, 782, 64}));
  EXPECT_EQ(l.buttons[1], (Box{790, 28, 870, 64}));
  EXPECT_EQ(l.buttons[2], (Box{878, 28, 958, 64}));
  EXPECT_EQ(l.hint, (Box{328, 16, 686, 76}));
  EXPECT_EQ(l.font_px, 14);

  // 144 DPI: twice the size, 32 pixels below the top of a primary that sits right of another.
  auto big = overlay::layout(Bounds{1920, 0, 3000, 2000}, 2);
  EXPECT_EQ(big.toolbar.right - big.toolbar.left, 1320);
  EXPECT_EQ(big.toolbar.bottom - big.toolbar.top, 120);
  EXPECT_EQ(big.toolbar.top, 32);
  EXPECT_EQ(big.toolbar.left, 1920 + (3000 - 1320) / 2);
  EXPECT_EQ(big.font_px, 28);

  // A narrow primary keeps 12 pixels free on each side.
  auto narrow = overlay::layout(Bounds{0, 0, 600, 800}, 1);
  // 600 - 24 = 576 is less than 660, so the width shrinks and the left edge becomes (600 - 576) /
  // 2 = 12.
  EXPECT_EQ(narrow.toolbar, (Box{12, 16, 588, 76}));
}

TEST(OverlayGeometry, Selection) {
  struct Case {
    int64_t ax, ay, bx, by;
    bool square;
    Bounds want;
  };
  // Covers drags in different directions with and without the square, and points outside the
  // overlay. In the last case the anchor itself is outside: (1300,900) is clamped to (1280,800),
  // which leaves 80 × 100 from (1200,700).
  const Case cases[] = {
      {100, 100, 400, 220, false, {100, 100, 300, 120}},
      {100, 100, 400, 220, true, {100, 100, 120, 120}},
      {400, 300, 100, 250, true, {350, 250, 50, 50}},
      {400, 300, 100, 250, false, {100, 250, 300, 50}},
      {1000, 700, 5000, 9000, false, {1000, 700, 280, 100}},  // stops at the edge
      {10, 10, -50, -50, false, {0, 0, 10, 10}},
      {1300, 900, 1200, 700, false, {1200, 700, 80, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay::selection(c.ax, c.ay, c.bx, c.by, c.square, 1280, 800), c.want)
        << c.ax << "," << c.ay << " -> " << c.bx << "," << c.by;
  }
}

// Gives each test a fresh server with the pattern window on it. The helpers work in root
// coordinates and take the toolbar's place from layout_.
class OverlayOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    auto in = Input::open();
    ASSERT_TRUE(in) << in.error().text();
    input_ = std::move(*in);
    // A known picture under the overlay.
    WindowSpec spec;
    spec.rect = {0, 0, 1280, 800};
    // Keeps a window manager from moving or framing the window, so pattern coordinates equal root
    // coordinates.
    spec.override_redirect = true;
    // Red follows x and green follows y, so a shifted picture shows up as a wrong colour. At
    // (100,350) red is 300 & 0xFF = 0x2C and green is 0x5E, giving 0x2C5E40.
    spec.pattern = [](int x, int y) {
      return uint32_t((x * 3) & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 | 0x40;
    };
    auto w = TestWindow::create(spec);
    ASSERT_TRUE(w);
    // The overlay grabs whatever is on the screen, so the pattern has to be there first.
    ASSERT_TRUE((*w)->wait_painted());
    background_ = std::move(*w);
  }

  // Starts the overlay on a task of its own and waits until its toolbar shows (after the
  // last one's is gone from the screen, so an old picture is not taken for the new one).
  std::future<Result<std::string>> open(std::string locale = "en",
                                        std::chrono::milliseconds timeout = 20s) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(wait_pixel(toolbar_point(), 0x211F1B, 3s, false));
    // The async policy forces a separate thread; a deferred task would not start until the test
    // asked for its result. Both arguments are captured by value, as the thread outlives this
    // call.
    auto f = std::async(std::launch::async,
                        [locale, timeout] { return overlay::select_region(locale, timeout); });
    EXPECT_TRUE(wait_pixel(toolbar_point(), 0x211F1B)) << "the overlay did not show";
    return f;
  }

  // A point of the toolbar's plain fill, in root coordinates.
  std::pair<int, int> toolbar_point() const {
    // 40 pixels in is past the rounded corner, and 5 pixels down is above the line of hint text.
    // With the default layout this is (350, 21).
    return {int(layout_.toolbar.left + origin_x_ + 40), int(layout_.toolbar.top + 5)};
  }
  std::pair<int, int> button_centre(int i) const {
    const Box& b = layout_.buttons[i];
    return {int((b.left + b.right) / 2 + origin_x_), int((b.top + b.bottom) / 2)};
  }
  // Four pixels in at half height lies between the outline and the centred label, so the pixel
  // shows the button's fill. For Confirm in the default layout it is (882, 46).
  std::pair<int, int> button_fill(int i) const {
    const Box& b = layout_.buttons[i];
    return {int(b.left + origin_x_ + 4), int((b.top + b.bottom) / 2)};
  }

  // With equal set to false it waits for the pixel to become anything but the wanted colour. A
  // failed read counts as neither and is tried again.
  bool wait_pixel(std::pair<int, int> at, uint32_t want, std::chrono::milliseconds limit = 3s,
                  bool equal = true) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = root_pixel(at.first, at.second);
      if (p && (*p == want) == equal) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The stop halfway gives the overlay a motion with the button down before the final one. The
  // last move fixes the size, as the release changes nothing: a drag from 100 to 116 selects 16
  // pixels.
  void drag(int x0, int y0, int x1, int y1) {
    ASSERT_TRUE(input_->move(x0, y0));
    ASSERT_TRUE(input_->button(1, true));
    ASSERT_TRUE(input_->move((x0 + x1) / 2, (y0 + y1) / 2));
    ASSERT_TRUE(input_->move(x1, y1));
    ASSERT_TRUE(input_->button(1, false));
  }

  void click(std::pair<int, int> at, int button = 1) {
    ASSERT_TRUE(input_->move(at.first, at.second));
    ASSERT_TRUE(input_->click(button));
  }

  // Turns every outcome into a string, so one EXPECT_EQ can tell a region, a cancel, an error and
  // an overlay that is still open apart. It takes the value out of the future, so it can succeed
  // once per overlay.
  static std::string finished(std::future<Result<std::string>>& f) {
    if (f.wait_for(5s) != std::future_status::ready) return "<still open>";
    auto r = f.get();
    return r ? *r : "<error " + r.error().text() + ">";
  }

  // Uses the same rounding as the overlay, or the exact comparisons would be off by one. Pure blue
  // 0x0000FF becomes 0x000078. The top byte of the argument must be zero, since the red part is
  // not masked.
  static uint32_t dim(uint32_t rgb) {
    auto c = [](uint32_t v) { return (v * 120 + 127) / 255; };
    return c(rgb >> 16) << 16 | c((rgb >> 8) & 0xFF) << 8 | c(rgb & 0xFF);
  }

  // The server is the first member and so the last destroyed, after the input and the window that
  // use it.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Input> input_;
  std::unique_ptr<TestWindow> background_;
  // Fits one 1280 × 800 monitor at 96 DPI. A test with other monitors must replace it before
  // open(), which looks for the toolbar there.
  overlay::Layout layout_ = overlay::layout(Bounds{0, 0, 1280, 800}, 1);
  int64_t origin_x_ = 0;
};

TEST_F(OverlayOnDisplay, DragAndEnterSelectOnMonitorsLeftOfThePrimary) {
  ASSERT_TRUE(xvfb_->set_monitors(
      {Monitor{Rect{0, 0, 640, 800}, false}, Monitor{Rect{640, 0, 640, 800}, true}}));
  layout_ = overlay::layout(Bounds{640, 0, 640, 800}, 1);
  auto f = open();
  // Root x = 0 is the edge of the left monitor, 640 pixels left of the primary's corner, which is
  // why the result starts at -640 while the pixel checks use 0 to 200.
  drag(0, 300, 200, 400);
  // The picture is dimmed outside the selection and untouched inside it, framed at its edge.
  const uint32_t inside = background_->spec().pattern(100, 350);
  const uint32_t outside = background_->spec().pattern(300, 350);
  EXPECT_TRUE(wait_pixel({100, 350}, inside));
  EXPECT_TRUE(wait_pixel({300, 350}, dim(outside)));
  // The frame is drawn inside the selection, so its left line is column 0 itself.
  EXPECT_TRUE(wait_pixel({0, 350}, 0xD5BB82));
  ASSERT_TRUE(input_->tap(kReturn));
  EXPECT_EQ(finished(f), "region:-640:300:200:100");
}

TEST_F(OverlayOnDisplay, EveryWayOfCancelling) {
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"escape", [&] { ASSERT_TRUE(input_->tap(kEscape)); }},
      {"cancel button", [&] { click(button_centre(1)); }},
      {"right click",
       [&] {
         click({500, 500}, 3);
       }},
      {"escape after a selection",
       [&] {
         drag(100, 100, 300, 300);
         ASSERT_TRUE(input_->tap(kEscape));
       }},
      {"another window takes the focus", [&] { ASSERT_TRUE(background_->set_focus()); }},
      {"the monitors change",
       [&] {
         ASSERT_TRUE(xvfb_->set_monitors({Monitor{Rect{0, 0, 1280, 800}, true}}));
       }},
  };
  // Every case gets an overlay of its own and must end it with an empty string, not with an error.
  // The server is shared, so the new monitor list comes last in the table.
  for (const auto& c : cases) {
    auto f = open();
    c.act();
    EXPECT_EQ(finished(f), "") << c.name;
  }
  // Unattended for longer than its limit.
  auto f = open("en", 300ms);
  EXPECT_EQ(finished(f), "");
}

TEST_F(OverlayOnDisplay, SmallSelectionCannotBeConfirmed) {
  auto f = open();
  // Reset clears, and with nothing selected Confirm does nothing.
  click(button_centre(2));
  // 10 × 40: one side reaches 16 and the other does not, which shows that both are needed.
  drag(100, 100, 110, 140);
  EXPECT_TRUE(wait_pixel(button_fill(2), 0x363029));
  ASSERT_TRUE(input_->tap(kReturn));
  click(button_centre(2));
  // That nothing happens cannot be waited for, so the overlay gets a moment to react before the
  // future is found still pending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

  // Exactly 16 on both sides is the smallest selection that can be confirmed.
  drag(100, 100, 116, 116);
  EXPECT_TRUE(wait_pixel(button_fill(2), 0xD5BB82));
  click(button_centre(0));
  // Reset has cleared the selection, so Confirm goes back to its disabled fill.
  EXPECT_TRUE(wait_pixel(button_fill(2), 0x363029));
  // Shift while dragging: 300 right and 120 down is a 120 × 120 square at the anchor.
  ASSERT_TRUE(input_->key(kShift, true));
  drag(200, 200, 500, 320);
  ASSERT_TRUE(input_->key(kShift, false));
  EXPECT_TRUE(wait_pixel(button_fill(2), 0xD5BB82));
  click(button_centre(2));
  EXPECT_EQ(finished(f), "region:200:200:120:120");
}

TEST_F(OverlayOnDisplay, OneOverlayAtATime) {
  auto f = open("zh");
  // open() has seen the toolbar, so the first call surely holds the lock and this one returns
  // without waiting.
  auto second = overlay::select_region("en", 20s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), kSelectionAlreadyOpen);
  // The first is still there and still answers.
  drag(1000, 600, 2000, 2000);
  ASSERT_TRUE(input_->tap(kReturn));
  EXPECT_EQ(finished(f), "region:1000:600:279:199");
}

// With a window manager: the program's own window in front is not in the frozen picture, and
// comes back to the front afterwards.
TEST_F(OverlayOnDisplay, OwnWindowIsLeftOutOfThePicture) {
  // The pattern window covers the whole screen and would hide the window under test.
  background_.reset();
  ASSERT_TRUE(xvfb_->start_window_manager());
  WindowSpec spec;
  spec.rect = {100, 200, 400, 300};
  spec.title = "cadrem";
  spec.pattern = [](int, int) { return 0x0000FFu; };
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->wait_painted());
  auto d = platform::Display::open();
  ASSERT_TRUE(d);
  // The window manager makes the window active in its own time, and the overlay hides nothing but
  // the active window. Up to 300 steps of 10 ms allow three seconds.
  for (int i = 0; i < 300 && (*d)->active_window() != (*w)->id(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*d)->active_window(), (*w)->id());
  ASSERT_TRUE(wait_pixel({300, 350}, 0x0000FF));

  auto f = open();
  auto under = root_pixel(300, 350);
  ASSERT_TRUE(under);
  // Were the window still in the frozen picture, this point would show its blue dimmed to
  // 0x000078.
  EXPECT_NE(*under, dim(0x0000FF));
  ASSERT_TRUE(input_->tap(kEscape));
  EXPECT_EQ(finished(f), "");
  EXPECT_TRUE(wait_pixel({300, 350}, 0x0000FF));
  // Being visible again is not enough: the window must also be the active one, which may follow
  // later.
  for (int i = 0; i < 300 && (*d)->active_window() != (*w)->id(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*d)->active_window(), (*w)->id());
}

}  // namespace
}  // namespace cadrem::desktopcapture
