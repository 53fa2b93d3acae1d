/*
 * Drives GPUReader from creation to close against a private X display, with a scripted fake module
 * in most tests and the real capture module in the last. A test sets the environment overrides
 * first, because create() picks the module, then asks for frames and compares the results with
 * what the fake recorded. The fake's state is shared between the test and the reader's own thread,
 * so its lists are read under its mutex. The probe's scoring functions are checked on their own
 * with plain numbers.
 */
#include "screen/screenvideo/gpu_reader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/capturemodule/capture_abi.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/screenvideo/testing/fake_module.h"

namespace cadrem::screenvideo {
namespace {

using platform::testing::Xvfb;
using testing::FakeAdapter;
using testing::FakeState;

Options light() {
  Options o = default_options();
  o.fps = 30;
  return o;
}

// Raw pixels instead of H.264: the real module answers these options with kCodecRaw.
Options direct() {
  Options o = light();
  o.compression = "direct";
  return o;
}

// A private display and the fake module in place of the real one.
class ReaderWithFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::start(320, 200);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ::setenv(kTestLibraryVariable, FAKE_MODULE, 1);
    ::unsetenv(kTestAdapterVariable);
    // Loading a file that is already loaded yields the same image, so fake_ is the very state that
    // the reader's calls into the module read and change.
    lib_ = dlopen(FAKE_MODULE, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    fake_ = reinterpret_cast<testing::FakeStateFn>(dlsym(lib_, "fake_state"))();
    fake_->reset();
  }
  void TearDown() override {
    ::unsetenv(kTestLibraryVariable);
    ::unsetenv(kTestAdapterVariable);
    // TearDown also runs after a failed SetUp, where lib_ may still be null.
    if (lib_) dlclose(lib_);
  }

  // Returns a copy, so a test can compare it after the lock is gone while the reader's thread goes
  // on recording.
  std::vector<int32_t> opened() {
    std::lock_guard lock(fake_->mu);
    return fake_->opened;
  }
  std::vector<int32_t> frame_codes() {
    std::lock_guard lock(fake_->mu);
    return fake_->frame_codes;
  }

  std::unique_ptr<Xvfb> xvfb_;
  void* lib_ = nullptr;
  FakeState* fake_ = nullptr;
};

TEST_F(ReaderWithFake, OnlyPrimaryAndWindowSourcesGetAReader) {
  EXPECT_EQ(GPUReader::create("desktop", true), nullptr);
  EXPECT_EQ(GPUReader::create("region:0:0:100:100", true), nullptr);
  // The temporary reader is destroyed at the end of the statement, so the next one starts after
  // this one has closed.
  EXPECT_NE(GPUReader::create("primary", true), nullptr);
  EXPECT_NE(GPUReader::create("window:1a:5", true), nullptr);
  // A module without the never-called capture_encode is not this program's module.
  ::setenv(kTestLibraryVariable, FAKE_MODULE_NO_ENCODE, 1);
  EXPECT_EQ(GPUReader::create("primary", true), nullptr);
}

TEST_F(ReaderWithFake, AdapterOverride) {
  struct Case {
    const char* value;
    std::vector<int32_t> opened;  // by the probe (-4, -3, -2) or by the single code
  } cases[] = {{"-2", {-2}},
               {"-1", {-1}},
               {"-4", {-4, -3, -2}},
               {"abc", {-4, -3, -2}},
               {"-2x", {-4, -3, -2}}};
  // Only -2 and -1 act as overrides here. A number outside them (-4) or text that is not wholly a
  // number (-2x) leaves the normal probe over three codes in place.
  for (const Case& c : cases) {
    fake_->reset();
    ::setenv(kTestAdapterVariable, c.value, 1);
    auto r = GPUReader::create("primary", true);
    ASSERT_NE(r, nullptr);
    auto f = r->next(Context(), light(), 0, false);
    ASSERT_TRUE(f) << c.value << ": " << f.error().text();
    // close() waits for the reader's thread to finish, so the list of opened codes is final when
    // compared.
    r->close();
    EXPECT_EQ(opened(), c.opened) << c.value;
  }
  // With the override no HDR switch happens: the open handle stays.
  fake_->reset();
  ::setenv(kTestAdapterVariable, "-2", 1);
  auto r = GPUReader::create("primary", true);
  ASSERT_TRUE(r->next(Context(), light(), 0, false));
  Options hdr = light();
  hdr.hdr = true;
  (void)r->next(Context(), hdr, 0, false);  // the fake answers with H.264: rejected, no matter
  EXPECT_EQ(opened(), std::vector<int32_t>{-2});
}

TEST(ProbeScore, MeanOfTheMiddleTimesOrTheEncodeTimeAndTenPercentToWin) {
  const std::vector<int64_t> fast(12, 5'000'000);                 // 5 ms a call, within 60 fps
  // At 60 fps a frame has about 16.7 ms. Calls of 5 ms fit, so the score is 120,000,000 / 12 =
  // 10,000,000.
  EXPECT_EQ(probe_score(fast, 12 * 10'000'000, 60), 10'000'000);  // the encode time per call
  std::vector<int64_t> slow = {1, 20'000'000, 20'000'000, 20'000'000, 20'000'000, 900'000'000};
  // The four middle times average 20,000,000 ns, over the 16.7 ms of a frame, so the factor of ten
  // applies and the zero encode time does not help.
  EXPECT_EQ(probe_score(slow, 0, 60), 200'000'000);  // smallest and largest left out, × 10
  // Five times are too few for a score, however short they are; the huge result loses to the real
  // scores above.
  EXPECT_EQ(probe_score(std::vector<int64_t>(5, 1), 5, 60), int64_t(1) << 62);
  EXPECT_FALSE(probe_prefers(9'500'000, 10'000'000));
  // Exactly 10 % better is not enough: the limit for a best of 10,000,000 is 9,000,000, and the
  // score must be below it.
  EXPECT_FALSE(probe_prefers(9'000'000, 10'000'000));
  EXPECT_TRUE(probe_prefers(8'999'999, 10'000'000));
}

TEST_F(ReaderWithFake, ProbeMeasuresEachAdapterOnce) {
  // The measured adapters: the probe keeps one of them and answers from it.
  fake_->adapters[-4] = FakeAdapter{0, 0, 10.0};
  fake_->adapters[-3] = FakeAdapter{0, 0, 1.0};
  fake_->adapters[-2] = FakeAdapter{0x887A0002};
  {
    auto r = GPUReader::create("primary", true);
    ASSERT_TRUE(r->next(Context(), direct(), 0, false));
    r->close();
    const auto codes = frame_codes();
    // One call for each of the two usable adapters and one for the answer are the least possible.
    // Which adapter wins is left unchecked.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), -4);
    EXPECT_NE(std::find(codes.begin(), codes.end(), -3), codes.end());
  }
  // Two codes on one adapter: the second is opened, seen to be the same and closed unmeasured.
  fake_->reset();
  fake_->adapters[-4] = FakeAdapter{0, 5, 2.0};
  // The shared 5 marks both codes as one adapter. The zeros in the first half did not: there both
  // codes were measured.
  fake_->adapters[-3] = FakeAdapter{0, 5, 1.0};
  fake_->adapters[-2] = FakeAdapter{0x887A0002, 0, 1.0};
  auto r = GPUReader::create("primary", true);
  ASSERT_TRUE(r->next(Context(), direct(), 0, false));
  const auto codes = frame_codes();
  r->close();
  EXPECT_EQ(opened(), (std::vector<int32_t>{-4, -3, -2}));
  // Code -3 was opened but must not have been asked for a frame, although its entry has the lower
  // last value.
  for (int32_t code : codes) EXPECT_EQ(code, -4);
  EXPECT_GE(codes.size(), 2u);  // up to 14 probe calls in 1.5 s, then the answer
  EXPECT_LE(codes.size(), 15u);
}

TEST_F(ReaderWithFake, OutputChecksAndTheStickySourceError) {
  ::setenv(kTestAdapterVariable, "-1", 1);
  // 7,682 pixels wide: the viewer would end the stream, so the reader refuses the frame.
  fake_->width = 7682;
  fake_->height = 2;
  auto r = GPUReader::create("primary", true);
  auto f = r->next(Context(), direct(), 0, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), kErrProtocol);
  auto t = r->telemetry();
  // The fake has no telemetry export: no observation.
  EXPECT_EQ(t, nullptr);
  fake_->width = 7680;
  r->close();

  fake_->reset();
  fake_->adapters[-1] = FakeAdapter{capturemodule::kSourceGone};
  // Assigning the new reader destroys the old one. The fake was reset before, so the count of
  // opened handles below belongs to this reader alone.
  r = GPUReader::create("primary", true);
  EXPECT_EQ(r->next(Context(), direct(), 0, false).error().code(), kErrSourceInvalid);
  // Once the source is reported gone, the reader remembers it and repeats the error.
  EXPECT_EQ(r->next(Context(), direct(), 0, false).error().code(), kErrSourceInvalid);
  EXPECT_EQ(opened().size(), 1u);  // the second answer did not touch the module
}

// Code -4 opens but its entry carries a failure status, while the other two refuse to open, so a
// single request uses up all three.
TEST_F(ReaderWithFake, FailuresMoveToTheNextAdapterThenNoneIsLeft) {
  fake_->adapters[-4] = FakeAdapter{0, 0, 1.0, 0x1234, 0x80004005};
  fake_->adapters[-3] = FakeAdapter{0x887A0002};
  fake_->adapters[-2] = FakeAdapter{0x887A0002};
  auto r = GPUReader::create("primary", false);
  auto f = r->next(Context(), light(), 0, false);
  ASSERT_FALSE(f);
  // The text carries the status of -3 and -2, not the 0x80004005 set for -4.
  EXPECT_EQ(f.error().text(), "SCREEN_GPU_OPEN_FAILED: 0x887a0002");
  EXPECT_EQ(r->next(Context(), light(), 0, false).error().code(), kErrGpuUnavailable);
}

// The first module call is set to be idle, so the first frame arrives with the second request, on
// the handle opened by the first.
TEST_F(ReaderWithFake, EpochForcesAKeyFrameOnANewHandleAndIdleIsPassedOn) {
  ::setenv(kTestAdapterVariable, "-1", 1);
  fake_->idle_first = 1;
  auto r = GPUReader::create("primary", false);
  auto idle = r->next_with_epoch(Context(), light(), 0, false, 9);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code(), kErrGpuIdle);
  auto f = r->next_with_epoch(Context(), light(), 0, false, 0);
  ASSERT_TRUE(f) << f.error().text();
  // Warmup marks the first frame delivered, not the first request: the idle answer did not use it
  // up, and the next frame no longer has it.
  EXPECT_TRUE(f->warmup);
  EXPECT_EQ(f->codec, kCodecH264);
  EXPECT_EQ(f->backend, "WGC / H.264 hardware");
  EXPECT_FALSE(r->next(Context(), light(), 0, false)->warmup);
  // Declared after r, so it is released before r is destroyed and the reader can still reach the
  // fake's state while closing.
  std::lock_guard lock(fake_->mu);
  ASSERT_GE(fake_->forced.size(), 2u);
  EXPECT_TRUE(fake_->forced[0]);  // opened for this request
  EXPECT_EQ(fake_->epochs[0], 9u);
  EXPECT_FALSE(fake_->forced[1]);
}

// The context is cancelled before the request is made, so the expected error does not depend on
// timing.
TEST_F(ReaderWithFake, CloseAndCancelEndPendingRequests) {
  auto r = GPUReader::create("primary", false);
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  EXPECT_EQ(r->next(ctx, light(), 0, false).error().text(), kContextCanceled);
  r->close();
  r->close();
  EXPECT_EQ(r->next(Context(), light(), 0, false).error().code(), kErrStopped);
}

// The real module, laid down and verified as at start-up.
class ReaderWithModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kTestLibraryVariable);
    ::unsetenv(kTestAdapterVariable);
    auto x = Xvfb::start(320, 200);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(desktopdeps::capture_library());
  }
  // As a member it exists before SetUp lays down the module, and being declared before xvfb_ it is
  // destroyed after the display.
  platform::testing::TempHome home_;
  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(ReaderWithModule, FramesTelemetryAndHdr) {
  // A relative override is ignored: this is the verified module.
  ::setenv(kTestLibraryVariable, "fake-capture.so", 1);
  auto r = GPUReader::create("primary", true);
  ::unsetenv(kTestLibraryVariable);
  ASSERT_NE(r, nullptr);
  auto f = r->next(Context(), light(), 0, true);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->codec, kCodecH264);
  EXPECT_EQ(f->width, 320);
  EXPECT_EQ(f->backend, "WGC / H.264 hardware");
  EXPECT_EQ(f->source_hdr, std::optional<bool>(false));
  ASSERT_NE(f->gpu, nullptr);
  EXPECT_EQ(f->gpu->outcome, "encoded");
  // The reader was created with the probe enabled, yet the observation attached to a returned
  // frame describes the request itself.
  EXPECT_FALSE(f->gpu->probe);
  ASSERT_TRUE(f->gpu->native.has_value());
  EXPECT_GE(f->gpu->native->encode_requests, 1u);
  json::Writer w;
  write_json(w, *f->gpu);
  EXPECT_NE(w.str().find("\"outcome\":\"encoded\""), std::string::npos) << w.str();

  auto raw = r->next(Context(), direct(), 100, true);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->codec, kCodecRaw);
  EXPECT_EQ(raw->height, 100);
  // Four bytes per pixel with no row padding, whatever width results from limiting the 200 rows to
  // 100.
  EXPECT_EQ(raw->data.size(), size_t(raw->width * raw->height * 4));
  EXPECT_EQ(raw->backend, "WGC / RGBA");

  // HDR: the one adapter has no HDR encoder, the others do not exist.
  Options hdr = light();
  hdr.hdr = true;
  auto h = r->next(Context(), hdr, 0, true);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "SCREEN_GPU_OPEN_FAILED: 0x887a0002");
  r->close();
  // The last observation lives in the reader, not in the module, so it can still be read after the
  // unload.
  auto closed = r->telemetry();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(probe_hdr(Context(), "primary", hdr, real_steady_clock()).error().text(),
            "SCREEN_GPU_OPEN_FAILED: 0x887a0002");
  // A source that cannot get a reader is refused with its own code, not with an open failure.
  EXPECT_EQ(probe_hdr(Context(), "desktop", hdr, real_steady_clock()).error().code(),
            kErrHdrCaptureUnsupported);
}

}  // namespace
}  // namespace cadrem::screenvideo
