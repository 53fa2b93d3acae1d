// The indicator under a private X server: where it shows, and each of its three stops. A picture
// of it is kept in the build's test-artifacts folder.
#include "desktop/indicator/indicator.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/display/input.h"
#include "platform/display/testing/xvfb.h"

namespace cadrem::indicator {
namespace {

using namespace std::chrono_literals;
using platform::testing::Input;
using platform::testing::Xvfb;

const IndicatorTexts kTexts{"Cadrem — Local connection",
                            "Stop connection\nCtrl + Alt + Shift + Esc"};

// xwininfo's view of the indicator: empty when no such window is mapped.
std::string window_info() {
  std::string cmd = "xwininfo -name '" + kTexts.title + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 512> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  if (out.find("IsViewable") == std::string::npos) return "";
  return out;
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    Context().wait_for(25ms);
  }
  return false;
}

// A PNG of a root area, written with stored deflate blocks (no compression library needed).
void write_png(const std::string& path, int w, int h, const std::vector<uint8_t>& bgrx) {
  auto crc = [](const std::string& d) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(data.size()) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &bgrx[(size_t(y) * w + x) * 4];
      raw += char(p[2]);
      raw += char(p[1]);
      raw += char(p[0]);
    }
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size(); at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z += char(at + n == raw.size() ? 1 : 0);
    z += char(n & 0xFF);
    z += char(n >> 8);
    z += char(~n & 0xFF);
    z += char((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  std::ofstream f(path, std::ios::binary);
  f << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr) << chunk("IDAT", z)
    << chunk("IEND", "");
}

void screenshot(const std::string& name, int w, int h) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> img(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, w, h, ~0u),
                          nullptr),
      std::free);
  ASSERT_TRUE(img);
  const uint8_t* d = xcb_get_image_data(img.get());
  std::vector<uint8_t> px(d, d + xcb_get_image_data_length(img.get()));
  xcb_disconnect(c);
  ASSERT_EQ(px.size(), size_t(w) * h * 4);
  std::filesystem::create_directories(CADREM_ARTIFACTS);
  write_png(std::string(CADREM_ARTIFACTS) + "/" + name, w, h, px);
}

// First: once GTK has a display, it keeps it for the whole process.
TEST(IndicatorNoDisplay, GtkCannotStart) {
  const char* old = std::getenv("DISPLAY");
  std::string keep = old ? old : "";
  ::unsetenv("DISPLAY");
  auto g = GtkThread::start();
  EXPECT_FALSE(g);
  if (!g) {
    EXPECT_EQ(g.error().code(), kErrWindowUnavailable);
  }
  Indicator ind([](std::function<void()> f) { f(); });
  auto s = ind.show(
      Context::with_cancel(Context()).first, [] {}, kTexts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kErrStopUnavailable));
  if (old) ::setenv("DISPLAY", keep.c_str(), 1);
}

// One server and one GTK loop for the whole process: GTK cannot outlive its display.
class IndicatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No accessibility bus in the test: its D-Bus connection lives as long as the process.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto x = Xvfb::start(800, 600);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x).release();
    auto g = GtkThread::start();
    ASSERT_TRUE(g) << g.error().text();
    gtk_ = std::move(*g).release();
  }
  // The loop first: once it stops, nothing reads the display that goes next.
  static void TearDownTestSuite() {
    delete gtk_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(gtk_);
    indicator_ = std::make_unique<Indicator>(gtk_->invoker());
  }
  void TearDown() override { indicator_.reset(); }
  // Shows it on a lease of its own; `stops` counts the calls of stop.
  Canceler show(std::atomic<int>& stops) {
    auto [lease, end] = Context::with_cancel(Context());
    auto s = indicator_->show(
        lease,
        [&stops, end] {
          ++stops;
          end();
        },
        kTexts);
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_TRUE(eventually([] { return !window_info().empty(); }));
    return end;
  }
  static inline Xvfb* xvfb_ = nullptr;
  static inline GtkThread* gtk_ = nullptr;
  std::unique_ptr<Indicator> indicator_;
};

TEST_F(IndicatorTest, ShowsAtItsPlaceAndTheLeaseClosesIt) {
  std::atomic<int> stops{0};
  Canceler end = show(stops);
  std::string info = window_info();
  EXPECT_NE(info.find("Absolute upper-left X:  20\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  20\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 360\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 125\n"), std::string::npos) << info;
  Context().wait_for(300ms);  // let GTK paint
  screenshot("indicator.png", 400, 170);
  end();
  EXPECT_TRUE(eventually([] { return window_info().empty(); }));
  // Freed: the key can be grabbed again.
  auto again = platform::KeyGrab::grab(0xFF1B, (1u << 0) | (1u << 2) | (1u << 3));
  EXPECT_TRUE(eventually([&] {
    if (!again) again = platform::KeyGrab::grab(0xFF1B, (1u << 0) | (1u << 2) | (1u << 3));
    return again.has_value();
  }));
}

TEST_F(IndicatorTest, TheKeyAndTheButtonEachStop) {
  auto in = Input::open();
  ASSERT_TRUE(in);
  {
    std::atomic<int> stops{0};
    show(stops);
    // With Caps Lock on too: the grab answers whatever the lock keys are.
    ASSERT_TRUE((*in)->tap(0xFFE5));
    for (uint32_t k : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(k, true));
    ASSERT_TRUE((*in)->tap(0xFF1B));
    for (uint32_t k : {0xFFE1u, 0xFFE9u, 0xFFE3u}) ASSERT_TRUE((*in)->key(k, false));
    ASSERT_TRUE((*in)->tap(0xFFE5));
    EXPECT_TRUE(eventually([&] { return stops.load() > 0; }));
    EXPECT_TRUE(eventually([] { return window_info().empty(); }));
  }
  {
    std::atomic<int> stops{0};
    show(stops);
    ASSERT_TRUE((*in)->move(20 + 12 + 160, 20 + 15 + 22));
    ASSERT_TRUE((*in)->click(1));
    EXPECT_TRUE(eventually([&] { return stops.load() > 0; }));
    EXPECT_TRUE(eventually([] { return window_info().empty(); }));
  }
}

TEST_F(IndicatorTest, AKeyHeldElsewhereLeavesNothingShown) {
  auto held = platform::KeyGrab::grab(0xFF1B, (1u << 0) | (1u << 2) | (1u << 3));
  ASSERT_TRUE(held);
  auto [lease, end] = Context::with_cancel(Context());
  auto s = indicator_->show(
      lease, [] {}, kTexts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kErrStopUnavailable));
  EXPECT_TRUE(s.error().is(platform::kDisplayKeyTaken)) << s.error().text();
  Context().wait_for(200ms);
  EXPECT_TRUE(window_info().empty());
  end();
}

}  // namespace
}  // namespace cadrem::indicator
