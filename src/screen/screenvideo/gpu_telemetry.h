// What the hardware capture path observed of the capture module, for the provider's statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "screen/capturemodule/capture_abi.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

using GPUStageTelemetry = capturemodule::GPUStageTelemetry;

struct GPURefreshTelemetry {
  uint64_t request_epoch = 0;
  uint64_t pool_generation = 0;
  uint64_t rebuild_count = 0;
  uint64_t fresh_recovery_count = 0;
  bool waiting = false;
  uint64_t frame_system_time = 0;
};

struct GPUCaptureTelemetry {
  uint64_t handle_epoch = 0;
  uint64_t request_sequence = 0;
  uint64_t request_epoch = 0;   // omitted when 0
  uint32_t media_sequence = 0;  // set by the provider; omitted when 0
  int64_t sampled_at = 0;       // Unix milliseconds
  int64_t since_reader_start_ms = 0;
  bool probe = false;
  bool closed = false;
  bool cleanup_sample_available = false;
  int64_t cleanup_sampled_at = 0;             // omitted when 0
  int64_t cleanup_since_reader_start_ms = 0;  // omitted when 0
  int32_t last_request_status = 0;
  std::string outcome;  // "idle", "capture_error", "source_invalid_after_encode", ...
  std::optional<GPUStageTelemetry> native;
  std::optional<GPURefreshTelemetry> refresh;
};

void write_json(json::Writer& w, const GPUStageTelemetry& t);
void write_json(json::Writer& w, const GPURefreshTelemetry& t);
void write_json(json::Writer& w, const GPUCaptureTelemetry& t);

}  // namespace cadrem::screenvideo
