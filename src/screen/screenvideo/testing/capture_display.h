// Test support: a fixture for tests that capture a real display: a virtual X display of
// 320x240, the real capture library (no test stand-in), a home of its own and a 90 s deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/context.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/screenvideo/gpu_reader.h"

namespace cadrem::screenvideo::testing {

class CaptureDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestLibraryVariable);
    auto x = platform::testing::Xvfb::start(320, 240);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(desktopdeps::capture_library());
    auto [ctx, cancel] =
        Context::with_timeout(Context(), std::chrono::seconds(90), real_steady_clock());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  std::unique_ptr<platform::testing::Xvfb> xvfb_;
  platform::testing::TempHome home_;
  Context ctx_;
  Canceler cancel_;
};

}  // namespace cadrem::screenvideo::testing
