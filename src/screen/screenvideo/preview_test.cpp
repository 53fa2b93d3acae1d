/*
 * Runs preview_window against real windows on a private X display. The fixture starts the display,
 * a window manager and the capture library before each test; the tests then check the size of a
 * delivered picture and which error each kind of refusal gives.
 */
#include "screen/screenvideo/preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/screenvideo/gpu_reader.h"

namespace cadrem::screenvideo {
namespace {

using platform::Rect;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;

class PreviewOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestLibraryVariable);
    // High enough for the test window below, whose bottom edge lies at 50 + 950 = 1000.
    auto x = Xvfb::start(1280, 1024);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(xvfb_->start_window_manager());
    // Laid down at start-up, before any preview.
    ASSERT_TRUE(desktopdeps::capture_library());
  }
  // The windows belong to the test process itself, so its own process id completes the source id.
  std::string source_of(const TestWindow& w) {
    return desktopcapture::window_source_id(w.id(), uint32_t(::getpid()));
  }
  platform::testing::TempHome home_;
  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(PreviewOnDisplay, AWindowAsJpegAtTheReadersSize) {
  WindowSpec spec;
  spec.rect = Rect{50, 50, 1000, 950};
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->wait_painted());
  auto p = preview_window(Context(), source_of(**w), real_steady_clock());
  ASSERT_TRUE(p) << p.error().text();
  // Height limited to 900 rows, the aspect kept, sides even.
  EXPECT_EQ(p->height, 900);
  // 1000 * 900 / 950 is about 947.4, which drops to 947 and then to the even 946.
  EXPECT_EQ(p->width, 946);
  tjhandle d = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  ASSERT_EQ(
      tjDecompressHeader3(d, p->jpeg.data(), (unsigned long)p->jpeg.size(), &jw, &jh, &sub, &cs),
      0);
  tjDestroy(d);
  // Read from the JPEG header, so the reported size must match the encoded picture.
  EXPECT_EQ(jw, p->width);
  EXPECT_EQ(jh, p->height);
}

TEST_F(PreviewOnDisplay, Refusals) {
  EXPECT_EQ(preview_window(Context(), "desktop", real_steady_clock()).error().code(),
            desktopcapture::kCaptureUnavailable);
  EXPECT_EQ(preview_window(Context(), "region:0:0:100:100", real_steady_clock()).error().code(),
            desktopcapture::kCaptureUnavailable);
  WindowSpec spec;
  auto w = TestWindow::create(spec);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->wait_painted());
  ASSERT_TRUE((*w)->set_wm_state_iconic());
  ASSERT_TRUE((*w)->unmap());
  EXPECT_EQ(preview_window(Context(), source_of(**w), real_steady_clock()).error().code(),
            desktopcapture::kWindowGone);
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  // The window has to be back on the display, otherwise its absence would be reported before the
  // cancelled context is noticed.
  ASSERT_TRUE((*w)->map());
  ASSERT_TRUE((*w)->wait_painted(2));
  EXPECT_EQ(preview_window(ctx, source_of(**w), real_steady_clock()).error().text(),
            kContextCanceled);
}

}  // namespace
}  // namespace cadrem::screenvideo
