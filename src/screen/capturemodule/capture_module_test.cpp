// The module as the program sees it: loaded with dlopen, driven through its exports, on a private
// X server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/display/testing/xvfb.h"
#include "screen/capturemodule/capture_abi.h"
#include "screen/screenvideo/avc.h"

namespace cadrem::capturemodule {
namespace {

using platform::Monitor;
using platform::Rect;
using platform::testing::pattern_pixel;
using platform::testing::TestWindow;
using platform::testing::WindowSpec;
using platform::testing::Xvfb;
using Clock = std::chrono::steady_clock;

// Checks the built module from outside, through the function pointers that Module looks up with
// dlsym. The ModuleOnDisplay fixture starts a private X server, opens handles on it and closes
// them after the test. Its tests fill a Call, pass it through frame() or next_frame(), and examine
// the Out that comes back together with the telemetry counters of the same handle. Those counters
// add up over a handle's life, so the order of requests within a test matters. The last test loads
// a second build of the module, in which GPU work can be made to hang.
struct Module {
  void* lib = nullptr;
  CaptureOpenFn open = nullptr;
  CaptureEncodeV2Fn encode = nullptr;
  CaptureCloseFn close = nullptr;
  CaptureTelemetryFn telemetry = nullptr;
  CaptureRefreshMetricsFn refresh = nullptr;
  CaptureSourceHdrFn hdr = nullptr;
  CaptureAdapterKeyFn key = nullptr;
  CaptureStageFn stage = nullptr;

  explicit Module(const char* path) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so a lookup through
    // RTLD_DEFAULT does not find them. On failure the pointers stay null, so a test must check lib
    // before it calls anything.
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    open = reinterpret_cast<CaptureOpenFn>(dlsym(lib, "capture_open"));
    encode = reinterpret_cast<CaptureEncodeV2Fn>(dlsym(lib, "capture_encode_v2"));
    close = reinterpret_cast<CaptureCloseFn>(dlsym(lib, "capture_close"));
    telemetry = reinterpret_cast<CaptureTelemetryFn>(dlsym(lib, "capture_telemetry_v1"));
    refresh = reinterpret_cast<CaptureRefreshMetricsFn>(dlsym(lib, "capture_refresh_metrics_v1"));
    hdr = reinterpret_cast<CaptureSourceHdrFn>(dlsym(lib, "capture_source_hdr"));
    key = reinterpret_cast<CaptureAdapterKeyFn>(dlsym(lib, "capture_adapter_key"));
    stage = reinterpret_cast<CaptureStageFn>(dlsym(lib, "capture_stage"));
  }
  ~Module() {
    if (lib) dlclose(lib);
  }
  // A null handle asks for the module's own record. The check is an EXPECT because the ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  GPUStageTelemetry record(void* h) {
    GPUStageTelemetry t{};
    EXPECT_EQ(telemetry(h, &t, sizeof t), 0);
    return t;
  }
};

struct Out {
  uint32_t r = 0, width = 0, height = 0, size = 0, key = 0;
  Bytes data;
};

// The defaults ask for an ordinary raw frame: no forced key, and epoch 0, which requests no
// explicit refresh. Tests change only the fields they are about.
struct Call {
  uint32_t wait_ms = 500, max_height = 0, fps = 30, mode = kModeRaw, bitrate = 0, force = 0;
  uint64_t epoch = 0;
};

class ModuleOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override { start(640, 480); }
  // Runs before the members are destroyed, so the handles are closed while both the X server and
  // the module's code are still there.
  void TearDown() override {
    for (void* h : handles_) m_.close(h);
  }

  // Can be called again within a test to get a display of another size. A failed ASSERT leaves
  // only this function, not the test that called it.
  void start(int w, int h) {
    auto x = Xvfb::start(w, h);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    ASSERT_NE(m_.lib, nullptr) << dlerror();
  }

  void* open(uint64_t window = 0, int32_t x = 0, int32_t y = 0, int32_t adapter = -4) {
    // Starts as a non-null value so that the check below can tell whether a failed open really
    // wrote null.
    void* h = reinterpret_cast<void*>(1);
    uint32_t r = uint32_t(m_.open(window, x, y, adapter, &h));
    EXPECT_EQ(r, kOk) << std::hex << r;
    if (r != kOk) {
      EXPECT_EQ(h, nullptr);
      return nullptr;
    }
    handles_.push_back(h);
    return h;
  }

  Out frame(void* h, const Call& c) {
    Out o;
    // Room for 3840 * 2160 * 4 bytes. The largest raw frame expected here, 3732 by 2098, takes
    // 31,318,944 bytes and fits.
    o.data.resize(33'177'600);
    o.r = uint32_t(m_.encode(h, o.data.data(), uint32_t(o.data.size()), &o.width, &o.height,
                             &o.size, &o.key, c.wait_ms, c.max_height, c.fps, c.mode, c.bitrate,
                             c.force, c.epoch));
    // Cuts the buffer to what was written and empties it on any other result, so comparisons and
    // stream checks never see the unused tail.
    o.data.resize(o.r == kOk ? o.size : 0);
    return o;
  }

  // The first frame of a kind that comes, within a few seconds.
  Out next_frame(void* h, const Call& c) {
    Out o;
    // Only kNoFrame is retried; an error ends the loop at once and reaches the caller. With the
    // default wait of 500 ms, ten tries take about five seconds, after which the last kNoFrame is
    // returned.
    for (int i = 0; i < 10; ++i) {
      o = frame(h, c);
      if (o.r != kNoFrame) break;
    }
    return o;
  }

  std::unique_ptr<TestWindow> window(Rect r) {
    WindowSpec spec;
    spec.rect = r;
    auto w = TestWindow::create(spec);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return nullptr;
    // The capture must not start before the pattern is on the screen, or the pixel comparisons
    // would read an unpainted window.
    EXPECT_TRUE((*w)->wait_painted());
    return std::move(*w);
  }

  // Declared first and so destroyed last: the module is unloaded only after the server has
  // stopped.
  Module m_{CAPTURE_MODULE};
  std::unique_ptr<Xvfb> xvfb_;
  std::vector<void*> handles_;
};

// Reads a raw frame, whose rows follow each other without padding, four bytes a pixel. Bytes 0x12,
// 0x34, 0x56 become 0x123456, the form pattern_pixel returns. The frame must not be empty.
uint32_t rgb_at(const Out& o, uint32_t x, uint32_t y) {
  const uint8_t* p = &o.data[size_t(y * o.width + x) * 4];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

TEST(ModuleExports, EveryFunctionIsFoundAndNothingElse) {
  Module m(CAPTURE_MODULE);
  ASSERT_NE(m.lib, nullptr) << dlerror();
  for (const char* name :
       {"capture_open", "capture_encode_v2", "capture_encode", "capture_close",
        "capture_source_hdr", "capture_metrics", "capture_vendor", "capture_stage",
        "capture_adapter_key", "capture_telemetry_v1", "capture_refresh_metrics_v1", "capture_read",
        "capture_sample", "capture_timing", "capture_recovery_metrics"}) {
    EXPECT_NE(dlsym(m.lib, name), nullptr) << name;
  }
  // The program offers its X connect lock, which the module takes instead of its own copy's.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "cadrem_x_connect_lock"), nullptr);
  // Neither our own layers nor the libraries linked in leak out.
  for (const char* name : {"cadrem_x_connect_lock", "x264_encoder_open", "sws_getContext"}) {
    void* sym = dlsym(m.lib, name);
    Dl_info info{};
    // dlsym on a handle also searches the libraries the module depends on, so finding a symbol
    // proves nothing by itself. dladdr names the file that holds it, and only the module's own
    // file counts as a leak.
    if (sym && dladdr(sym, &info)) {
      EXPECT_EQ(std::strstr(info.dli_fname, "cadrem-capture"), nullptr) << name;
    }
  }
}

TEST(ModuleExports, TheModuleRecordWithoutAHandle) {
  Module m(CAPTURE_MODULE);
  ASSERT_NE(m.lib, nullptr);
  uint8_t buf[256];
  // A known fill shows which bytes the module touches: none when it refuses 199 bytes, and none
  // past the first 200 when it is offered 256.
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(uint32_t(m.telemetry(nullptr, buf, 199)), kInvalidArg);
  EXPECT_EQ(buf[0], 0xAB);  // nothing written
  EXPECT_EQ(uint32_t(m.telemetry(nullptr, nullptr, 200)), kInvalidArg);
  ASSERT_EQ(m.telemetry(nullptr, buf, 256), 0);
  EXPECT_EQ(buf[200], 0xAB);  // exactly 200 bytes
  GPUStageTelemetry t;
  std::memcpy(&t, buf, sizeof t);
  EXPECT_EQ(t.size, 200u);
  EXPECT_EQ(t.version, 1u);
  EXPECT_EQ(t.flags & ~kFlagStopError, kFlagModule);
  // Work done for handles is not added up in the module's record, so these stay zero here.
  EXPECT_EQ(t.frames_retrieved + t.encode_requests + t.pool_generation, 0u);
  EXPECT_EQ(t.quarantine_slots_limit, 8u);
  // Distinct from 0, the answer for a valid handle whose source is not HDR.
  EXPECT_EQ(m.hdr(nullptr), -1);
}

TEST_F(ModuleOnDisplay, Refusals) {
  void* h = open();
  ASSERT_NE(h, nullptr);
  struct Case {
    uint32_t fps, mode;
  } cases[] = {{0, 0}, {121, 0}, {30, 3}, {30, 6}};
  for (const Case& c : cases) {
    Call call;
    call.fps = c.fps;
    call.mode = c.mode;
    EXPECT_EQ(frame(h, call).r, kInvalidArg) << c.fps << " " << c.mode;
  }
  // A refused request counts both as a request and as a failure, so the four cases give 4 and 4.
  // Another encode on this handle before these lines would change the numbers.
  EXPECT_EQ(m_.record(h).encode_requests, 4u);
  EXPECT_EQ(m_.record(h).failed_requests, 4u);
  EXPECT_EQ(m_.record(h).frames_retrieved, 0u);  // refused before capturing

  uint32_t w, hh, size, key;
  uint8_t b[4];
  EXPECT_EQ(uint32_t(m_.encode(nullptr, b, 4, &w, &hh, &size, &key, 0, 0, 30, 0, 0, 0, 0)),
            kInvalidArg);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(uint32_t(m_.open(0, 5000, 10, -4, &none)), kSourceGone);  // off every monitor
  EXPECT_EQ(none, nullptr);
  // Negative numbers are not all defaults: -2 and -3 are refused, while -1, -4 and -5 are
  // accepted. 1 and 7 are indexes past the only adapter, 0.
  for (int32_t adapter : {-3, -2, 1, 7}) {
    EXPECT_EQ(uint32_t(m_.open(0, 0, 0, adapter, &none)), kAdapterNotFound) << adapter;
  }
  // Every code that means the default reaches the one adapter.
  for (int32_t adapter : {-1, -5, 0}) {
    void* other = open(0, 0, 0, adapter);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(m_.key(other), m_.key(h));
  }
  // A raw frame needs room for itself.
  Out small;
  // The frame would take 640 * 480 * 4 = 1,228,800 bytes.
  small.data.resize(100);
  EXPECT_EQ(
      uint32_t(m_.encode(h, small.data.data(), 100, &w, &hh, &size, &key, 500, 0, 30, 0, 0, 1, 0)),
      kInvalidArg);
}

TEST_F(ModuleOnDisplay, RawFrameIsTheScreenAndAStillScreenAnswersFromTheRetainedCopy) {
  auto win = window(Rect{40, 30, 200, 150});
  ASSERT_TRUE(win);
  void* h = open();
  ASSERT_NE(h, nullptr);
  Out o = next_frame(h, Call{});
  ASSERT_EQ(o.r, kOk) << std::hex << o.r;
  EXPECT_EQ(o.width, 640u);
  EXPECT_EQ(o.height, 480u);
  EXPECT_EQ(o.key, 1u);
  ASSERT_EQ(o.data.size(), size_t(640 * 480 * 4));
  int bad = 0;
  for (uint32_t y = 0; y < 150; ++y) {
    for (uint32_t x = 0; x < 200; ++x) {
      // The pattern starts at the window's corner, so screen pixel (40, 30) is compared with
      // pattern pixel (0, 0). Mismatches are counted, since a check for each of 30,000 pixels
      // could flood the log.
      if (rgb_at(o, 40 + x, 30 + y) != pattern_pixel(int(x), int(y))) ++bad;
      if (o.data[size_t((30 + y) * 640 + 40 + x) * 4 + 3] != 255) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);

  // Nothing changes: no frame after the wait.
  const auto t0 = Clock::now();
  Out still = frame(h, Call{});
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(still.r, kNoFrame);
  // The lower bound sits 50 ms under the requested 500 to allow for timer slack; the upper one is
  // wide for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));

  // A forced request is answered from the retained copy.
  Call forced;
  forced.force = 1;
  forced.wait_ms = 50;
  Out again = frame(h, forced);
  ASSERT_EQ(again.r, kOk);
  EXPECT_EQ(again.data, o.data);
  GPUStageTelemetry t = m_.record(h);
  EXPECT_EQ(t.flags & ~kFlagStopError, kFlagHandle);
  // Exactly one: the unforced request on the still screen must count as idle, not as a recovery.
  EXPECT_EQ(t.owned_recovery_encode_success, 1u);
  EXPECT_GE(t.fresh_encode_success, 1u);
  EXPECT_GE(t.idle_requests, 1u);

  // A new arrangement of the display (a new source generation) leaves the copy behind.
  ASSERT_TRUE(xvfb_->set_monitors({Monitor{Rect{0, 0, 640, 480}, true}}));
  ASSERT_TRUE(xvfb_->set_monitors(
      {Monitor{Rect{0, 0, 320, 480}, true}, Monitor{Rect{320, 0, 320, 480}, false}}));
  // Read after the monitors changed but before the next request, since it is that request which
  // must notice the change and raise the generation. The handle was opened at 0,0 and so ends up
  // on the left half, 320 wide.
  const uint64_t gen = m_.record(h).source_generation;
  Out after = next_frame(h, Call{});
  EXPECT_EQ(after.r, kOk);
  EXPECT_EQ(after.width, 320u);
  EXPECT_GT(m_.record(h).source_generation, gen);
}

TEST_F(ModuleOnDisplay, OutputSizes) {
  struct Case {
    int sw, sh;
    // Even with max_height 0 the largest screen is scaled down. At height 480 the exact width
    // would be 1920 * 480 / 1080 = 853.3, and the even 852 is expected.
    uint32_t max_height, w, h;
  } cases[] = {
      {5120, 2880, 0, 3732, 2098}, {1920, 1080, 480, 852, 480}, {1920, 1080, 720, 1280, 720}};
  for (const Case& c : cases) {
    xvfb_.reset();
    start(c.sw, c.sh);
    void* h = open();
    ASSERT_NE(h, nullptr);
    Call call;
    call.max_height = c.max_height;
    Out o = next_frame(h, call);
    ASSERT_EQ(o.r, kOk) << c.sw;
    EXPECT_EQ(o.width, c.w) << c.sw;
    EXPECT_EQ(o.height, c.h) << c.sw;
    EXPECT_EQ(o.size, c.w * c.h * 4);
    // Closed before the next round stops its server, and taken off the list so that TearDown does
    // not close it a second time.
    m_.close(h);
    handles_.clear();
  }
}

TEST_F(ModuleOnDisplay, H264KeyAndDeltaFramesPassTheStreamChecks) {
  auto win = window(Rect{10, 10, 300, 200});
  ASSERT_TRUE(win);
  void* h = open();
  ASSERT_NE(h, nullptr);
  Call c;
  c.mode = kModeLight;
  Out key = next_frame(h, c);
  ASSERT_EQ(key.r, kOk) << std::hex << key.r;
  EXPECT_EQ(key.key, 1u);
  EXPECT_GE(m_.stage(h), 10u);
  screenvideo::Frame f;
  f.data = key.data;
  f.width = int(key.width);
  f.height = int(key.height);
  f.key = true;
  f.codec = screenvideo::kCodecH264;
  EXPECT_TRUE(screenvideo::validate_avc(f)) << "key frame";

  // Changes the picture; on a still screen an unforced request would bring kNoFrame instead of a
  // delta frame.
  auto more = window(Rect{100, 100, 50, 50});
  ASSERT_TRUE(more);
  Out delta = next_frame(h, c);
  ASSERT_EQ(delta.r, kOk);
  EXPECT_EQ(delta.key, 0u);
  f.data = delta.data;
  f.key = false;
  EXPECT_TRUE(screenvideo::validate_avc(f)) << "delta frame";

  // Another compression starts a new stream with a key frame; a forced one is a key frame too.
  c.mode = kModeExtreme;
  c.wait_ms = 50;
  // The screen is still again, so forcing lets a single short request succeed without waiting for
  // a change.
  c.force = 1;
  Out extreme = frame(h, c);
  ASSERT_EQ(extreme.r, kOk);
  EXPECT_EQ(extreme.key, 1u);
  f.data = extreme.data;
  f.key = true;
  EXPECT_TRUE(screenvideo::validate_avc(f)) << "forced key frame";

  // HDR needs an encoder this build does not have.
  c.mode = kModeHdrLight;
  EXPECT_EQ(next_frame(h, c).r, kNotImplemented);
  EXPECT_EQ(m_.hdr(h), 0);
}

TEST_F(ModuleOnDisplay, ExplicitRefresh) {
  void* h = open();
  ASSERT_NE(h, nullptr);
  // Takes the first frame of the display beforehand, so that the key frame below has to come from
  // the refresh and not from the opening of the source.
  ASSERT_EQ(next_frame(h, Call{}).r, kOk);
  Call c;
  c.mode = kModeLight;
  c.epoch = 7;
  c.wait_ms = 100;
  Out o = next_frame(h, c);
  ASSERT_EQ(o.r, kOk) << std::hex << o.r;
  EXPECT_EQ(o.key, 1u);
  uint64_t epoch, pool, rebuilds, fresh, waiting, at;
  ASSERT_EQ(m_.refresh(h, &epoch, &pool, &rebuilds, &fresh, &waiting, &at), 0);
  EXPECT_EQ(epoch, 7u);
  EXPECT_EQ(waiting, 0u);
  EXPECT_GE(rebuilds, 1u);
  EXPECT_EQ(fresh, 1u);
  EXPECT_NE(at, 0u);
  // The refresh is complete; the same epoch with another profile is a mistake.
  EXPECT_EQ(frame(h, c).r, kNoFrame);
  c.fps = 60;
  EXPECT_EQ(frame(h, c).r, kProfileMismatch);
  // A new epoch begins a new refresh, waiting for a fresh frame first.
  c.fps = 30;
  c.epoch = 8;
  EXPECT_EQ(next_frame(h, c).r, kOk);
  EXPECT_EQ(uint32_t(m_.refresh(nullptr, &epoch, &pool, &rebuilds, &fresh, &waiting, &at)),
            kInvalidArg);
}

TEST_F(ModuleOnDisplay, WindowSourceFollowsItsWindow) {
  auto win = window(Rect{50, 40, 120, 90});
  ASSERT_TRUE(win);
  auto cover = window(Rect{60, 50, 100, 60});  // on top of the source
  ASSERT_TRUE(cover);
  void* h = open(win->id());
  ASSERT_NE(h, nullptr);
  Out o = next_frame(h, Call{});
  ASSERT_EQ(o.r, kOk) << std::hex << o.r;
  ASSERT_EQ(o.width, 120u);
  ASSERT_EQ(o.height, 90u);
  // The cover lies wholly inside the source and paints the same pattern from its own corner. Had
  // it been captured, source pixel (10, 10) would show pattern pixel (0, 0) and be counted as bad.
  int bad = 0;
  for (uint32_t y = 0; y < 90; ++y) {
    for (uint32_t x = 0; x < 120; ++x) bad += rgb_at(o, x, y) != pattern_pixel(int(x), int(y));
  }
  EXPECT_EQ(bad, 0) << "a covered window is captured whole";

  // Once the window is still, a forced request still gets nothing: a window source never uses
  // the retained copy.
  Call forced;
  forced.force = 1;
  forced.wait_ms = 100;
  // Drains frames still due from earlier painting, ten at most, so that the next request meets a
  // still window.
  for (int i = 0; i < 10 && frame(h, forced).r == kOk; ++i) {
  }
  EXPECT_EQ(frame(h, forced).r, kNoFrame);
  EXPECT_EQ(m_.record(h).owned_recovery_encode_success, 0u);

  ASSERT_TRUE(win->unmap());
  // An unmapped window yields kNoFrame rather than an error, and the handle must work again once
  // the window is mapped.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(h, forced).r, kNoFrame);
  ASSERT_TRUE(win->map());
  ASSERT_TRUE(win->wait_painted(2));
  Out back = next_frame(h, Call{});
  EXPECT_EQ(back.r, kOk);

  // Resized: frames of the new size.
  xcb_connection_t* c = win->connection();
  const uint32_t size[] = {160, 100};
  xcb_configure_window(c, win->id(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  // xcb only queues the request; without the flush the server might not see the new size while the
  // loop below waits.
  xcb_flush(c);
  Out resized;
  // next_frame() would not do here, because it stops at the first good frame, which may still have
  // the old width of 120.
  for (int i = 0; i < 10; ++i) {
    resized = frame(h, Call{});
    if (resized.r == kOk && resized.width == 160) break;
  }
  EXPECT_EQ(resized.r, kOk);
  EXPECT_EQ(resized.width, 160u);
  EXPECT_EQ(resized.height, 100u);

  ASSERT_TRUE(win->destroy());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(h, forced).r, kNoFrame);
}

// The test build whose GPU work can be made to miss the guard's limit.
class QuarantineOnDisplay : public ModuleOnDisplay {
 protected:
  void SetUp() override {
    ::setenv("CADREM_CAPTURE_FAULT", "gpu_hang", 1);
    // The variable is set first so that it is in place before the test body loads the fault build.
    ModuleOnDisplay::SetUp();
  }
  void TearDown() override {
    // The variable is removed last, so that tests run later in this process do not inherit the
    // fault.
    ModuleOnDisplay::TearDown();
    ::unsetenv("CADREM_CAPTURE_FAULT");
  }
};

TEST_F(QuarantineOnDisplay, AMissedGuardQuarantinesTheHandleUntilItsWorkerSeesTheEnd) {
  // The fixture supplies only the display here. Handles of this second module stay in hs, because
  // TearDown would close those in handles_ through m_, the wrong module.
  Module fm(CAPTURE_MODULE_FAULTS);
  ASSERT_NE(fm.lib, nullptr) << dlerror();
  std::vector<void*> hs;
  // One handle more than there are quarantine slots.
  for (int i = 0; i < 9; ++i) {
    void* h = nullptr;
    ASSERT_EQ(uint32_t(fm.open(0, 0, 0, -4, &h)), kOk);
    hs.push_back(h);
  }
  auto call = [&](void* h) {
    Out o;
    o.data.resize(640 * 480 * 4);
    return uint32_t(fm.encode(h, o.data.data(), uint32_t(o.data.size()), &o.width, &o.height,
                              &o.size, &o.key, 500, 0, 30, 0, 0, 1, 0));
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(hs[size_t(i)]), kGpuTimeout) << i;
  // Asking a quarantined handle again repeats the timeout without taking another slot, so the
  // count below stays at 8.
  EXPECT_EQ(call(hs[0]), kGpuTimeout);   // from then on
  EXPECT_EQ(call(hs[8]), kOutOfMemory);  // a ninth guard finds no slot
  GPUStageTelemetry t = fm.record(nullptr);
  EXPECT_EQ(t.quarantine_slots_used, 8u);
  EXPECT_EQ(t.workers_active, 8u);
  for (void* h : hs) fm.close(h);
  // Each worker retries once a second; then the slots come back and the workers end.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The module's record needs no handle, so it can be polled after all of them are closed. The
  // workers have to end before fm goes out of scope and unloads the code they run.
  while (Clock::now() < deadline) {
    t = fm.record(nullptr);
    if (t.workers_active == 0 && t.quarantine_slots_used == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(t.workers_active, 0u);
  EXPECT_EQ(t.quarantine_slots_used, 0u);
  // One attempt for each of the nine handles, including the one that found no slot.
  EXPECT_EQ(t.stop_attempts, 9u);
  EXPECT_EQ(t.stop_errors, 0u);
}

}  // namespace
}  // namespace cadrem::capturemodule
