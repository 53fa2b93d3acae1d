#include "screen/capturemodule/handle.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/secret_bytes.h"
#include "platform/display/session_kind.h"

namespace cadrem::capturemodule {
namespace {

using Clock = std::chrono::steady_clock;  // real clock: the C ABI carries none
using platform::Rect;

constexpr auto kGuardLimit = std::chrono::milliseconds(250);
constexpr auto kPaintWait = std::chrono::milliseconds(250);
constexpr uint32_t kMinSide = 2;
constexpr uint32_t kMaxSide = 7680;
constexpr uint64_t kMaxCopyBytes = 268'435'456;
constexpr int kMaxRefreshRebuilds = 3;
constexpr int kMaxNonKeyDeliveries = 7;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

uint64_t bump(uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }

// A test build reaches the quarantine through this hook: the GPU work of a frame "never ends"
// within the guard, and completes at the stop worker's first retry.
bool fault_gpu_hang() {
#ifdef CADREM_CAPTURE_FAULTS
  const char* v = std::getenv("CADREM_CAPTURE_FAULT");
  return v && std::string_view(v) == "gpu_hang";
#else
  return false;
#endif
}

bool intersects(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

int64_t overlap(const Rect& a, const Rect& b) {
  if (!intersects(a, b)) return 0;
  const int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w * h;
}

}  // namespace

ModuleCounters& module_counters() {
  // Never destroyed: stop workers may still count while the process exits.
  static ModuleCounters* c = new ModuleCounters();
  return *c;
}

void fill_module_fields(GPUStageTelemetry& t) {
  ModuleCounters& m = module_counters();
  t.stop_attempts = m.stop_attempts.load();
  t.stop_errors = m.stop_errors.load();
  t.last_stop_hresult = m.last_stop_hresult.load();
  t.workers_active = m.workers_active.load();
  t.quarantine_slots_used = m.quarantine_used.load();
  t.quarantine_slots_limit = kQuarantineSlots;
  if (t.stop_errors != 0) t.flags |= kFlagStopError;
}

namespace {

bool reserve_slot() {
  auto& used = module_counters().quarantine_used;
  uint64_t n = used.load();
  do {
    if (n >= kQuarantineSlots) return false;
  } while (!used.compare_exchange_weak(n, n + 1));
  return true;
}
void release_slot() { module_counters().quarantine_used.fetch_sub(1); }

enum class RefreshState { kWaiting, kArmed, kDelivered, kFailed };

struct Profile {
  uint32_t max_height = 0, fps = 0, mode = 0, bitrate = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Geometry {
  bool known = false;
  bool visible = false;
  bool minimised = false;
  Rect monitor;
  Rect rect;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

}  // namespace

struct StopWorker {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  Handle* handle = nullptr;  // handed over by the close of a quarantined handle

  void wake(Handle* h) {
    std::lock_guard lock(m);
    woken = true;
    handle = h;
    cv.notify_all();
  }

  static std::shared_ptr<StopWorker> start() {
    auto w = std::make_shared<StopWorker>();
    module_counters().workers_active.fetch_add(1);
    // Detached: it outlives the close of a quarantined handle. The module is never unmapped
    // (linked with -z nodelete), so its code stays while the thread runs.
    std::thread([w] {
      std::unique_lock lock(w->m);
      while (!w->woken) w->cv.wait_for(lock, std::chrono::seconds(1));
      Handle* h = w->handle;
      lock.unlock();
      if (h) {
        // The device of this build is never lost: retry until the pending work is seen to end.
        bool done = false;
        while (!done) {
          std::this_thread::sleep_for(std::chrono::seconds(1));  // real clock: the C ABI
          done = true;  // work held by the fault hook completes at the first retry
        }
        delete h;
        release_slot();
      }
      module_counters().workers_active.fetch_sub(1);
    }).detach();
    return w;
  }
};

struct Handle::Impl {
  // Source.
  uint64_t window = 0;
  uint32_t pid = 0;
  int32_t ox = 0, oy = 0;  // open point, virtual coordinates
  std::unique_ptr<platform::Display> d;
  std::unique_ptr<platform::Grabber> grabber;
  std::unique_ptr<Watch> watch;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

  Geometry last;
  uint64_t seen_changes = 0;
  bool seen_cloaked = false;

  // The emulated frame pool.
  uint32_t pool_w = 0, pool_h = 0;
  bool pool_hdr = false;
  bool rebuild_pending = false;
  uint32_t applied_fps = 0;
  Clock::duration min_interval{};
  Clock::time_point last_taken{};
  uint64_t pool_gen = 1, source_gen = 1;
  std::optional<Clock::time_point> previous_frame_time;

  // Retained copy.
  struct Copy {
    Bytes bgra;
    uint32_t w = 0, h = 0;
    bool hdr = false;
    uint64_t pool_gen = 0, source_gen = 0;
    bool valid = false;
  } copy;

  // Explicit refresh.
  struct Refresh {
    uint64_t epoch = 0;
    uint64_t pool_gen = 0, source_gen = 0;
    Profile profile;
    RefreshState state = RefreshState::kWaiting;
    int attempts = 0;
    bool rebuild_waits_first = false;
    int non_key = 0;
    bool waiting = false;
    uint64_t rebuild_count = 0, fresh_recovery = 0, frame_system_time = 0;
  } refresh;

  std::optional<Profile> last_delivered;

  // Metrics of the last frame call, in milliseconds.
  double m_wait = 0, m_encode = 0, m_interval = 0, m_convert = 0, m_driver = 0;
  GPUStageTelemetry counters{};

  // Stop state.
  bool stopping = false;
  uint32_t stop_code = 0;
  bool quarantined = false;
  bool holds_slot = false;
  std::shared_ptr<StopWorker> worker;

  Bytes raw;  // one frame's work copy

  ~Impl() {
    secure_wipe(copy.bgra.data(), copy.bgra.size());
    secure_wipe(raw.data(), raw.size());
  }

  bool refresh_open() const {
    return refresh.epoch != 0 && refresh.state != RefreshState::kDelivered &&
           refresh.state != RefreshState::kFailed;
  }
  void refresh_to_waiting() {
    if (!refresh_open()) return;
    refresh.state = RefreshState::kWaiting;
    refresh.waiting = true;
    refresh.pool_gen = pool_gen;
    refresh.source_gen = source_gen;
  }
  void refresh_fail() {
    if (refresh.epoch == 0) return;
    refresh.state = RefreshState::kFailed;
    refresh.waiting = false;
  }

  void invalidate_copy() {
    copy.valid = false;
    if (!quarantined) {
      secure_wipe(copy.bgra.data(), copy.bgra.size());
      // The next frame is grabbed into it rather than into a new buffer.
      if (grabber) {
        grabber->recycle(std::move(copy.bgra));
      } else {
        copy.bgra.clear();
        copy.bgra.shrink_to_fit();
      }
    }
  }

  void bump_source() {
    rebuild_pending = true;
    invalidate_copy();
    source_gen = bump(source_gen);
  }

  Result<std::vector<platform::Monitor>> monitors() { return d->monitors(); }

  // Root coordinates of the virtual origin: the primary monitor's top-left corner.
  static std::pair<int64_t, int64_t> origin(const std::vector<platform::Monitor>& ms) {
    for (auto& m : ms) {
      if (m.primary) return {m.rect.x, m.rect.y};
    }
    return {0, 0};
  }

  std::optional<Rect> monitor_at_open_point(const std::vector<platform::Monitor>& ms) {
    auto [x0, y0] = origin(ms);
    const int64_t px = x0 + ox, py = y0 + oy;
    for (auto& m : ms) {
      if (px >= m.rect.x && px < m.rect.x + m.rect.width && py >= m.rect.y &&
          py < m.rect.y + m.rect.height) {
        return m.rect;
      }
    }
    return std::nullopt;
  }

  // 0: capturable now; 1: not now; anything else: a failure.
  uint32_t geometry() {
    if (stop_flag->load()) return kNoFrame;
    if (window && watch->ended()) return kNoFrame;
    if (window && (watch->cloaked() != seen_cloaked || watch->changes() != seen_changes)) {
      seen_cloaked = watch->cloaked();
      seen_changes = watch->changes();
      bump_source();
    }
    auto ms = monitors();
    if (!ms) return window ? kNoFrame : kSourceGone;
    Geometry g;
    g.known = true;
    if (!window) {
      auto m = monitor_at_open_point(*ms);
      if (!m) return kSourceGone;
      g.visible = true;
      g.monitor = *m;
      g.rect = *m;
    } else {
      if (watch->closed()) return kNoFrame;
      auto facts = d->window_facts(platform::WindowId(window));
      if (!facts) return kNoFrame;
      auto owner = d->window_pid(platform::WindowId(window));
      if (!owner || *owner != pid) return kNoFrame;
      g.visible = facts->viewable;
      g.minimised = facts->iconic;
      g.rect = facts->rect;
      int64_t best = 0;
      for (auto& m : *ms) {
        if (int64_t o = overlap(m.rect, g.rect); o > best) {
          best = o;
          g.monitor = m.rect;
        }
      }
      if (best == 0 && g.visible && !g.minimised) {
        // No monitor: the display state is unknown, so nothing can be captured.
        store_geometry(g);
        return kNoFrame;
      }
    }
    store_geometry(g);
    if (!g.visible || g.minimised) return kNoFrame;
    return kOk;
  }

  void store_geometry(const Geometry& g) {
    if (!last.known) {
      last = g;
      return;
    }
    if (g.visible != last.visible || g.minimised != last.minimised || g.monitor != last.monitor ||
        (window && g.rect != last.rect)) {
      bump_source();
    }
    last = g;
  }

  std::pair<uint32_t, uint32_t> item_size() const {
    return {uint32_t(std::max<int64_t>(last.rect.width, 0)),
            uint32_t(std::max<int64_t>(last.rect.height, 0))};
  }

  // Rebuilding the pool; during an open refresh it counts against the refresh's attempts.
  uint32_t rebuild(bool hdr, H264Encoder& enc) {
    if (refresh_open()) {
      ++refresh.rebuild_count;
      if (refresh.attempts >= kMaxRefreshRebuilds) {
        refresh_fail();
        return kRefreshExhausted;
      }
      ++refresh.attempts;
    }
    invalidate_copy();
    if (refresh.epoch != 0 && refresh_open()) enc.reset();
    applied_fps = 0;
    pool_gen = bump(pool_gen);
    auto [w, h] = item_size();
    pool_w = w;
    pool_h = h;
    pool_hdr = hdr;
    rebuild_pending = false;
    watch->arm_first();  // a restarted capture delivers its first frame at once
    if (refresh_open()) {
      refresh_to_waiting();
      refresh.rebuild_waits_first = true;
    }
    return kOk;
  }

  // The next frame within the wait; none when nothing arrived.
  std::optional<platform::Image> wait_frame(uint32_t wait_ms, Clock::time_point& taken_at) {
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    if (min_interval.count() > 0 && last_taken.time_since_epoch().count() != 0) {
      // Frames come no faster than the minimum update interval.
      auto earliest = last_taken + min_interval;
      const auto wake = std::min(earliest, until);
      if (earliest > Clock::now()) std::this_thread::sleep_until(wake);  // real clock: the C ABI
    }
    int n = watch->take_frames(until);
    if (n == 0) return std::nullopt;
    // The newest of up to three queued frames is kept.
    counters.frames_retrieved += uint64_t(n);
    counters.drain_frames_discarded += uint64_t(n - 1);
    auto ms = monitors();
    if (!ms) return std::nullopt;
    Result<platform::Image> img = std::unexpected(Error("none"));
    if (!window) {
      auto m = monitor_at_open_point(*ms);
      if (!m) return std::nullopt;
      img = grabber->grab_screen(*m, m->width, m->height, platform::PixelFormat::kBgra);
    } else {
      auto facts = d->window_facts(platform::WindowId(window));
      if (!facts || facts->rect.width <= 0 || facts->rect.height <= 0) return std::nullopt;
      img = grabber->grab_window(platform::WindowId(window), facts->rect.width, facts->rect.height,
                                 kPaintWait, platform::PixelFormat::kBgra);
    }
    if (!img) return std::nullopt;
    taken_at = Clock::now();
    last_taken = taken_at;
    return std::move(*img);
  }
};

uint32_t Handle::open(uint64_t window, int32_t x, int32_t y, int32_t adapter, Handle** out) {
  *out = nullptr;
  if (adapter == -3 || adapter == -2 || adapter >= 1) return kAdapterNotFound;
  std::unique_ptr<Handle> h(new Handle());
  h->impl_ = std::make_unique<Impl>();
  Impl& m = *h->impl_;
  m.window = window;
  m.ox = x;
  m.oy = y;
  // On a Wayland session an X connection is XWayland's, whose screen shows none of the desktop;
  // the caller's CPU path captures through the compositor.
  if (platform::desktop_kind() == platform::DesktopKind::kWayland) return kFail;
  auto d = platform::Display::open();
  if (!d) return kFail;
  m.d = std::move(*d);
  if (window > UINT32_MAX) return kInvalidArg;
  if (window) {
    auto facts = m.d->window_facts(platform::WindowId(window));
    if (!facts) return kInvalidArg;
    auto pid = m.d->window_pid(platform::WindowId(window));
    if (!pid) return kInvalidArg;
    m.pid = *pid;
  } else {
    auto ms = m.monitors();
    if (!ms) return kFail;
    if (!m.monitor_at_open_point(*ms)) return kSourceGone;
  }
  m.watch = Watch::start(uint32_t(window));
  if (!m.watch) return kFail;
  m.seen_changes = m.watch->changes();
  m.seen_cloaked = m.watch->cloaked();
  m.grabber = std::make_unique<platform::Grabber>(*m.d);
  if (uint32_t r = m.geometry(); r != kOk && r != kNoFrame) return r;
  auto [w, hgt] = m.item_size();
  m.pool_w = w;
  m.pool_h = hgt;
  m.rebuild_pending = false;
  m.watch->arm_first();
  *out = h.release();
  return kOk;
}

Handle::~Handle() = default;

uint32_t Handle::frame(RequestKind kind, const FrameArgs& a, FrameOut& out) {
  Impl& m = *impl_;
  switch (kind) {
    case RequestKind::kEncode:
      ++m.counters.encode_requests;
      break;
    case RequestKind::kRead:
      ++m.counters.read_requests;
      break;
    case RequestKind::kSample:
      ++m.counters.sample_requests;
      break;
  }
  uint32_t r = frame_inner(kind, a, out);
  if (r == kNoFrame) {
    ++m.counters.idle_requests;
  } else if (r != kOk) {
    ++m.counters.failed_requests;
  }
  return r;
}

uint32_t Handle::frame_inner(RequestKind kind, const FrameArgs& a, FrameOut& out) {
  Impl& m = *impl_;
  const auto call_start = Clock::now();
  // Arguments and a stopped handle.
  if (m.stopping) return m.stop_code;
  if (a.fps < 1 || a.fps > 120 || a.mode == 3 || a.mode > 5) return kInvalidArg;
  const bool hdr = a.mode > 3;
  const Profile profile{a.max_height, a.fps, a.mode, a.bitrate};
  bool force = a.force;

  // Geometry.
  if (uint32_t g = m.geometry(); g != kOk) {
    m.invalidate_copy();
    if (g == kNoFrame) {
      m.refresh_to_waiting();
    } else {
      m.refresh_fail();
    }
    return g;
  }

  // Explicit refresh.
  const bool refreshing = a.epoch != 0;
  if (refreshing) {
    if (a.epoch == m.refresh.epoch) {
      if (!(profile == m.refresh.profile)) return kProfileMismatch;
      if (m.refresh.state == RefreshState::kFailed) return kRefreshExhausted;
      if (m.refresh.state == RefreshState::kDelivered) return kNoFrame;
    } else {
      m.refresh = Impl::Refresh{};
      m.refresh.epoch = a.epoch;
      m.refresh.profile = profile;
      m.refresh.waiting = true;
      m.refresh.pool_gen = m.pool_gen;
      m.refresh.source_gen = m.source_gen;
      m.invalidate_copy();
      encoder_.reset();
      if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
    }
    force = true;
  }

  // The item's size and the pool's format.
  auto [item_w, item_h] = m.item_size();
  if (m.copy.valid && (m.copy.w != item_w || m.copy.h != item_h)) m.invalidate_copy();
  if (m.pool_hdr != hdr || m.rebuild_pending) {
    if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
  }

  // The minimum update interval: half a frame interval below 50 frames a second.
  if (a.fps != m.applied_fps) {
    m.applied_fps = a.fps;
    m.min_interval = a.fps < 50 ? std::chrono::nanoseconds(500'000'000 / a.fps) : Clock::duration{};
  }

  // Wait for a frame.
  Clock::time_point taken_at{};
  std::optional<platform::Image> fresh = m.wait_frame(a.wait_ms, taken_at);
  m.m_wait = ms_since(call_start);
  const bool profile_changed = !m.last_delivered || !(*m.last_delivered == profile);
  if (profile_changed) force = true;

  bool from_copy = false;
  if (fresh) {
    if (m.refresh.rebuild_waits_first) m.refresh.rebuild_waits_first = false;
    if (refreshing && m.refresh_open()) {
      if (m.refresh.state == RefreshState::kWaiting && m.refresh.pool_gen == m.pool_gen &&
          m.refresh.source_gen == m.source_gen && m.refresh.attempts >= 1) {
        m.refresh.state = RefreshState::kArmed;
      } else {
        m.refresh_to_waiting();
        secure_wipe(fresh->pixels.data(), fresh->pixels.size());
        m.grabber->recycle(std::move(fresh->pixels));
        return kNoFrame;
      }
    } else if (!refreshing && m.refresh_open()) {
      m.refresh_to_waiting();
    }
  } else {
    // No new frame.
    if (m.window || refreshing) {
      const uint64_t gen = m.source_gen;
      uint32_t g = m.geometry();
      if (g != kOk && g != kNoFrame) {
        m.refresh_fail();
        return g;
      }
      if (g == kNoFrame || gen != m.source_gen) {
        m.refresh_to_waiting();
        return kNoFrame;
      }
      if (!refreshing) return kNoFrame;
      if (m.refresh.state == RefreshState::kWaiting) {
        if (m.refresh.rebuild_waits_first) {
          if (m.rebuild_pending) {
            if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
          }
          return kNoFrame;
        }
        if (m.refresh.attempts < kMaxRefreshRebuilds) {
          if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
          return kNoFrame;
        }
        m.refresh_fail();
        return kRefreshExhausted;
      }
      if (m.rebuild_pending) {
        if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
      }
      return kNoFrame;
    }
    if (!(force && kind == RequestKind::kEncode && m.copy.valid && m.copy.w == item_w &&
          m.copy.h == item_h && m.copy.hdr == hdr && m.copy.pool_gen == m.pool_gen &&
          m.copy.source_gen == m.source_gen)) {
      return kNoFrame;
    }
    from_copy = true;
  }

  // The frame to encode.
  const uint8_t* pixels;
  uint32_t cw, ch;
  if (from_copy) {
    pixels = m.copy.bgra.data();
    cw = m.copy.w;
    ch = m.copy.h;
    m.m_interval = 0;
  } else {
    cw = uint32_t(fresh->width);
    ch = uint32_t(fresh->height);
    m.m_interval =
        m.previous_frame_time
            ? std::chrono::duration<double, std::milli>(taken_at - *m.previous_frame_time).count()
            : 0;
    m.previous_frame_time = taken_at;
    m.raw = std::move(fresh->pixels);
    pixels = m.raw.data();
  }
  auto wipe_raw = [&] { secure_wipe(m.raw.data(), m.raw.size()); };
  if (cw < kMinSide || ch < kMinSide || cw > kMaxSide || ch > kMaxSide) {
    wipe_raw();
    return kInvalidArg;
  }
  if (cw > m.pool_w || ch > m.pool_h) {
    wipe_raw();
    if (uint32_t r = m.rebuild(hdr, encoder_); r != kOk) return r;
    return kNoFrame;
  }
  if (kind == RequestKind::kSample) {
    out.width = cw;
    out.height = ch;
    out.interval_ms = m.m_interval;
    wipe_raw();
    return kOk;
  }

  // The GPU guard.
  if (!reserve_slot()) {
    wipe_raw();
    return kOutOfMemory;
  }
  m.holds_slot = true;
  if (!m.worker) m.worker = StopWorker::start();
  auto release = [&] {
    if (m.holds_slot) release_slot();
    m.holds_slot = false;
  };

  // The retained copy, from new frames only.
  if (!from_copy) {
    m.invalidate_copy();
    const uint64_t bytes = uint64_t(cw) * ch * (hdr ? 8 : 4);
    if (cw == m.pool_w && ch == m.pool_h && bytes <= kMaxCopyBytes) {
      const auto t0 = Clock::now();
      const size_t frame_bytes = size_t(cw) * ch * 4;
      if (m.raw.size() == frame_bytes) {
        // The frame's own buffer becomes the copy and is encoded from there: copying a whole
        // frame and wiping the original costs two passes over it on every frame.
        m.copy.bgra = std::exchange(m.raw, Bytes{});
        pixels = m.copy.bgra.data();
      } else {
        m.copy.bgra.assign(pixels, pixels + frame_bytes);
      }
      ++m.counters.snapshot_copy_submits;
      m.counters.snapshot_copy_submit_ms_total += ms_since(t0);
      ++m.counters.snapshot_query_waits;
      const uint64_t gen = m.source_gen;
      if (m.geometry() != kOk || gen != m.source_gen || m.item_size() != std::pair{cw, ch}) {
        m.invalidate_copy();
        release();
        wipe_raw();
        return kNoFrame;
      }
      m.copy.w = cw;
      m.copy.h = ch;
      m.copy.hdr = hdr;
      m.copy.pool_gen = m.pool_gen;
      m.copy.source_gen = m.source_gen;
      m.copy.valid = true;
    }
  }

  // Convert and encode.
  const auto [ow, oh] = output_size(cw, ch, a.max_height);
  const Picture pic{pixels, cw, ch, size_t(cw) * 4};
  const auto enc_start = Clock::now();
  uint32_t r = kOk;
  Encoded enc;
  if (a.mode == kModeRaw) {
    r = convert_raw(pic, ow, oh, a.buffer, a.capacity);
    enc = Encoded{ow * oh * 4, true};
    m.m_convert = ms_since(enc_start);
    m.m_driver = 0;
  } else {
    r = encoder_.configure(ow, oh, a.fps, a.mode, a.bitrate);
    if (r == kOk) {
      const auto t0 = Clock::now();
      r = encoder_.encode(pic, force, a.buffer, a.capacity, enc);
      m.m_convert = 0;
      m.m_driver = ms_since(t0);
    }
  }
  wipe_raw();

  // End the guard.
  const auto q0 = Clock::now();
  const bool hung = fault_gpu_hang();
  if (hung) std::this_thread::sleep_for(kGuardLimit);  // real clock: the fault build's hang
  ++m.counters.final_query_waits;
  m.counters.final_query_wait_ms_total += ms_since(q0);
  if (hung) {
    // Quarantined: the frame and the slot stay with the handle until its worker sees the end.
    m.stopping = true;
    m.quarantined = true;
    m.stop_code = kGpuTimeout;
    m.copy.valid = false;
    m.refresh_fail();
    return m.stop_code;
  }
  release();
  if (r != kOk) return r;

  // Geometry once more.
  const uint64_t gen_before = m.source_gen;
  if (uint32_t g = m.geometry(); g != kOk) {
    m.invalidate_copy();
    if (g == kNoFrame) {
      m.refresh_to_waiting();
    } else {
      m.refresh_fail();
    }
    return g;
  }
  if (gen_before != m.source_gen || m.item_size() != std::pair{cw, ch}) {
    m.invalidate_copy();
    m.refresh_to_waiting();
    return kNoFrame;
  }

  // Delivery during a refresh.
  if (refreshing) {
    ++m.refresh.fresh_recovery;
    m.refresh.frame_system_time = uint64_t(taken_at.time_since_epoch().count() / 100);
    if (m.refresh.state == RefreshState::kArmed && m.refresh.pool_gen == m.pool_gen &&
        m.refresh.source_gen == m.source_gen) {
      if (enc.key) {
        m.refresh.state = RefreshState::kDelivered;
        m.refresh.waiting = false;
      } else if (++m.refresh.non_key > kMaxNonKeyDeliveries) {
        m.refresh_fail();
        encoder_.reset();
        return kRefreshExhausted;
      } else {
        m.refresh_to_waiting();
      }
    } else {
      m.refresh_fail();
      encoder_.reset();
      return kRefreshExhausted;
    }
  }

  // The frame.
  out.width = ow;
  out.height = oh;
  out.size = enc.size;
  out.key = enc.key;
  if (from_copy) {
    ++m.counters.owned_recovery_encode_success;
  } else {
    ++m.counters.fresh_encode_success;
  }
  m.last_delivered = profile;
  m.m_encode = ms_since(enc_start);
  if (cw != m.pool_w || ch != m.pool_h) {
    if (uint32_t rb = m.rebuild(hdr, encoder_); rb != kOk) return rb;
  }
  return kOk;
}

int32_t Handle::source_hdr() {
  Impl& m = *impl_;
  if (!m.window) {
    auto ms = m.monitors();
    if (!ms || !m.monitor_at_open_point(*ms)) return int32_t(kSourceGone);
  }
  return 0;  // every display of this build is SDR
}

void Handle::metrics(double* capture_wait, double* encode, double* interval, double* convert,
                     double* driver) const {
  const Impl& m = *impl_;
  *capture_wait = m.m_wait;
  *encode = m.m_encode;
  *interval = m.m_interval;
  *convert = m.m_convert;
  *driver = m.m_driver;
}

void Handle::telemetry(GPUStageTelemetry& t) const {
  const Impl& m = *impl_;
  t = m.counters;
  t.size = sizeof(GPUStageTelemetry);
  t.version = 1;
  t.flags = kFlagHandle;
  t.reserved0 = 0;
  t.reserved1 = 0;
  t.pool_generation = m.pool_gen;
  t.source_generation = m.source_gen;
  fill_module_fields(t);
}

void Handle::refresh_metrics(uint64_t* epoch, uint64_t* pool_gen, uint64_t* rebuilds,
                             uint64_t* fresh, uint64_t* waiting, uint64_t* frame_time) const {
  const Impl& m = *impl_;
  *epoch = m.refresh.epoch;
  *pool_gen = m.pool_gen;
  *rebuilds = m.refresh.rebuild_count;
  *fresh = m.refresh.fresh_recovery;
  *waiting = m.refresh.epoch != 0 && m.refresh.waiting ? 1 : 0;
  *frame_time = m.refresh.frame_system_time;
}

void Handle::close(Handle* h) {
  ModuleCounters& mc = module_counters();
  mc.stop_attempts.fetch_add(1);
  Impl& m = *h->impl_;
  m.stop_flag->store(true);
  if (!m.quarantined) {
    if (m.worker) m.worker->wake(nullptr);
    delete h;
    return;
  }
  // The worker frees the handle once its pending work has ended; the watch stops now.
  m.watch.reset();
  m.worker->wake(h);
}

}  // namespace cadrem::capturemodule
