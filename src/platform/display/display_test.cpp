/*
 * Tests the display layer in three settings: text helpers on literals, opening a connection
 * without a server, and live queries against an Xvfb server. The fixture starts the server, then
 * opens the connection. Each test on it sets up windows, monitors, resources or the pointer
 * through the testing helpers and reads them back through Display or Grabber. Failures are
 * compared by error code, not by text.
 */
#include "platform/display/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/secret_bytes.h"
#include "platform/display/grabber.h"
#include "platform/display/testing/xvfb.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;
using testing::CursorKind;
using testing::Input;
using testing::TestWindow;
using testing::WindowSpec;
using testing::Xvfb;

TEST(XftDpi, FromResources) {
  // An explicit 0 gives the same result as a missing entry, and 96.5 yields 96. The name must
  // match exactly: lower case or a leading asterisk does not count.
  const std::pair<const char*, int> cases[] = {
      {"Xft.dpi:\t144\n", 144}, {"Xcursor.size: 24\nXft.dpi: 120\nXft.hinting: 1\n", 120},
      {"Xft.dpi:\t96.5\n", 96}, {"Xft.dpi: big\n", 0},
      {"Xft.dpi: 0\n", 0},      {"xft.dpi: 144\n", 0},
      {"*Xft.dpi: 144\n", 0},   {"", 0},
  };
  for (auto [text, dpi] : cases) EXPECT_EQ(parse_xft_dpi(text), dpi) << text;
}

TEST(CleanText, ReplacesBadBytesAndCountsUtf16Units) {
  EXPECT_EQ(clean_text("plain", 10), "plain");
  // The literal is split because a hex escape swallows every hex digit after it, and 'b' is one.
  EXPECT_EQ(clean_text("a\xff"
                       "b",
                       10),
            "a\xEF\xBF\xBD"
            "b");
  // Each of the two bytes is replaced on its own, so one bad sequence yields two U+FFFD.
  EXPECT_EQ(clean_text("\xC0\xAF", 10), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  // The explicit length 5 keeps the NUL inside the view; the cleaned text ends before it.
  EXPECT_EQ(clean_text(std::string_view("ab\0cd", 5), 10), "ab");
  EXPECT_EQ(clean_text("abcdef", 4), "abcd");
  // U+1F600 takes two units: it does not fit in one.
  EXPECT_EQ(clean_text("a\xF0\x9F\x98\x80", 2), "a");
  // One unit for 'a' and two for the surrogate pair make exactly 3, so nothing is cut.
  EXPECT_EQ(clean_text("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
}

TEST(DisplayOpen, FailsWithoutServer) {
  const char* old = std::getenv("DISPLAY");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":4999", 1);
  auto d = Display::open();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), kDisplayUnavailable);
  ::unsetenv("DISPLAY");
  // No display name at all must give the same code as a server that cannot be reached.
  EXPECT_EQ(Display::open().error().code(), kDisplayUnavailable);
  // Without an old value the variable simply stays unset, as it was before the test.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

// Gives each test its own server and connection, since gtest builds a new fixture object per test.
// A fatal failure in SetUp keeps the test body from running, so bodies may use both pointers
// unchecked.
class DisplayOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    // open() takes no argument and finds the server through $DISPLAY, so it has to follow the
    // start.
    auto d = Display::open();
    ASSERT_TRUE(d) << d.error().text();
    display_ = std::move(*d);
  }
  // Members are destroyed in reverse order, so the connection closes before the server object goes
  // away; keep this order.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Display> display_;
};

TEST_F(DisplayOnXvfb, MonitorsResourcesAndWindowFacts) {
  auto one = display_->monitors();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().rect, (Rect{0, 0, 1280, 800}));
  EXPECT_TRUE(one->front().primary);
  // The primary is the second entry, so a result that simply marked the first monitor would fail.
  ASSERT_TRUE(xvfb_->set_monitors(
      {Monitor{Rect{0, 0, 500, 800}, false}, Monitor{Rect{500, 100, 780, 700}, true}}));
  auto two = display_->monitors();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  int primaries = 0;
  for (auto& m : *two) {
    if (m.primary) {
      ++primaries;
      EXPECT_EQ(m.rect, (Rect{500, 100, 780, 700}));
    }
  }
  EXPECT_EQ(primaries, 1);

  EXPECT_EQ(display_->dpi(), 96);
  ASSERT_TRUE(xvfb_->set_resources("Xft.antialias: 1\nXft.dpi: 144\n"));
  // Same connection, new answer: dpi() must not hold on to the 96 it returned before.
  EXPECT_EQ(display_->dpi(), 144);

  WindowSpec spec;
  spec.rect = {30, 40, 100, 60};
  spec.title = "caf\xC3\xA9";
  spec.wm_class = "Demo";
  spec.types = {"UTILITY", "NORMAL"};
  spec.desktop = 2;
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->wait_painted());
  // The window was created by this very process, so its owner is our own pid.
  auto pid = display_->window_pid((*w)->id());
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(*pid, uint32_t(::getpid()));
  auto f = display_->window_facts((*w)->id());
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->viewable);
  EXPECT_FALSE(f->iconic);
  EXPECT_EQ(f->rect, (Rect{30, 40, 100, 60}));
  EXPECT_EQ(f->title, "caf\xC3\xA9");
  EXPECT_EQ(f->wm_class, "Demo");
  EXPECT_TRUE(f->tool_like);  // the first type understood decides
  EXPECT_FALSE(f->normal_type);
  EXPECT_EQ(f->desktop, 2u);
  // Nothing has reparented the window into a frame, so it is its own top level.
  EXPECT_EQ(display_->top_level((*w)->id()), (*w)->id());

  EXPECT_TRUE(display_->client_list()->empty());
  EXPECT_FALSE(display_->has_window_manager());
  // No window manager runs here, so the test writes the client list itself.
  ASSERT_TRUE(testing::set_client_list({(*w)->id()}));
  EXPECT_EQ(*display_->client_list(), std::vector<WindowId>{(*w)->id()});

  // Kept because the id is still needed after destroy(), when the answer must be the window-gone
  // code and not a general request failure.
  const WindowId id = (*w)->id();
  ASSERT_TRUE((*w)->destroy());
  EXPECT_EQ(display_->window_facts(id).error().code(), kDisplayWindowGone);
}

TEST_F(DisplayOnXvfb, PointerAndCursorImage) {
  WindowSpec spec;
  spec.rect = {200, 200, 100, 100};
  spec.cursor = CursorKind::kRedBlock;
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->wait_painted());
  auto in = Input::open();
  ASSERT_TRUE(in);
  // (250, 260) lies inside the window, which spans 200 to 299 both ways, so its cursor and its id
  // are expected below.
  ASSERT_TRUE((*in)->move(250, 260));
  auto p = display_->pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 250);
  EXPECT_EQ(p->y, 260);
  EXPECT_EQ(p->top_level, (*w)->id());
  auto c = display_->cursor_image();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->x, 250);
  EXPECT_EQ(c->width, 8);
  EXPECT_EQ(c->hot_x, testing::kRedCursorHotX);
  EXPECT_EQ(c->hot_y, testing::kRedCursorHotY);
  // Opaque red in ARGB order: alpha FF, red FF, green and blue 0.
  EXPECT_EQ(c->argb.front(), 0xFFFF0000u);
}

TEST_F(DisplayOnXvfb, GrabsAndTheirRefusals) {
  WindowSpec spec;
  spec.rect = {100, 100, 64, 32};
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->wait_painted());
  Grabber g(*display_);
  // Both byte orders, from the screen and from the window.
  for (auto fmt : {PixelFormat::kRgba, PixelFormat::kBgra}) {
    auto s = g.grab_screen(Rect{100, 100, 64, 32}, 64, 32, fmt);
    auto v = g.grab_window((*w)->id(), 64, 32, 250ms, fmt);
    ASSERT_TRUE(s && v);
    const uint32_t want = testing::pattern_pixel(5, 7);
    // Pixel (5, 7) of a 64-wide image starts at byte (7 * 64 + 5) * 4 = 1812.
    const uint8_t* p = &s->pixels[(7 * 64 + 5) * 4];
    // Rebuilds 0xRRGGBB from either byte order, so one expected value serves both formats.
    const uint32_t got = fmt == PixelFormat::kRgba
                             ? uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]
                             : uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    EXPECT_EQ(got, want);
    EXPECT_EQ(p[3], 255);
    // Nothing covers the window and nothing is scaled, so both routes must agree byte for byte.
    EXPECT_EQ(s->pixels, v->pixels);
    // A wiped buffer handed back is the one the next grab of its size fills, whole.
    const Bytes first = s->pixels;
    const uint8_t* held = s->pixels.data();
    secure_wipe(s->pixels);
    g.recycle(std::move(s->pixels));
    auto again = g.grab_screen(Rect{100, 100, 64, 32}, 64, 32, fmt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels.data(), held);
    EXPECT_EQ(again->pixels, first);
    // One of another size is not used.
    g.recycle(Bytes(16, 0));
    // The grab needs 64 * 32 * 4 = 8192 bytes, so the 16-byte spare cannot serve it.
    auto other = g.grab_screen(Rect{100, 100, 64, 32}, 64, 32, fmt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->pixels, first);
  }
  // 1200 + 100 passes the right edge at 1280.
  EXPECT_EQ(g.grab_screen(Rect{1200, 0, 100, 100}, 100, 100, PixelFormat::kRgba).error().code(),
            kDisplayRequestFailed);
  EXPECT_EQ(g.grab_screen(Rect{0, 0, 100, 100}, 0, 100, PixelFormat::kRgba).error().code(),
            kDisplayRequestFailed);
  // An unmapped window still exists, yet it reports the same code as a destroyed one.
  ASSERT_TRUE((*w)->unmap());
  EXPECT_EQ(g.grab_window((*w)->id(), 64, 32, 250ms, PixelFormat::kRgba).error().code(),
            kDisplayWindowGone);
  ASSERT_TRUE((*w)->destroy());
  EXPECT_EQ(g.grab_window((*w)->id(), 64, 32, 250ms, PixelFormat::kRgba).error().code(),
            kDisplayWindowGone);
}

}  // namespace
}  // namespace cadrem::platform
