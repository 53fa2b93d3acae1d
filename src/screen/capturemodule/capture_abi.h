// The C interface of the native capture module (cadrem-capture.so), shared by the module and the
// program that loads it. Results are 32-bit HRESULT-style codes, compared as uint32_t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cadrem::capturemodule {

// Fixes the contract between the capture module and its loader: result codes, compression modes,
// the telemetry record and the function pointer types of the exports. A caller loads the module by
// this name, looks each export up and casts it to its type; nothing checks that the signatures
// agree, so both sides must change together. Opening yields an opaque handle, which the other
// calls take and the close call ends. Telemetry also accepts a null handle and then describes the
// module as a whole.
inline constexpr const char* kModuleFileName = "cadrem-capture.so";

inline constexpr uint32_t kOk = 0;
// Positive, so a wait that brought nothing new is no failure. The failure codes below have the top
// bit set and turn negative in the int32_t that the exports return, so cast a result to uint32_t
// before comparing.
inline constexpr uint32_t kNoFrame = 1;
inline constexpr uint32_t kSourceGone = 0x800705B5;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kNoDevice = 0x80070006;
inline constexpr uint32_t kOutOfMemory = 0x8007000E;
inline constexpr uint32_t kNotImplemented = 0x80004001;
inline constexpr uint32_t kRefreshExhausted = 0x800704D5;
inline constexpr uint32_t kGpuTimeout = 0x887A000A;
inline constexpr uint32_t kWaitTimeout = 0x80070102;
inline constexpr uint32_t kAdapterNotFound = 0x887A0002;
inline constexpr uint32_t kProfileMismatch = 0x8007139F;
inline constexpr uint32_t kUnexpected = 0x8000FFFF;
inline constexpr uint32_t kFail = 0x80004005;

inline constexpr uint32_t kVendorNvidia = 0x10DE;
inline constexpr uint32_t kVendorAmd = 0x1002;
inline constexpr uint32_t kVendorIntel = 0x8086;

inline constexpr uint32_t kModeRaw = 0;
inline constexpr uint32_t kModeLight = 1;
inline constexpr uint32_t kModeExtreme = 2;
// The value 3 is not a mode, so the modes are no plain range: a check for mode <= 5 alone would
// let 3 through, which the module must refuse with kInvalidArg.
inline constexpr uint32_t kModeHdrLight = 4;
inline constexpr uint32_t kModeHdrExtreme = 5;

// Counted over all handles of the module together: while eight slots are held, a ninth guard is
// answered with kOutOfMemory.
inline constexpr uint32_t kQuarantineSlots = 8;

// Flags of the stage record.
inline constexpr uint32_t kFlagModule = 1;
// Telemetry sets this for a handle and kFlagModule for a null one. kFlagStopError is a separate
// bit that may join either, so mask it out before comparing flags.
inline constexpr uint32_t kFlagHandle = 2;
inline constexpr uint32_t kFlagStopError = 4;

// The stage telemetry record, version 1: exactly 200 bytes, little-endian.
struct GPUStageTelemetry {
  uint32_t size;
  uint32_t version;
  uint32_t flags;
  // Makes four 32-bit fields, 16 bytes, so the 64-bit counters start aligned without hidden
  // padding.
  uint32_t reserved0;
  uint64_t frames_retrieved;
  uint64_t drain_frames_discarded;
  uint64_t fresh_encode_success;
  uint64_t owned_recovery_encode_success;
  uint64_t failed_requests;
  uint64_t idle_requests;
  uint64_t pool_generation;
  uint64_t source_generation;
  uint64_t snapshot_copy_submits;
  double snapshot_copy_submit_ms_total;
  uint64_t final_query_waits;
  double final_query_wait_ms_total;
  uint64_t stop_attempts;
  uint64_t stop_errors;
  int32_t last_stop_hresult;
  // Occupies bytes 132 to 135, which the compiler would otherwise pad to align workers_active at
  // 136.
  uint32_t reserved1;
  uint64_t workers_active;
  uint64_t quarantine_slots_used;
  uint64_t quarantine_slots_limit;
  uint64_t snapshot_query_waits;
  double snapshot_query_wait_ms_total;
  uint64_t read_requests;
  uint64_t sample_requests;
  uint64_t encode_requests;
};
// The size alone would not notice two fields of equal width changing places, so some offsets are
// pinned too. For example, stop_attempts follows the 16-byte head and twelve 8-byte fields: 16 +
// 12 * 8 = 112.
static_assert(sizeof(GPUStageTelemetry) == 200);
static_assert(offsetof(GPUStageTelemetry, stop_attempts) == 112);
static_assert(offsetof(GPUStageTelemetry, last_stop_hresult) == 128);
static_assert(offsetof(GPUStageTelemetry, workers_active) == 136);
static_assert(offsetof(GPUStageTelemetry, encode_requests) == 192);

// Signatures of the exports. `window` is an X window id (0 for a monitor); x, y are virtual-screen
// coordinates (the primary monitor's top-left corner at 0,0).
extern "C" {
using CaptureOpenFn = int32_t (*)(uint64_t window, int32_t x, int32_t y, int32_t adapter,
                                  void** handle_out);
using CaptureEncodeV2Fn = int32_t (*)(void* h, uint8_t* buffer, uint32_t capacity,
                                      uint32_t* width_out, uint32_t* height_out, uint32_t* size_out,
                                      uint32_t* key_out, uint32_t wait_ms, uint32_t max_height,
                                      uint32_t fps, uint32_t mode, uint32_t bitrate,
                                      uint32_t force_key, uint64_t request_epoch);
using CaptureEncodeFn = int32_t (*)(void* h, uint8_t* buffer, uint32_t capacity,
                                    uint32_t* width_out, uint32_t* height_out, uint32_t* size_out,
                                    uint32_t* key_out, uint32_t wait_ms, uint32_t max_height,
                                    uint32_t fps, uint32_t mode, uint32_t bitrate,
                                    uint32_t force_key);
using CaptureCloseFn = void (*)(void* h);
using CaptureSourceHdrFn = int32_t (*)(void* h);
using CaptureMetricsFn = void (*)(void* h, double* capture_wait, double* encode,
                                  double* source_interval, double* convert, double* driver);
using CaptureVendorFn = uint32_t (*)(void* h);
using CaptureStageFn = uint32_t (*)(void* h);
using CaptureAdapterKeyFn = uint64_t (*)(void* h);
using CaptureTelemetryFn = int32_t (*)(void* h, void* record, uint32_t record_size);
using CaptureRefreshMetricsFn = int32_t (*)(void* h, uint64_t* request_epoch,
                                            uint64_t* pool_generation, uint64_t* rebuild_count,
                                            uint64_t* fresh_recovery_count, uint64_t* waiting,
                                            uint64_t* frame_system_time);
using CaptureReadFn = int32_t (*)(void* h, uint8_t* buffer, uint32_t capacity, uint32_t* width_out,
                                  uint32_t* height_out, uint32_t wait_ms);
using CaptureSampleFn = int32_t (*)(void* h, uint32_t* width_out, uint32_t* height_out,
                                    double* interval_out, uint32_t wait_ms);
using CaptureTimingFn = void (*)(void* h, double* capture_wait, double* encode);
using CaptureRecoveryMetricsFn = void (*)(void* h, uint64_t* fresh, uint64_t* owned,
                                          uint64_t* pool_generation);
}

}  // namespace cadrem::capturemodule
