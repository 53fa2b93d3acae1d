// Screen capture on the CPU path: a source scaled down to fit a requested size with the pointer
// drawn in, as RGBA pixels for the video provider or as a JPEG snapshot for previews.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"

namespace cadrem::desktopcapture {

inline constexpr std::string_view kWindowRenderUnavailable = "SCREEN_WINDOW_RENDER_UNAVAILABLE";
inline constexpr std::string_view kJpegEncodingFailed = "SCREEN_JPEG_ENCODING_FAILED";

inline constexpr int64_t kMaxCaptureWidth = 32768;
inline constexpr int64_t kMaxCaptureHeight = 16384;
inline constexpr int64_t kMaxReaderPixels = 8'294'400;  // 3840 × 2160
inline constexpr int64_t kSnapshotWidth = 1280;
inline constexpr int64_t kSnapshotHeight = 900;
inline constexpr int kSnapshotQuality = 75;

// JPEG bytes from read(); RGBA pixels (4 bytes a pixel, alpha 255, rows top down, no padding,
// exactly width × height × 4 bytes) from read_pixels() and the Reader.
struct Frame {
  Bytes jpeg;
  int64_t width = 0;
  int64_t height = 0;
};

// The size a w_max × h_max box gives a source of `width` × `height`: never larger than the
// source, aspect kept (integer division).
Result<std::pair<int64_t, int64_t>> output_size(int64_t width, int64_t height, int64_t w_max,
                                                int64_t h_max);

// RGBA pixels (in `jpeg`, rows of width × 4 bytes) as a JPEG of the given quality.
Result<Bytes> encode_jpeg(const Frame& rgba, int quality);

// A snapshot fitted into 1280 × 900, JPEG quality 75.
Result<Frame> read(std::string_view source);
// One capture fitted into w_max × h_max.
Result<Frame> read_pixels(std::string_view source, int64_t w_max, int64_t h_max);

// A capture task that keeps its connection and buffers across frames of a stream.
class Reader {
 public:
  static std::unique_ptr<Reader> create();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One frame, served by the task in arrival order; kCaptureUnavailable once closed.
  Result<Frame> read(std::string_view source, int64_t w_max, int64_t h_max);
  // Stops the task and waits until it has released everything; any number of times.
  void close();

 private:
  struct Request;
  Reader();
  void run();
  void run_wayland();

  Queue<std::shared_ptr<Request>> requests_{1};
  Context stop_ctx_;
  Canceler stop_;
  std::mutex close_mu_;
  TaskGroup task_;
};

}  // namespace cadrem::desktopcapture
