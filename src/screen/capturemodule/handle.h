// One capture handle of the module: the source, its watch, the emulated frame pool with its
// generations, the retained copy of the last frame, the explicit refresh, the GPU guard with its
// quarantine, and the stop worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "platform/display/display.h"
#include "platform/display/grabber.h"
#include "screen/capturemodule/capture_abi.h"
#include "screen/capturemodule/encoder.h"
#include "screen/capturemodule/watch.h"

namespace cadrem::capturemodule {

// The counters every record shares, updated atomically.
struct ModuleCounters {
  std::atomic<uint64_t> stop_attempts{0};
  std::atomic<uint64_t> stop_errors{0};
  std::atomic<int32_t> last_stop_hresult{0};
  std::atomic<uint64_t> workers_active{0};
  std::atomic<uint64_t> quarantine_used{0};
};
ModuleCounters& module_counters();
void fill_module_fields(GPUStageTelemetry& t);

// The one adapter of this build: the CPU, reached by every code that means "the default".
inline constexpr uint32_t kSoftwareVendor = 0xCADE;
inline constexpr uint64_t kSoftwareAdapterKey = 1;

enum class RequestKind { kEncode, kRead, kSample };

struct FrameArgs {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t wait_ms = 0;
  uint32_t max_height = 0;
  uint32_t fps = 0;
  uint32_t mode = 0;
  uint32_t bitrate = 0;
  bool force = false;
  uint64_t epoch = 0;
};

struct FrameOut {
  uint32_t width = 0, height = 0, size = 0;
  bool key = false;
  double interval_ms = 0;
};

struct StopWorker;

class Handle {
 public:
  static uint32_t open(uint64_t window, int32_t x, int32_t y, int32_t adapter, Handle** out);
  ~Handle();

  uint32_t frame(RequestKind kind, const FrameArgs& a, FrameOut& out);
  int32_t source_hdr();
  void metrics(double* capture_wait, double* encode, double* interval, double* convert,
               double* driver) const;
  uint32_t stage() const { return encoder_.stage(); }
  void telemetry(GPUStageTelemetry& t) const;
  void refresh_metrics(uint64_t* epoch, uint64_t* pool_gen, uint64_t* rebuilds, uint64_t* fresh,
                       uint64_t* waiting, uint64_t* frame_time) const;
  // Ends the capture, at once or through the stop worker of a quarantined handle.
  static void close(Handle* h);

 private:
  Handle() = default;
  struct Impl;
  uint32_t frame_inner(RequestKind kind, const FrameArgs& a, FrameOut& out);

  std::unique_ptr<Impl> impl_;
  H264Encoder encoder_;
  friend struct StopWorker;
};

}  // namespace cadrem::capturemodule
