// Capture on a GNOME Wayland desktop against a headless mutter, as an ordinary user: the
// desktop, regions and a scaled preview with the client's colours, and what a Wayland session
// without mutter says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/testing.h"
#include "platform/wayland/desktop_session.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/testing/headless_mutter.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/internal.h"
#include "screen/desktopcapture/region_selection.h"
#include "screen/desktopcapture/sources.h"

namespace cadrem::desktopcapture {
namespace {

using namespace std::chrono_literals;
using platform::testing::HeadlessMutter;
using platform::testing::WaylandClient;
using test_support::code_of;

constexpr uint32_t kLeft = 0x3366cc;
constexpr uint32_t kRight = ~kLeft & 0xFFFFFF;

uint32_t rgb_at(const Frame& f, int64_t x, int64_t y) {
  const uint8_t* p = &f.jpeg[size_t((y * f.width + x) * 4)];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Every pixel of the frame is `rgb`.
bool all_of(const Frame& f, uint32_t rgb) {
  for (int64_t y = 0; y < f.height; ++y) {
    for (int64_t x = 0; x < f.width; ++x) {
      if (rgb_at(f, x, y) != rgb) return false;
    }
  }
  return true;
}

TEST(WaylandCapture, DesktopRegionsAndPreviewsShowTheClient) {
  if (!platform::testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto client = WaylandClient::start(**m, kLeft);
  ASSERT_TRUE(client) << client.error().text();
  (*client)->send("split 1");

  auto reader = Reader::create();
  // The client's second picture reaches the stream a little after it is drawn.
  Result<Frame> desk = fail("NONE");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    desk = reader->read("desktop", 1280, 720);
    if (desk && rgb_at(*desk, 1000, 100) == kRight) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(desk) << desk.error().text();
  ASSERT_EQ(desk->width, 1280);
  ASSERT_EQ(desk->height, 720);
  EXPECT_EQ(rgb_at(*desk, 10, 10), kLeft);
  EXPECT_EQ(rgb_at(*desk, 639, 719), kLeft);
  EXPECT_EQ(rgb_at(*desk, 640, 0), kRight);
  EXPECT_EQ(rgb_at(*desk, 1279, 719), kRight);

  struct Case {
    const char* source;
    int64_t w, h;
    uint32_t left, right;  // the frame's first and last column
  } cases[] = {
      {"region:100:100:64:32", 64, 32, kLeft, kLeft},
      {"region:700:600:64:32", 64, 32, kRight, kRight},
      {"region:620:0:40:20", 40, 20, kLeft, kRight},
      {"primary", 1280, 720, kLeft, kRight},
  };
  for (const auto& c : cases) {
    auto f = reader->read(c.source, 1280, 720);
    ASSERT_TRUE(f) << c.source << ": " << f.error().text();
    EXPECT_EQ(f->width, c.w) << c.source;
    EXPECT_EQ(f->height, c.h) << c.source;
    EXPECT_EQ(rgb_at(*f, 0, c.h - 1), c.left) << c.source;
    EXPECT_EQ(rgb_at(*f, c.w - 1, 0), c.right) << c.source;
    if (c.left == c.right) {
      EXPECT_TRUE(all_of(*f, c.left)) << c.source;
    }
    auto b = resolve_bounds(c.source);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->width, c.w);
  }
  // A region split at the middle keeps its columns where they were.
  auto mid = reader->read("region:620:0:40:20", 1280, 720);
  ASSERT_TRUE(mid);
  EXPECT_EQ(rgb_at(*mid, 19, 0), kLeft);
  EXPECT_EQ(rgb_at(*mid, 20, 0), kRight);

  // A one-shot preview, scaled, while the reader holds the stream.
  auto small = read_pixels("desktop", 640, 640);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->width, 640);
  EXPECT_EQ(small->height, 360);
  EXPECT_EQ(rgb_at(*small, 100, 100), kLeft);
  EXPECT_EQ(rgb_at(*small, 500, 300), kRight);
  auto jpeg = read("desktop");
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg->width, 1280);

  EXPECT_EQ(resolve_bounds("desktop").value(), (Bounds{0, 0, 1280, 720}));
  EXPECT_EQ(code_of(resolve_bounds("region:1270:0:16:16")), kRegionOutsideDesktop);
  EXPECT_EQ(code_of(reader->read("window:1a:2", 100, 100)), kWindowGone);
  EXPECT_EQ(code_of(reader->read("nonsense", 100, 100)), kSourceInvalid);
  // The one window on offer is the one chosen in the portal's dialog.
  auto listed = sources();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, portal_window_source());
  EXPECT_TRUE(valid_source((*listed)[0].id));
  EXPECT_EQ(code_of(restore_window("window:1a:2")), kWindowGone);
  EXPECT_EQ(code_of(select_region("en")), kSelectionUnsupported);
  reader->close();
}

// The window chosen in the portal's dialog, its grant kept owner-only in the data folder. A bare
// mutter lists no windows to the dialog (GNOME Shell does), so the dialog here offers the
// monitor; everything after the dialog's choice is the window source's own path.
TEST(WaylandCapture, ThePortalWindowIsChosenOnceAndRemembered) {
  if (!platform::testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto client = WaylandClient::start(**m, kLeft);
  ASSERT_TRUE(client) << client.error().text();
  const std::string data = (*m)->dir() + "/data";
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  const std::string token_file = data + "/Cadrem/Desktop/screencast-window.token";
  internal::set_portal_source(platform::PortalSource::kMonitor, 8s);
  auto direct = platform::MutterSession::open();
  ASSERT_TRUE(direct) << direct.error().text();
  const std::string source = portal_window_source();

  auto listed = sources();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, source);
  EXPECT_FALSE((*listed)[0].minimized);
  EXPECT_EQ((*listed)[0].bounds, (Bounds{}));  // unknown until the window is chosen

  // The first capture asks in the dialog.
  auto reader = Reader::create();
  auto first = std::async(std::launch::async, [&] { return reader->read(source, 640, 640); });
  auto answered = platform::testing::answer_portal_dialog(
      **direct, platform::testing::DialogAnswer::kShare, 8s);
  ASSERT_TRUE(answered) << answered.error().text();
  auto f = first.get();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->width, 640);
  EXPECT_EQ(f->height, 360);
  // The pointer the dialog's answerer moved sits in the top-left corner.
  EXPECT_EQ(rgb_at(*f, 320, 180), kLeft);
  EXPECT_EQ(rgb_at(*f, 639, 359), kLeft);
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(resolve_bounds(source).value(), (Bounds{0, 0, 1280, 720}));
  EXPECT_EQ(sources().value().at(0).bounds, (Bounds{0, 0, 1280, 720}));
  reader->close();

  // The next one, its session long gone, starts from the grant: nobody answers a dialog now.
  const auto t0 = std::chrono::steady_clock::now();
  auto again = read_pixels(source, 64, 64);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(rgb_at(*again, 32, 18), kLeft);
  EXPECT_EQ(rgb_at(*again, 63, 35), kLeft);

  // A grant the portal does not know is dropped; the dialog asks again and a new one is kept.
  {
    FILE* w = std::fopen(token_file.c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs("not-a-grant", w);
    std::fclose(w);
  }
  auto asked = std::async(std::launch::async, [&] { return read_pixels(source, 64, 64); });
  answered = platform::testing::answer_portal_dialog(**direct,
                                                     platform::testing::DialogAnswer::kShare, 8s);
  ASSERT_TRUE(answered) << answered.error().text();
  auto third = asked.get();
  ASSERT_TRUE(third) << third.error().text();
  std::string kept(64, '\0');
  {
    FILE* r = std::fopen(token_file.c_str(), "r");
    ASSERT_NE(r, nullptr);
    kept.resize(std::fread(kept.data(), 1, kept.size(), r));
    std::fclose(r);
  }
  EXPECT_FALSE(kept.empty());
  EXPECT_NE(kept, "not-a-grant");

  // Without a grant the user may cancel: nothing is captured and no grant is stored.
  ::unlink(token_file.c_str());
  auto cancelled = std::async(std::launch::async, [&] { return read_pixels(source, 64, 64); });
  answered = platform::testing::answer_portal_dialog(**direct,
                                                     platform::testing::DialogAnswer::kCancel, 8s);
  ASSERT_TRUE(answered) << answered.error().text();
  auto none = cancelled.get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), kCaptureUnavailable);
  EXPECT_TRUE(none.error().is(platform::kPortalCancelled)) << none.error().text();
  EXPECT_NE(::access(token_file.c_str(), F_OK), 0);
  ::unsetenv("LOCALAPPDATA");
}

// A Wayland session with no mutter on its bus (another compositor): nothing to list, and each
// capture says why.
TEST(WaylandCapture, WithoutMutterNothingIsListedAndCapturesSayWhy) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_SESSION_TYPE", {}}, {"DBUS_SESSION_BUS_ADDRESS", {}}, {"DISPLAY", {}}};
  for (auto& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cadrem-bus", 1);
  ::setenv("DISPLAY", ":99", 1);  // XWayland's would be there; it must not be used
  auto listed = sources();
  auto bounds = resolve_bounds("desktop");
  auto frame = read_pixels("region:0:0:16:16", 64, 64);
  auto reader = Reader::create();
  auto read = reader->read("desktop", 64, 64);
  reader->close();
  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  for (const auto* r : {&bounds.error(), &frame.error(), &read.error()}) {
    EXPECT_EQ(r->code(), kCaptureUnavailable);
    EXPECT_TRUE(r->is(platform::kWaylandUnsupported)) << r->text();
  }
}

}  // namespace
}  // namespace cadrem::desktopcapture
