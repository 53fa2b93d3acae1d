/*
 * Captures and encodes frames through a loaded module, all from one task thread that owns the
 * module handle and the output buffer. A caller's next_with_epoch queues a request and waits; the
 * task's serve picks or opens a handle, frame_step makes the module call, and build_frame checks
 * the output before it becomes a Frame. When an adapter code fails, serve moves on to the next
 * one, and a lost source ends the reader's usefulness for good. Each call also publishes a
 * telemetry snapshot under a mutex, or clears the last one. Closing stops the task and joins it
 * before the module is unloaded.
 */
#include "screen/screenvideo/gpu_reader.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/hdrvideo/hdrvideo.h"
#include "screen/screenvideo/avc.h"

namespace cadrem::screenvideo {
namespace cm = capturemodule;

namespace {

using RealClock = std::chrono::steady_clock;  // real clock: times the module calls

constexpr size_t kInitialBuffer = 8'388'608;
constexpr size_t kRawBuffer = 33'177'600;
constexpr uint32_t kModuleWaitMs = 500;
constexpr int kProbeCalls = 14;
constexpr auto kProbeBudget = std::chrono::milliseconds(1500);
// Above any score the probe can measure in practice, so an adapter with too few timings loses to
// one with a real score.
constexpr int64_t kNoScore = int64_t(1) << 62;

int64_t unix_ms() {
  const auto wall = std::chrono::system_clock::now();  // real clock: stamps the module's reports
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

bool raw_compression(const std::string& c) { return c == "direct" || is_terminal_compression(c); }

template <typename Fn>
Fn sym(void* lib, const char* name) {
  return reinterpret_cast<Fn>(dlsym(lib, name));
}

}  // namespace

// The entry points found in the module. Open, encode_v2 and close are set once load has succeeded;
// the others may be null, and each use tests for that first.
struct GPUReader::Module {
  void* lib = nullptr;
  cm::CaptureOpenFn open = nullptr;
  cm::CaptureEncodeV2Fn encode_v2 = nullptr;
  cm::CaptureCloseFn close = nullptr;
  cm::CaptureSourceHdrFn source_hdr = nullptr;
  cm::CaptureMetricsFn metrics = nullptr;
  cm::CaptureVendorFn vendor = nullptr;
  cm::CaptureStageFn stage = nullptr;
  cm::CaptureAdapterKeyFn adapter_key = nullptr;
  cm::CaptureTelemetryFn telemetry = nullptr;
  cm::CaptureRefreshMetricsFn refresh = nullptr;

  ~Module() {
    // Unloads on the early returns of load too, so a module that lacks a required function does
    // not stay loaded.
    if (lib) dlclose(lib);
  }
};

// One call travelling to the task and back. It is held by shared pointer because a caller that
// gives up leaves while the task may still be working on it.
struct GPUReader::Request {
  Context ctx;
  Options options;
  int height = 0;
  bool force = false;
  uint64_t epoch = 0;
  Queue<Result<Frame>> result{1};
};

namespace {

std::shared_ptr<GPUReader::Module> load() {
  std::string path;
  const char* test = std::getenv(kTestLibraryVariable);
  Result<void*> lib = std::unexpected(Error("none"));
  if (test && test[0] == '/') {
    lib = desktopdeps::load_module(test, nullptr);
  } else {
    auto verified = desktopdeps::capture_library();
    if (!verified) return nullptr;
    lib = desktopdeps::load_module(*verified, &desktopdeps::module_digest());
  }
  if (!lib) return nullptr;
  auto m = std::make_shared<GPUReader::Module>();
  m->lib = *lib;
  m->open = sym<cm::CaptureOpenFn>(m->lib, "capture_open");
  m->encode_v2 = sym<cm::CaptureEncodeV2Fn>(m->lib, "capture_encode_v2");
  m->close = sym<cm::CaptureCloseFn>(m->lib, "capture_close");
  // Required although never called: a module without it is not one this program knows.
  const bool has_encode = dlsym(m->lib, "capture_encode") != nullptr;
  if (!m->open || !m->encode_v2 || !m->close || !has_encode) return nullptr;
  m->source_hdr = sym<cm::CaptureSourceHdrFn>(m->lib, "capture_source_hdr");
  m->metrics = sym<cm::CaptureMetricsFn>(m->lib, "capture_metrics");
  m->vendor = sym<cm::CaptureVendorFn>(m->lib, "capture_vendor");
  m->stage = sym<cm::CaptureStageFn>(m->lib, "capture_stage");
  m->adapter_key = sym<cm::CaptureAdapterKeyFn>(m->lib, "capture_adapter_key");
  m->telemetry = sym<cm::CaptureTelemetryFn>(m->lib, "capture_telemetry_v1");
  m->refresh = sym<cm::CaptureRefreshMetricsFn>(m->lib, "capture_refresh_metrics_v1");
  return m;
}

// The single adapter code of the test override, when it holds one of the allowed values.
std::optional<int32_t> adapter_override() {
  const char* v = std::getenv(kTestAdapterVariable);
  if (!v) return std::nullopt;
  std::string_view s(v);
  int32_t code = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  // The whole text must be a number: "-2x" parses as -2 but leaves the x, so it is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (code == -3 || code == -2 || code == -1) return code;
  return std::nullopt;
}

// Also refuses NaN and infinity, which a plain comparison with zero would not do for infinity.
bool finite_ms(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

// Everything the reader's thread owns.
struct GPUReader::Task {
  Task(GPUReader& r, Module& mod, std::string src, bool bench)
      : reader(r), m(mod), source(std::move(src)), benchmark(bench) {}

  GPUReader& reader;
  Module& m;
  std::string source;
  bool benchmark;

  std::vector<int32_t> codes;
  size_t index = 0;
  // Cleared by the adapter override, which also turns off the probe and the restart when HDR is
  // switched on.
  bool automatic = true;
  bool probed = false;
  // Once set, it answers every later request. A lost source or a failed probe sets it, and nothing
  // clears it.
  std::optional<Error> sticky;
  void* handle = nullptr;
  // Numbers the handles in the order they were opened, because an address alone could come back
  // after a close and be taken for the earlier handle.
  uint64_t handle_epochs = 0;
  std::map<void*, uint64_t> epoch_of;
  std::map<void*, std::shared_ptr<GPUCaptureTelemetry>> observation_of;
  // The options of the last frame that was delivered, not of the last request; failed and idle
  // calls leave them alone.
  std::optional<Options> last_options;
  int last_height = -1;
  uint64_t request_sequence = 0;
  RealClock::time_point started = RealClock::now();
  std::optional<bool> hdr_sample;
  std::optional<RealClock::time_point> hdr_sampled_at;
  // Reused by every module call, so a frame has to copy its bytes out before the next one.
  Bytes buffer;
  std::unique_ptr<platform::Display> display;  // for the bounds, resolved before every call

  Result<desktopcapture::Bounds> bounds() {
    if (display) return desktopcapture::resolve_bounds(*display, source);
    return desktopcapture::resolve_bounds(source);
  }

  int64_t since_start_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(RealClock::now() - started)
        .count();
  }

  void publish(std::shared_ptr<const GPUCaptureTelemetry> t) {
    std::lock_guard lock(reader.latest_mu_);
    reader.latest_ = std::move(t);
  }

  std::optional<GPUStageTelemetry> stage_record(void* h) {
    if (!m.telemetry) return std::nullopt;
    GPUStageTelemetry t{};
    if (m.telemetry(h, &t, sizeof t) != 0) return std::nullopt;
    // Apart from the stop-error bit, the flags must match the question exactly: the handle flag
    // for a handle, the module flag for null. A record that fails any check is dropped whole.
    const uint32_t want = h ? cm::kFlagHandle : cm::kFlagModule;
    if (t.size != 200 || t.version != 1 || t.reserved0 != 0 || t.reserved1 != 0 ||
        (t.flags & ~cm::kFlagStopError) != want || !finite_ms(t.snapshot_copy_submit_ms_total) ||
        !finite_ms(t.final_query_wait_ms_total) || !finite_ms(t.snapshot_query_wait_ms_total)) {
      return std::nullopt;
    }
    return t;
  }

  std::optional<GPURefreshTelemetry> refresh_record(void* h) {
    if (!m.refresh) return std::nullopt;
    GPURefreshTelemetry r;
    uint64_t waiting = 0;
    if (m.refresh(h, &r.request_epoch, &r.pool_generation, &r.rebuild_count,
                  &r.fresh_recovery_count, &waiting, &r.frame_system_time) != 0 ||
        waiting > 1) {
      return std::nullopt;
    }
    r.waiting = waiting == 1;
    // Waiting for a refresh without a request epoch contradicts itself, so the record is refused.
    if (r.waiting && r.request_epoch == 0) return std::nullopt;
    return r;
  }

  void wipe_buffer() { secure_wipe(buffer.data(), buffer.size()); }

  // Closes the current handle and publishes a last snapshot for it. The handle cannot be queried
  // after the close, so its last observation is copied and only the stop, worker and quarantine
  // fields are taken from the module-wide record. The copy is needed because the observation may
  // already be shared with a delivered frame.
  void close_handle() {
    if (!handle) return;
    void* h = handle;
    m.close(h);
    auto module_record = stage_record(nullptr);
    auto obs = observation_of[h];
    if (obs || module_record) {
      auto snap = obs ? std::make_shared<GPUCaptureTelemetry>(*obs)
                      : std::make_shared<GPUCaptureTelemetry>();
      snap->closed = true;
      snap->cleanup_sample_available = module_record.has_value();
      if (snap->native && module_record) {
        GPUStageTelemetry n = *snap->native;
        n.flags = (n.flags & ~cm::kFlagStopError) | (module_record->flags & cm::kFlagStopError);
        n.stop_attempts = module_record->stop_attempts;
        n.stop_errors = module_record->stop_errors;
        n.last_stop_hresult = module_record->last_stop_hresult;
        n.workers_active = module_record->workers_active;
        n.quarantine_slots_used = module_record->quarantine_slots_used;
        n.quarantine_slots_limit = module_record->quarantine_slots_limit;
        snap->native = n;
      } else {
        snap->native = module_record;
      }
      snap->handle_epoch = epoch_of[h];
      snap->cleanup_sampled_at = unix_ms();
      snap->cleanup_since_reader_start_ms = since_start_ms();
      publish(snap);
    }
    epoch_of.erase(h);
    observation_of.erase(h);
    handle = nullptr;
  }

  // Opens one adapter code at the source's current position. The caller must have closed the
  // previous handle, since `handle` is overwritten. A lost source has its own error because
  // callers stop on it, while after other open failures they go on to the next code.
  Status open_handle(int32_t code) {
    auto b = bounds();
    if (!b) return std::unexpected(b.error());
    void* h = nullptr;
    const uint64_t window = desktopcapture::window_handle(source).first;
    const uint32_t r = uint32_t(m.open(window, int32_t(b->x), int32_t(b->y), code, &h));
    if (r == cm::kSourceGone) return fail(kErrSourceInvalid);
    if (r != cm::kOk || !h) return fail(kErrGpuOpenFailed, hex32(r));
    handle = h;
    epoch_of[h] = ++handle_epochs;
    return ok();
  }

  // One frame call on the open handle. `clone` copies the bytes out; the probe does not.
  Result<Frame> frame_step(const Options& o, int height, bool force, uint64_t epoch, bool clone) {
    void* h = handle;
    uint32_t mode = raw_compression(o.compression) ? cm::kModeRaw
                    : o.compression == "extreme"   ? cm::kModeExtreme
                                                   : cm::kModeLight;
    // Raw output takes four bytes a pixel, so this size holds 8,294,400 pixels. The buffer grows
    // on the first raw request and is not shrunk again; the old contents are wiped before it is
    // replaced.
    if (mode == cm::kModeRaw && buffer.size() < kRawBuffer) {
      wipe_buffer();
      buffer = Bytes(kRawBuffer);
    }
    if (o.hdr) {
      if (mode == cm::kModeRaw) return fail(kErrHdrDirectUnsupported);
      mode = mode == cm::kModeLight ? cm::kModeHdrLight : cm::kModeHdrExtreme;
    }
    uint32_t width = 0, hgt = 0, size = 0, key = 0;
    const uint32_t r = uint32_t(m.encode_v2(
        h, buffer.data(), uint32_t(buffer.size()), &width, &hgt, &size, &key, kModuleWaitMs,
        uint32_t(std::max(height, 0)), uint32_t(o.fps), mode,
        uint32_t(std::clamp<int64_t>(o.bitrate_mbps, 0, 4000) * 1'000'000), force ? 1 : 0, epoch));
    // Counts module calls, probe calls included, so it can run ahead of the number of requests.
    ++request_sequence;
    auto native = stage_record(h);
    auto refresh = refresh_record(h);

    Result<Frame> out = std::unexpected(Error(kErrProtocol));
    if (r == cm::kNoFrame) {
      out = fail(kErrGpuIdle);
    } else if (r == cm::kSourceGone) {
      out = fail(kErrSourceInvalid);
    } else if (r != cm::kOk) {
      const uint32_t stage = m.stage ? m.stage(h) : 0;
      out = fail(kErrGpuEncodeFailed, hex32(r) + " stage " + std::to_string(stage));
    } else {
      out = build_frame(h, mode, width, hgt, size, key == 1, clone);
    }

    if (native || refresh) {
      auto obs = std::make_shared<GPUCaptureTelemetry>();
      obs->handle_epoch = epoch_of[h];
      obs->request_sequence = request_sequence;
      obs->request_epoch = epoch;
      obs->sampled_at = unix_ms();
      obs->since_reader_start_ms = since_start_ms();
      obs->probe = !clone;
      obs->last_request_status = int32_t(r);
      obs->native = native;
      obs->refresh = refresh;
      // Separates a failed module call from output that arrived but was then refused: with a good
      // status and a failed build_frame the outcome is "output_rejected".
      if (r == cm::kNoFrame) {
        obs->outcome = "idle";
      } else if (r != cm::kOk) {
        obs->outcome = "capture_error";
      } else if (!out && out.error().is(kErrSourceInvalid)) {
        obs->outcome = "source_invalid_after_encode";
      } else if (!out) {
        obs->outcome = "output_rejected";
      } else {
        obs->outcome = "encoded";
      }
      observation_of[h] = obs;
      publish(obs);
      if (out) out->gpu = obs;
    } else {
      // Without any record the old snapshot is cleared, so telemetry() does not present an earlier
      // call's figures as this one's.
      publish(nullptr);
    }
    return out;
  }

  // Turns the module's output into a Frame, or refuses it. Sizes are checked before the buffer is
  // read, and the stream is validated against the reported size and key flag. Without `clone` all
  // these checks still run and only the bytes are left out, so the probe judges an adapter by the
  // same rules as a real request.
  Result<Frame> build_frame(void* h, uint32_t mode, uint32_t width, uint32_t hgt, uint32_t size,
                            bool key, bool clone) {
    // A side above 7,680 would end the viewer's stream: it is refused here.
    if (size == 0 || size > buffer.size() || width < 2 || hgt < 2 || width > uint32_t(kMaxSide) ||
        hgt > uint32_t(kMaxSide) || uint64_t(width) * hgt > uint64_t(kMaxPixels)) {
      return fail(kErrProtocol);
    }
    // The source's HDR state is asked for at most about once a second and reused between. A
    // negative answer makes it unknown rather than false, but the code for a lost source is tested
    // first and ends the frame.
    if (m.source_hdr &&
        (!hdr_sampled_at || RealClock::now() - *hdr_sampled_at > std::chrono::seconds(1))) {
      const int32_t s = m.source_hdr(h);
      hdr_sampled_at = RealClock::now();
      if (uint32_t(s) == cm::kSourceGone) return fail(kErrSourceInvalid);
      if (s < 0) {
        hdr_sample.reset();
      } else {
        hdr_sample = s == 1;
      }
    }
    Frame f;
    f.width = int(width);
    f.height = int(hgt);
    f.key = key;
    f.source_hdr = hdr_sample;
    const ByteView data(buffer.data(), size);
    if (mode == cm::kModeRaw) {
      f.codec = kCodecRaw;
      f.key = true;
      f.backend = "WGC / RGBA";
      // Raw frames have no padding: 1920 × 1080 must come as exactly 8,294,400 bytes.
      if (uint64_t(size) != uint64_t(width) * hgt * 4) return fail(kErrProtocol);
    } else if (mode > 3) {
      f.codec = kCodecHEVC;
      f.backend = "WGC / NVIDIA HEVC Main10 HDR";
      auto v = hdrvideo::validate(data, f.width, f.height, f.key);
      if (!v) return std::unexpected(v.error());
    } else {
      f.codec = kCodecH264;
      f.backend = "WGC / H.264 hardware";
      // validate_avc works on a Frame, so the bytes are copied into a temporary one. When they are
      // wanted, that copy is moved into the result, and the general copy further down is skipped.
      Frame probe;
      probe.data.assign(data.begin(), data.end());
      probe.width = f.width;
      probe.height = f.height;
      probe.key = f.key;
      auto v = validate_avc(probe);
      if (!v) return std::unexpected(v.error());
      if (clone) f.data = std::move(probe.data);
    }
    if (m.metrics) {
      m.metrics(h, &f.capture_wait_ms, &f.encode_ms, &f.source_interval_ms, &f.convert_ms,
                &f.driver_ms);
    }
    if (mode == cm::kModeLight || mode == cm::kModeExtreme) {
      if (m.vendor) {
        switch (m.vendor(h)) {
          case cm::kVendorAmd:
            f.backend = "WGC / AMD H.264 MFT";
            break;
          case cm::kVendorNvidia:
            f.backend = "WGC / NVIDIA NVENC";
            break;
          case cm::kVendorIntel:
            f.backend = "WGC / Intel H.264 MFT";
            break;
          default:
            break;
        }
      }
    }
    if (clone && f.data.empty()) f.data.assign(data.begin(), data.end());
    if (!clone) f.data.clear();
    return f;
  }

  // Measures each adapter code once and keeps the fastest handle.
  Status probe(const Request& req) {
    close_handle();
    index = 0;
    int64_t best = kNoScore;
    std::optional<size_t> kept;
    void* kept_handle = nullptr;
    std::set<uint64_t> keys;
    Options o = req.options;
    // Measures at 60 fps or more, so the choice still holds when a slow stream is sped up later.
    o.fps = std::max<int64_t>(o.fps, 60);
    for (size_t i = 0; i < codes.size() && !req.ctx.done(); ++i) {
      if (auto st = open_handle(codes[i]); !st) {
        if (st.error().is(kErrSourceInvalid)) {
          // The kept handle is parked outside `handle` during the loop, so it must be put back
          // before close_handle can release it.
          if (kept_handle) {
            handle = kept_handle;
            close_handle();
          }
          return st;
        }
        continue;
      }
      void* h = handle;
      // Two codes can lead to the same adapter; the key shows it, and the second handle is closed
      // without being measured.
      if (m.adapter_key && !keys.insert(m.adapter_key(h)).second) {
        close_handle();
        continue;
      }
      int successes = 0;
      bool failed = false;
      std::vector<int64_t> times;
      int64_t work = 0;
      const auto first = RealClock::now();
      for (int call = 0; call < kProbeCalls && RealClock::now() - first < kProbeBudget; ++call) {
        if (!bounds()) break;
        // The first call asks for a key frame, so an encoder starts with a complete picture; raw
        // frames need none. Epoch 0 keeps probe frames from answering a real request.
        const bool force = call == 0 && !raw_compression(o.compression);
        const auto t0 = RealClock::now();
        auto f = frame_step(o, req.height, force, 0, false);
        const auto wall = RealClock::now() - t0;
        if (!f) {
          // An idle source says nothing against the adapter: the loop ends, and the successes so
          // far still make it usable.
          if (f.error().is(kErrGpuIdle)) break;
          if (f.error().is(kErrSourceInvalid)) {
            close_handle();
            if (kept_handle) {
              handle = kept_handle;
              close_handle();
            }
            return std::unexpected(f.error());
          }
          failed = true;
          break;
        }
        ++successes;
        // The first two calls are left out as warm-up, so a full run of 14 gives 12 timings.
        if (call >= 2) {
          times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
          work += int64_t(f->encode_ms * 1e6);
        }
      }
      const int64_t score = probe_score(times, work, o.fps);
      const bool usable = successes > 0 && !failed;
      // The first usable adapter is kept whatever its score, even with too few timings; later ones
      // must clearly beat it.
      if (usable && (!kept || probe_prefers(score, best))) {
        if (kept_handle) {
          // close_handle acts on `handle`, so the two are swapped for a moment to close the loser
          // and keep the new winner open.
          void* mine = handle;
          handle = kept_handle;
          close_handle();
          handle = mine;
        }
        kept = i;
        kept_handle = handle;
        best = score;
        index = i;
      } else {
        close_handle();
      }
      handle = nullptr;
    }
    // The winner stays open and `index` points at its code, so serve goes on with it instead of
    // opening it again. If no adapter was usable, this is null and serve starts from the first
    // code.
    handle = kept_handle;
    return ok();
  }

  Result<Frame> serve(Request& req) {
    // A request may have been given up while it was queued; this check spares it a module call.
    CADREM_TRY(req.ctx.check());
    if (sticky) return std::unexpected(*sticky);
    if (auto b = bounds(); !b) return std::unexpected(b.error());
    bool force = req.force;
    if (benchmark && automatic && !probed) {
      // Set before the probe runs, so it is tried once however it ends.
      probed = true;
      if (auto st = probe(req); !st) {
        sticky = st.error();
        return std::unexpected(*sticky);
      }
      // The probe threw away the key frame it forced on the kept handle, so a request with an
      // epoch must force a new one.
      if (req.epoch != 0) force = true;
    }
    // When HDR is switched on while a handle from another vendor is open, selection starts over at
    // the first code. Once an HDR frame has been delivered, `last_options` has HDR set and this no
    // longer triggers, so the handle is not reopened for every frame.
    if (automatic && req.options.hdr && !(last_options && last_options->hdr) && handle &&
        m.vendor && m.vendor(handle) != cm::kVendorNvidia) {
      close_handle();
      index = 0;
    }
    if (index >= codes.size()) return fail(kErrGpuUnavailable);
    Result<Frame> last = fail(kErrGpuUnavailable);
    // Tries codes from the current one onward until a frame comes out. `index` moves past a failed
    // code and stays there, so later requests do not try it again; when all have failed, they get
    // the unavailable error at once.
    while (index < codes.size() && !req.ctx.done()) {
      if (!handle) {
        if (auto st = open_handle(codes[index]); !st) {
          last = std::unexpected(st.error());
          if (st.error().is(kErrSourceInvalid)) {
            sticky = st.error();
            break;
          }
          ++index;
          continue;
        }
        // A newly opened encoder has no earlier frames to build on, so a request with an epoch
        // forces a key frame here too.
        if (req.epoch != 0) force = true;
      }
      last = frame_step(req.options, req.height, force, req.epoch, true);
      if (last) {
        // Marks the first frame after a change of options or height, compared with the last
        // delivered one; `last_options` must be updated only afterwards.
        last->warmup =
            !last_options || !(*last_options == req.options) || last_height != req.height;
        last_options = req.options;
        last_height = req.height;
        break;
      }
      // Idle means no new picture, not a broken adapter: the handle stays open for the next
      // request.
      if (last.error().is(kErrGpuIdle)) break;
      close_handle();
      if (last.error().is(kErrSourceInvalid)) {
        sticky = last.error();
        break;
      }
      ++index;
    }
    if (auto e = req.ctx.err()) return std::unexpected(*e);
    return last;
  }

  void run() {
    if (auto code = adapter_override()) {
      codes = {*code};
      automatic = false;
    } else {
      // The order matters: without a probe the first code that works is used, and the probe visits
      // them in the same order.
      codes = {-4, -3, -2};
    }
    buffer = Bytes(kInitialBuffer);
    if (auto d = platform::Display::open()) display = std::move(*d);
    for (;;) {
      auto which = wait_any({&reader.stop_ctx_, &reader.requests_});
      // Index 0 is the stop context. Requests still queued then are not served; their callers wake
      // through the same stop.
      if (!which || *which == 0) break;
      auto req = reader.requests_.try_pop();
      if (!req) continue;
      ignore_result((*req)->result.try_push(serve(**req)),
                    "one request, one result: the queue has room for it");
    }
    // The buffer may still hold screen contents, so it is wiped. The handle is closed on this
    // thread, before close() can unload the module.
    wipe_buffer();
    close_handle();
    display.reset();
  }
};

int64_t probe_score(std::vector<int64_t> times, int64_t work_ns, int64_t fps) {
  // Six timings are the least that count; dropping the fastest and the slowest still leaves four
  // to average.
  if (times.size() < 6) return kNoScore;
  std::sort(times.begin(), times.end());
  int64_t sum = 0;
  for (size_t t = 1; t + 1 < times.size(); ++t) sum += times[t];
  const int64_t mean = sum / int64_t(times.size() - 2);
  const int64_t interval = 1'000'000'000 / std::max<int64_t>(fps, 1);
  // Slower than the frame rate: the wall time counts, ten times over.
  return mean > interval ? mean * 10 : work_ns / int64_t(times.size());
}

// Asks for a gain of more than a tenth, so noise does not change the choice: against a best of
// 1000, 899 wins and 900 does not.
bool probe_prefers(int64_t score, int64_t best) { return score < best - best / 10; }

std::unique_ptr<GPUReader> GPUReader::create(std::string_view source, bool benchmark) {
  // "primary" has no window handle; any other source must resolve to one, or there is no reader.
  if (source != "primary" && desktopcapture::window_handle(source).first == 0) return nullptr;
  auto module = load();
  if (!module) return nullptr;
  std::unique_ptr<GPUReader> r(new GPUReader());
  r->module_ = std::move(module);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  r->stop_ctx_ = ctx;
  r->stop_ = cancel;
  r->task_.spawn([p = r.get(), src = std::string(source), benchmark] {
    Task t(*p, *p->module_, src, benchmark);
    t.run();
  });
  return r;
}

GPUReader::~GPUReader() { close(); }

void GPUReader::close() {
  std::lock_guard lock(close_mu_);
  stop_();
  task_.join();
  module_.reset();  // unloads it, after the task has closed its handle
}

std::shared_ptr<const GPUCaptureTelemetry> GPUReader::telemetry() const {
  std::lock_guard lock(latest_mu_);
  return latest_;
}

Result<Frame> GPUReader::next_with_epoch(const Context& ctx, const Options& o, int height,
                                         bool force, uint64_t epoch) {
  // `both` ends with the caller's context or, through the hook, with the reader's stop, so neither
  // wait below can outlast a closed reader.
  auto [both, cancel] = Context::with_cancel(ctx);
  CancelOnExit done(cancel);
  AfterFunc hook = stop_ctx_.after_func(cancel);
  auto req = std::make_shared<Request>();
  req->ctx = ctx;
  req->options = o;
  req->height = height;
  req->force = force;
  req->epoch = epoch;
  auto outcome = [&]() -> Result<Frame> {
    // The two waits cover different things: room in the request queue, then the task's answer.
    if (!requests_.push(both, req)) return fail(kErrStopped);
    auto r = req->result.pop(both);
    if (!r) return fail(kErrStopped);
    return std::move(*r);
  }();
  hook.stop();
  // The caller's own cancellation or timeout takes precedence, since the waits above report every
  // early end as stopped.
  if (auto e = ctx.err()) return std::unexpected(*e);
  if (!outcome && outcome.error().is(kErrStopped) && stop_ctx_.done()) return fail(kErrStopped);
  return outcome;
}

// Finds out whether the source can deliver an HDR frame by making one. The reader is created with
// the benchmark on, so its first request also measures the adapters, all within the same five
// seconds.
Status probe_hdr(const Context& ctx, std::string_view source, const Options& o,
                 const SteadyClock& clock) {
  auto reader = GPUReader::create(source, true);
  if (!reader) return fail(kErrHdrCaptureUnsupported);
  auto [limited, cancel] = Context::with_timeout(ctx, std::chrono::seconds(5), clock);
  CancelOnExit done(cancel);
  for (;;) {
    auto f = reader->next_with_epoch(limited, o, 720, true, 0);
    // A still screen may give no frame at first, so idle is retried until the time limit;
    // next_with_epoch then returns the context's error, which ends the loop.
    if (!f && f.error().is(kErrGpuIdle)) continue;
    reader->close();
    if (!f) return std::unexpected(f.error());
    // A frame in another codec means the request did not go through the HDR path, so success alone
    // is not enough.
    if (f->codec != kCodecHEVC) return fail(kErrHdrEncoderUnsupported);
    return ok();
  }
}

}  // namespace cadrem::screenvideo
