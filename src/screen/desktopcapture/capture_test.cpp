/*
 * Runs captures against an Xvfb server of known size and compares the pixels with colours computed
 * from their coordinates. The fixture starts a server before each test. The test then opens
 * windows painted with a position-dependent pattern, usually back to front, places the pointer
 * where it matters, and captures by source string through the one-shot functions or a Reader.
 * Frames come back as packed RGBA, which the helpers below read and compare with an expected
 * colour for each pixel. Size fitting is checked as plain arithmetic, without a display.
 */
#include "screen/desktopcapture/capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/display/testing/xvfb.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopcapture/testing/this_process.h"

namespace cadrem::desktopcapture {
namespace {

using platform::Monitor;
using platform::Rect;
using platform::testing::CursorKind;
using platform::testing::Input;
using platform::testing::pattern_pixel;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;

using testing::kPid;

// Packs a pixel as 0xRRGGBB, the form the window patterns return, and drops alpha. In a frame 320
// wide, pixel (2, 1) starts at byte (320 + 2) × 4 = 1288. Nothing checks the range, so x and y
// must lie inside the frame.
uint32_t at(const Frame& f, int64_t x, int64_t y) {
  const uint8_t* p = &f.jpeg[size_t((y * f.width + x) * 4)];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Pixels that differ from `want`, after checking the layout and that every alpha is 255.
int64_t mismatches(const Frame& f, const std::function<uint32_t(int64_t, int64_t)>& want) {
  EXPECT_EQ(f.jpeg.size(), size_t(f.width * f.height * 4));
  int64_t bad = 0;
  for (int64_t y = 0; y < f.height; ++y) {
    for (int64_t x = 0; x < f.width; ++x) {
      // A wrong alpha ends the count with -1, which no count can equal, so a caller expecting 0
      // still fails.
      if (f.jpeg[size_t((y * f.width + x) * 4 + 3)] != 255) return -1;
      if (at(f, x, y) != want(x, y)) ++bad;
    }
  }
  return bad;
}

// Distinct 8 × 8 blocks: a scaled picture keeps each block's colour at its centre.
uint32_t block_pixel(int x, int y) {
  // Pixel (44, 36) is in block (5, 4): red 5 × 37 = 185, green 4 × 53 = 212, blue 9 × 11 = 99, so
  // 0xB9D463. Both 37 and 53 are odd, so red and green repeat only after 256 blocks, or 2048
  // pixels; no two blocks of a 1280 × 800 screen share a colour.
  uint32_t bx = uint32_t(x / 8), by = uint32_t(y / 8);
  return (bx * 37 & 0xFF) << 16 | (by * 53 & 0xFF) << 8 | ((bx + by) * 11 & 0xFF);
}

TEST(OutputSize, FitsIntoTheBox) {
  struct Case {
    int64_t w, h, wmax, hmax, ow, oh;
  };
  // The tighter side decides and the other is rounded down: 1080 × 1920 is bound by height 900,
  // and 1080 × 900 / 1920 = 506.25 gives 506. For 1000 × 10 in a 50-wide box the height would be
  // 10 × 50 / 1000, which is 0.
  const Case cases[] = {
      {3840, 2160, 1280, 900, 1280, 720}, {1080, 1920, 1280, 900, 506, 900},
      {100, 100, 1280, 900, 100, 100},    {7680, 4320, 3840, 2160, 3840, 2160},
      {1000, 10, 50, 50, 50, 0},  // too flat to keep a row
  };
  for (const auto& c : cases) {
    auto r = output_size(c.w, c.h, c.wmax, c.hmax);
    // An expected height of 0 marks a case that must fail instead of returning an empty size.
    if (c.oh == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), kCaptureUnavailable);
      continue;
    }
    ASSERT_TRUE(r) << c.w << "x" << c.h;
    EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{c.ow, c.oh})) << c.w << "x" << c.h;
  }
  // A box without a positive width is an error too, even for an ordinary source.
  EXPECT_FALSE(output_size(100, 100, 0, 100));
  EXPECT_FALSE(output_size(100, 100, -5, 100));
}

class CaptureOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override { start(1280, 800); }

  void start(int w, int h) {
    // The old server object is destroyed before the next one is started, so the two never overlap
    // when a test replaces the server that SetUp made.
    xvfb_.reset();
    auto x = Xvfb::start(w, h);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
  }

  std::unique_ptr<TestWindow> window(WindowSpec spec) {
    auto w = TestWindow::create(spec);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return nullptr;
    // A window that is unmapped or told not to paint has no painting to wait for, so waiting is
    // limited to those that do both.
    if (spec.map && spec.paint) {
      EXPECT_TRUE((*w)->wait_painted());
    }
    return std::move(*w);
  }

  // Test windows are locals of the test body, so they are destroyed before this member takes the
  // server away.
  std::unique_ptr<Xvfb> xvfb_;
};

// A known pattern over the whole screen, captured through every source kind.
TEST_F(CaptureOnDisplay, EverySourceKindMatchesPixelForPixel) {
  // The primary is the right-hand monitor, so the virtual origin is not the root origin and the
  // left monitor gets negative virtual x. Mixing up the two systems would shift the picture by 480
  // pixels.
  ASSERT_TRUE(xvfb_->set_monitors(
      {Monitor{Rect{0, 0, 480, 800}, false}, Monitor{Rect{480, 0, 800, 800}, true}}));
  WindowSpec screen;
  screen.rect = {0, 0, 1280, 800};
  screen.override_redirect = true;
  screen.cursor = CursorKind::kInvisible;
  auto background = window(screen);
  WindowSpec covered;
  covered.rect = {700, 300, 300, 200};
  covered.pattern = block_pixel;
  covered.cursor = CursorKind::kInvisible;
  auto target = window(covered);
  WindowSpec cover;
  cover.rect = {800, 350, 300, 300};
  cover.pattern = [](int, int) { return 0x20E040u; };
  auto lid = window(cover);
  ASSERT_TRUE(background && target && lid);
  auto input = Input::open();
  ASSERT_TRUE(input);
  // The lid sets no cursor of its own, so the pointer is parked over the background, whose cursor
  // is invisible and leaves the expected pixels alone.
  ASSERT_TRUE((*input)->move(10, 10));

  // What the screen shows at a root position.
  auto screen_at = [](int64_t x, int64_t y) -> uint32_t {
    // Rectangles are tested from the topmost window down: root (850, 400) lies in both the lid and
    // the target, and the lid must win.
    if (x >= 800 && x < 1100 && y >= 350 && y < 650) return 0x20E040u;
    if (x >= 700 && x < 1000 && y >= 300 && y < 500) return block_pixel(int(x - 700), int(y - 300));
    return pattern_pixel(int(x), int(y));
  };
  struct Case {
    std::string source;
    int64_t w, h;
    std::function<uint32_t(int64_t, int64_t)> want;
  };
  // Expected colours are asked for in frame coordinates, so each case adds its root offset:
  // virtual x -400 is root 80, and 300 is root 780. The region at 300:250 crosses the background,
  // the target and the lid.
  const Case cases[] = {
      // Virtual x 0 is root x 480, where the primary begins.
      {"primary", 800, 800, [&](int64_t x, int64_t y) { return screen_at(x + 480, y); }},
      {"desktop", 1280, 800, screen_at},
      {"region:-400:40:200:100", 200, 100,
       [&](int64_t x, int64_t y) { return screen_at(x + 80, y + 40); }},
      {"region:300:250:300:200", 300, 200,
       [&](int64_t x, int64_t y) { return screen_at(x + 780, y + 250); }},
      // The window is half covered; its own picture comes back whole.
      {window_source_id(target->id(), kPid), 300, 200,
       [](int64_t x, int64_t y) { return block_pixel(int(x), int(y)); }},
  };
  for (const auto& c : cases) {
    // The box is larger than every source here, so nothing is scaled and exact equality can be
    // asked for.
    auto f = read_pixels(c.source, 4000, 4000);
    ASSERT_TRUE(f) << c.source << ": " << f.error().text();
    EXPECT_EQ(f->width, c.w) << c.source;
    EXPECT_EQ(f->height, c.h) << c.source;
    EXPECT_EQ(mismatches(*f, c.want), 0) << c.source;
  }
}

TEST_F(CaptureOnDisplay, ScalesDownKeepingTheAspect) {
  WindowSpec spec;
  spec.rect = {0, 0, 1280, 800};
  spec.override_redirect = true;
  spec.pattern = block_pixel;
  spec.cursor = CursorKind::kInvisible;
  auto background = window(spec);
  WindowSpec portrait;
  portrait.rect = {700, 100, 200, 400};
  portrait.pattern = block_pixel;
  portrait.cursor = CursorKind::kInvisible;
  auto tall = window(portrait);
  ASSERT_TRUE(background && tall);

  // Half size: each 8 × 8 block becomes 4 × 4, whose inner pixels keep its colour.
  auto half = read_pixels("region:0:0:512:256", 256, 1000);
  ASSERT_TRUE(half) << half.error().text();
  ASSERT_EQ(half->width, 256);
  ASSERT_EQ(half->height, 128);
  int64_t bad = 0;
  // Samples (1, 1) and (2, 2) of each 4 × 4 block and skips its rim, where scaling may blend
  // neighbouring colours. Both samples come from the same source block, so one expected colour
  // serves for both.
  for (int64_t y = 1; y < half->height; y += 4) {
    for (int64_t x = 1; x < half->width; x += 4) {
      if (at(*half, x, y) != block_pixel(int(x * 2), int(y * 2))) ++bad;
      if (at(*half, x + 1, y + 1) != block_pixel(int(x * 2), int(y * 2))) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);

  // Height is the limit: 200 × 100 / 400 = 50.
  auto w = read_pixels(window_source_id(tall->id(), kPid), 1280, 100);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->width, 50);
  EXPECT_EQ(w->height, 100);

  // The JPEG snapshot fits 1280 × 900: this 1280 × 800 screen keeps its size.
  auto jpeg = read("primary");
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg->width, 1280);
  EXPECT_EQ(jpeg->height, 800);
  tjhandle h = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(h, jpeg->jpeg.data(), jpeg->jpeg.size(), &jw, &jh, &sub, &cs), 0);
  std::vector<uint8_t> rgb(size_t(jw * jh * 3));
  // A pitch of 0 means rows without padding, which the index into rgb below relies on.
  ASSERT_EQ(
      tjDecompress2(h, jpeg->jpeg.data(), jpeg->jpeg.size(), rgb.data(), jw, 0, jh, TJPF_RGB, 0),
      0);
  tjDestroy(h);
  EXPECT_EQ(jw, 1280);
  EXPECT_EQ(jh, 800);
  // Lossy, but a block's centre stays close to its colour.
  const uint8_t* p = &rgb[size_t((36 * 1280 + 44) * 3)];
  // Pixel (44, 36) is in the middle of the block covering 40 to 47 by 32 to 39, away from the
  // edges where JPEG loss is greatest.
  const uint32_t want = block_pixel(44, 36);
  EXPECT_NEAR(p[0], int(want >> 16), 12);
  EXPECT_NEAR(p[1], int((want >> 8) & 0xFF), 12);
  EXPECT_NEAR(p[2], int(want & 0xFF), 12);
}

TEST_F(CaptureOnDisplay, CursorIsDrawnAtItsHotspotAndOnlyOverItsWindow) {
  WindowSpec spec;
  spec.rect = {0, 0, 1280, 800};
  spec.override_redirect = true;
  spec.pattern = [](int, int) { return 0x000000FFu; };
  spec.cursor = CursorKind::kRedBlock;
  auto background = window(spec);
  WindowSpec other;
  other.rect = {600, 100, 200, 200};
  other.pattern = [](int, int) { return 0x00FF00u; };
  other.cursor = CursorKind::kRedBlock;
  auto target = window(other);
  ASSERT_TRUE(background && target);
  auto input = Input::open();
  ASSERT_TRUE(input);
  using platform::testing::kRedCursorHotX;
  using platform::testing::kRedCursorHotY;

  // Over a region, at full size: the 8 × 8 block with its hotspot on the pointer.
  ASSERT_TRUE((*input)->move(150, 120));
  auto f = read_pixels("region:100:100:200:100", 200, 100);
  ASSERT_TRUE(f) << f.error().text();
  // The pointer at root (150, 120) is (50, 20) inside a region that starts at (100, 100); the
  // image's corner lies one hotspot offset up and left of it.
  const int64_t left = 50 - kRedCursorHotX, top = 20 - kRedCursorHotY;
  EXPECT_EQ(mismatches(*f,
                       [&](int64_t x, int64_t y) {
                         bool in = x >= left && x < left + 8 && y >= top && y < top + 8;
                         return in ? 0xFF0000u : 0x0000FFu;
                       }),
            0);
  // At half size the block is 4 × 4 at half the offset.
  auto h = read_pixels("region:100:100:200:100", 100, 50);
  ASSERT_TRUE(h) << h.error().text();
  // One pixel in from the corner is inside the 4 × 4 block; five pixels in is just past its right
  // side, so a cursor left at full size would fail the second check.
  EXPECT_EQ(at(*h, (50 - kRedCursorHotX) / 2 + 1, (20 - kRedCursorHotY) / 2 + 1), 0xFF0000u);
  EXPECT_EQ(at(*h, (50 - kRedCursorHotX) / 2 + 5, (20 - kRedCursorHotY) / 2 + 1), 0x0000FFu);

  // A pointer over another window is not part of this window's picture.
  const std::string id = window_source_id(target->id(), kPid);
  ASSERT_TRUE((*input)->move(150, 120));
  auto away = read_pixels(id, 200, 200);
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(mismatches(*away, [](int64_t, int64_t) { return 0x00FF00u; }), 0);
  ASSERT_TRUE((*input)->move(650, 150));
  auto over = read_pixels(id, 200, 200);
  ASSERT_TRUE(over) << over.error().text();
  // Root (650, 150) is (50, 50) in the window at (600, 100). The block is 8 pixels wide, so (60,
  // 60) is beyond it and shows the window's own green.
  EXPECT_EQ(at(*over, 50, 50), 0xFF0000u);
  EXPECT_EQ(at(*over, 60, 60), 0x00FF00u);
}

TEST_F(CaptureOnDisplay, WindowFailures) {
  WindowSpec spec;
  spec.rect = {100, 100, 200, 200};
  auto gone = window(spec);
  // Covered and never repainting: the hidden part cannot be had.
  spec.rect = {400, 100, 200, 200};
  spec.paint = false;
  auto silent = window(spec);
  // Paints, but nothing but black.
  spec.rect = {700, 100, 200, 200};
  spec.paint = true;
  spec.pattern = [](int, int) { return 0u; };
  auto black = window(spec);
  WindowSpec cover;
  cover.rect = {450, 150, 100, 100};
  auto lid = window(cover);
  ASSERT_TRUE(gone && silent && black && lid);
  // The id is taken while the window exists, so that the source string stays well formed and only
  // the window is missing.
  const std::string gone_id = window_source_id(gone->id(), kPid);
  ASSERT_TRUE(gone->destroy());
  struct Case {
    std::string source;
    std::string_view error;
  };
  // A live window named with another process id counts as gone, just like a destroyed one. The
  // region fails because 1200 + 100 passes the right edge at 1280.
  const Case cases[] = {
      {gone_id, kWindowGone},
      {window_source_id(black->id(), kPid + 1), kWindowGone},
      {window_source_id(silent->id(), kPid), kWindowRenderUnavailable},
      {window_source_id(black->id(), kPid), kWindowRenderUnavailable},
      {"window:0x1:1", kSourceInvalid},
      {"region:1200:0:100:100", kRegionOutsideDesktop},
  };
  for (const auto& c : cases) {
    auto f = read_pixels(c.source, 640, 480);
    ASSERT_FALSE(f) << c.source;
    EXPECT_EQ(f.error().code(), c.error) << c.source << ": " << f.error().text();
    // The snapshot path must report the same code as the pixel path for each source.
    auto j = read(c.source);
    ASSERT_FALSE(j) << c.source;
    EXPECT_EQ(j.error().code(), c.error) << c.source;
  }
}

TEST_F(CaptureOnDisplay, ReaderServesFramesOfEachSizeUntilClosed) {
  WindowSpec spec;
  spec.rect = {0, 0, 1280, 800};
  spec.override_redirect = true;
  spec.pattern = block_pixel;
  spec.cursor = CursorKind::kInvisible;
  auto background = window(spec);
  ASSERT_TRUE(background);
  auto reader = Reader::create();
  // The size changes and then returns, so buffers kept from one frame must not leak into the next:
  // the first and third frames have to be byte for byte equal.
  auto a = reader->read("region:0:0:400:400", 400, 400);
  auto b = reader->read("region:0:0:400:400", 200, 200);
  auto c = reader->read("region:0:0:400:400", 400, 400);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->width, 400);
  EXPECT_EQ(b->width, 200);
  EXPECT_EQ(b->jpeg.size(), size_t(200 * 200 * 4));
  EXPECT_EQ(mismatches(*c, [](int64_t x, int64_t y) { return block_pixel(int(x), int(y)); }), 0);
  EXPECT_EQ(a->jpeg, c->jpeg);
  // A bad source fails its own request only; the reads after it are still served by the same task.
  EXPECT_EQ(reader->read("nowhere", 10, 10).error().code(), kSourceInvalid);

  // Several callers at once are served one at a time.
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (reader->read("primary", 320, 200)) served++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), 4);

  reader->close();
  // A read after closing must return an error, not wait for a task that has ended.
  EXPECT_EQ(reader->read("primary", 100, 100).error().code(), kCaptureUnavailable);
  reader->close();
}

TEST_F(CaptureOnDisplay, ReaderRefusesOutputsAbove3840By2160) {
  start(3840, 2400);
  auto reader = Reader::create();
  // 3840 × 2400 is 9,216,000 pixels, above the reader's limit of 8,294,400.
  auto big = reader->read("desktop", 3840, 2400);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), kCaptureUnavailable);
  // The limit is on the output, not the source: the same desktop fits when height 2160 gives width
  // 3840 × 2160 / 2400 = 3456, or 7,464,960 pixels.
  auto fits = reader->read("desktop", 3840, 2160);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->width, 3456);
  EXPECT_EQ(fits->height, 2160);
}

}  // namespace
}  // namespace cadrem::desktopcapture
