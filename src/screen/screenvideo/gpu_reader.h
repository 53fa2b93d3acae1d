// The hardware capture path: one loaded instance of the capture module per reader, driven from
// one thread of its own that owns the module's handle, serving frame requests of other tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "screen/screenvideo/gpu_telemetry.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr std::string_view kErrGpuIdle = "SCREEN_GPU_IDLE";
inline constexpr std::string_view kErrGpuOpenFailed = "SCREEN_GPU_OPEN_FAILED";
inline constexpr std::string_view kErrGpuEncodeFailed = "SCREEN_GPU_ENCODE_FAILED";
inline constexpr std::string_view kErrGpuUnavailable = "SCREEN_GPU_UNAVAILABLE";
inline constexpr std::string_view kErrSourceInvalid = "SCREEN_SOURCE_INVALID";
inline constexpr std::string_view kErrHdrDirectUnsupported = "HDR_DIRECT_UNSUPPORTED";
inline constexpr std::string_view kErrHdrCaptureUnsupported = "HDR_CAPTURE_UNSUPPORTED";
inline constexpr std::string_view kErrHdrEncoderUnsupported = "HDR_ENCODER_UNSUPPORTED";

// Names of the test overrides: another build of the module (an absolute path) and one adapter.
inline constexpr const char* kTestLibraryVariable = "CADREM_TEST_GPU_LIBRARY";
inline constexpr const char* kTestAdapterVariable = "CADREM_TEST_GPU_ADAPTER";

class GPUReader {
 public:
  // Null for sources other than "primary" and windows, or when the module cannot be loaded or
  // lacks a required function. `benchmark` runs the adapter probe with the first request.
  static std::unique_ptr<GPUReader> create(std::string_view source, bool benchmark);
  ~GPUReader();
  GPUReader(const GPUReader&) = delete;
  GPUReader& operator=(const GPUReader&) = delete;

  // The next frame under `o`, at most `height` rows (0: any); "SCREEN_GPU_IDLE" when none came
  // within the module's wait.
  Result<Frame> next_with_epoch(const Context& ctx, const Options& o, int height, bool force,
                                uint64_t epoch);
  Result<Frame> next(const Context& ctx, const Options& o, int height, bool force) {
    return next_with_epoch(ctx, o, height, force, 0);
  }
  // The latest observation; from any task.
  std::shared_ptr<const GPUCaptureTelemetry> telemetry() const;
  // Stops the task and waits until it has unloaded the module; any number of times.
  void close();

  struct Module;
  struct Request;
  struct Task;

 private:
  GPUReader() = default;

  std::shared_ptr<Module> module_;
  Queue<std::shared_ptr<Request>> requests_{1};
  Context stop_ctx_;
  Canceler stop_;
  std::mutex close_mu_;
  TaskGroup task_;
  // A lock rather than std::atomic<std::shared_ptr>, which libc++ (the lock check's) lacks.
  mutable std::mutex latest_mu_;
  std::shared_ptr<const GPUCaptureTelemetry> latest_;  // guarded by latest_mu_
  friend struct Task;
};

// The adapter probe's score of one adapter (lower is better) from the wall times of its measured
// calls and their encode time, and whether a later adapter's score beats the kept one by 10 %.
int64_t probe_score(std::vector<int64_t> times_ns, int64_t work_ns, int64_t fps);
bool probe_prefers(int64_t score, int64_t best);

// Whether the source can be captured and encoded in HDR: none when it can.
// Within five seconds on `clock`.
Status probe_hdr(const Context& ctx, std::string_view source, const Options& o,
                 const SteadyClock& clock);

}  // namespace cadrem::screenvideo
