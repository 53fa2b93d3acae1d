// The module's exported C functions: no exception leaves them, every failure is a result code.
#include <cstring>
#include <exception>
#include <new>

#include "screen/capturemodule/capture_abi.h"
#include "screen/capturemodule/handle.h"

using cadrem::capturemodule::FrameArgs;
using cadrem::capturemodule::FrameOut;
using cadrem::capturemodule::GPUStageTelemetry;
using cadrem::capturemodule::Handle;
using cadrem::capturemodule::RequestKind;
namespace cm = cadrem::capturemodule;

namespace {

template <typename Fn>
int32_t guarded(Fn fn) {
  try {
    return int32_t(fn());
  } catch (const std::bad_alloc&) {
    return int32_t(cm::kOutOfMemory);
  } catch (...) {
    return int32_t(cm::kFail);
  }
}

Handle* handle(void* h) { return static_cast<Handle*>(h); }

int32_t frame_call(void* h, RequestKind kind, const FrameArgs& a, uint32_t* width_out,
                   uint32_t* height_out, uint32_t* size_out, uint32_t* key_out, double* interval) {
  if (!h) return int32_t(cm::kInvalidArg);
  return guarded([&]() -> uint32_t {
    FrameOut out;
    uint32_t r = handle(h)->frame(kind, a, out);
    if (r == cm::kOk) {
      if (width_out) *width_out = out.width;
      if (height_out) *height_out = out.height;
      if (size_out) *size_out = out.size;
      if (key_out) *key_out = out.key ? 1 : 0;
      if (interval) *interval = out.interval_ms;
    }
    return r;
  });
}

}  // namespace

// Visible here, and kept by the version script; everything else stays inside.
#define CAPTURE_EXPORT __attribute__((visibility("default")))

extern "C" {

CAPTURE_EXPORT int32_t capture_open(uint64_t window, int32_t x, int32_t y, int32_t adapter,
                                    void** handle_out) {
  if (!handle_out) return int32_t(cm::kInvalidArg);
  *handle_out = nullptr;
  return guarded([&]() -> uint32_t {
    Handle* h = nullptr;
    uint32_t r = Handle::open(window, x, y, adapter, &h);
    if (r == cm::kOk) *handle_out = h;
    return r;
  });
}

CAPTURE_EXPORT int32_t capture_encode_v2(void* h, uint8_t* buffer, uint32_t capacity,
                                         uint32_t* width_out, uint32_t* height_out,
                                         uint32_t* size_out, uint32_t* key_out, uint32_t wait_ms,
                                         uint32_t max_height, uint32_t fps, uint32_t mode,
                                         uint32_t bitrate, uint32_t force_key,
                                         uint64_t request_epoch) {
  if (!buffer || !width_out || !height_out || !size_out || !key_out) {
    return int32_t(cm::kInvalidArg);
  }
  FrameArgs a{buffer, capacity, wait_ms,        max_height,   fps,
              mode,   bitrate,  force_key != 0, request_epoch};
  return frame_call(h, RequestKind::kEncode, a, width_out, height_out, size_out, key_out, nullptr);
}

CAPTURE_EXPORT int32_t capture_encode(void* h, uint8_t* buffer, uint32_t capacity,
                                      uint32_t* width_out, uint32_t* height_out, uint32_t* size_out,
                                      uint32_t* key_out, uint32_t wait_ms, uint32_t max_height,
                                      uint32_t fps, uint32_t mode, uint32_t bitrate,
                                      uint32_t force_key) {
  return capture_encode_v2(h, buffer, capacity, width_out, height_out, size_out, key_out, wait_ms,
                           max_height, fps, mode, bitrate, force_key, 0);
}

CAPTURE_EXPORT void capture_close(void* h) {
  if (!h) return;
  try {
    Handle::close(handle(h));
  } catch (...) {
    auto& m = cm::module_counters();
    m.stop_errors.fetch_add(1);
    m.last_stop_hresult.store(int32_t(cm::kFail));
  }
}

CAPTURE_EXPORT int32_t capture_source_hdr(void* h) {
  if (!h) return -1;
  return guarded([&] { return uint32_t(handle(h)->source_hdr()); });
}

CAPTURE_EXPORT void capture_metrics(void* h, double* capture_wait, double* encode,
                                    double* source_interval, double* convert, double* driver) {
  if (!h || !capture_wait || !encode || !source_interval || !convert || !driver) return;
  handle(h)->metrics(capture_wait, encode, source_interval, convert, driver);
}

CAPTURE_EXPORT uint32_t capture_vendor(void* h) { return h ? cm::kSoftwareVendor : 0; }

CAPTURE_EXPORT uint32_t capture_stage(void* h) { return h ? handle(h)->stage() : 0; }

CAPTURE_EXPORT uint64_t capture_adapter_key(void* h) { return h ? cm::kSoftwareAdapterKey : 0; }

CAPTURE_EXPORT int32_t capture_telemetry_v1(void* h, void* record_out, uint32_t record_size) {
  if (!record_out || record_size < sizeof(GPUStageTelemetry)) return int32_t(cm::kInvalidArg);
  GPUStageTelemetry t{};
  if (h) {
    handle(h)->telemetry(t);
  } else {
    t.size = sizeof t;
    t.version = 1;
    t.flags = cm::kFlagModule;
    cm::fill_module_fields(t);
  }
  std::memcpy(record_out, &t, sizeof t);
  return 0;
}

CAPTURE_EXPORT int32_t capture_refresh_metrics_v1(void* h, uint64_t* request_epoch,
                                                  uint64_t* pool_generation,
                                                  uint64_t* rebuild_count,
                                                  uint64_t* fresh_recovery_count, uint64_t* waiting,
                                                  uint64_t* frame_system_time) {
  if (!h || !request_epoch || !pool_generation || !rebuild_count || !fresh_recovery_count ||
      !waiting || !frame_system_time) {
    return int32_t(cm::kInvalidArg);
  }
  handle(h)->refresh_metrics(request_epoch, pool_generation, rebuild_count, fresh_recovery_count,
                             waiting, frame_system_time);
  return 0;
}

CAPTURE_EXPORT int32_t capture_read(void* h, uint8_t* buffer, uint32_t capacity,
                                    uint32_t* width_out, uint32_t* height_out, uint32_t wait_ms) {
  if (!buffer || !width_out || !height_out) return int32_t(cm::kInvalidArg);
  FrameArgs a{buffer, capacity, wait_ms, 0, 30, cm::kModeRaw, 0, false, 0};
  return frame_call(h, RequestKind::kRead, a, width_out, height_out, nullptr, nullptr, nullptr);
}

CAPTURE_EXPORT int32_t capture_sample(void* h, uint32_t* width_out, uint32_t* height_out,
                                      double* interval_out, uint32_t wait_ms) {
  if (!width_out || !height_out || !interval_out) return int32_t(cm::kInvalidArg);
  FrameArgs a{nullptr, 0, wait_ms, 0, 30, cm::kModeRaw, 0, false, 0};
  return frame_call(h, RequestKind::kSample, a, width_out, height_out, nullptr, nullptr,
                    interval_out);
}

CAPTURE_EXPORT void capture_timing(void* h, double* capture_wait, double* encode) {
  if (!h || !capture_wait || !encode) return;
  double interval, convert, driver;
  handle(h)->metrics(capture_wait, encode, &interval, &convert, &driver);
}

CAPTURE_EXPORT void capture_recovery_metrics(void* h, uint64_t* fresh, uint64_t* owned,
                                             uint64_t* pool_generation) {
  if (!h || !fresh || !owned || !pool_generation) return;
  GPUStageTelemetry t{};
  handle(h)->telemetry(t);
  *fresh = t.fresh_encode_success;
  *owned = t.owned_recovery_encode_success;
  *pool_generation = t.pool_generation;
}

}  // extern "C"
