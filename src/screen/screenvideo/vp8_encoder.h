// VP8 through FFmpeg's libvpx encoder run as a separate program: raw frames in on its standard
// input, one IVF frame out on its standard output for each. The frames go over as I420, which
// is what libvpx encodes: less than half the bytes of RGBA through the pipe, and no conversion
// in the program, whose scaler took a third of its time on a 1080p frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr const char* kErrEncoderMissing = "SCREEN_VIDEO_ENCODER_MISSING";
inline constexpr const char* kEncoderMissingDetail = "install FFmpeg with libvpx or choose direct";
inline constexpr const char* kErrEncoderFailed = "SCREEN_VIDEO_ENCODER_FAILED";
inline constexpr size_t kEncoderLogBytes = 4096;

// "ffmpeg" beside the running executable, else the first on the search path (absolute entries
// only).
Result<std::string> vp8_executable();
// The program's arguments after its name.
std::vector<std::string> vp8_arguments(int width, int height, const Options& o, int threads);
// libvpx's threads for pictures of width x height at `fps`, given the logical processors this
// process may run on. Its VP8 threads wait for each other by spinning, so each needs a core
// of its own: one per 1920x1080 at 30 fps of work, at most half the processors and 8.
int vp8_threads(int width, int height, int64_t fps, int processors);
// The logical processors the calling thread may run on (its affinity), which the encoder's
// process inherits.
int vp8_processors();

class Vp8Encoder {
 public:
  // `watchdog` bounds each frame's round trip through the program.
  static Result<std::unique_ptr<Vp8Encoder>> create(const Context& ctx, int width, int height,
                                                    const Options& o,
                                                    std::chrono::nanoseconds watchdog);
  ~Vp8Encoder();
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // One RGBA frame in, one VP8 frame (codec 1) out.
  Result<Frame> encode(ByteView rgba, int width, int height);
  // The same for a frame already in I420 (i420.h).
  Result<Frame> encode_i420(ByteView i420, int width, int height);
  // Kills the process and waits for it; any number of times.
  void close();
  // The first 4,096 bytes of the program's error output.
  std::string log() const;

 private:
  Vp8Encoder() = default;
  void kill_process();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool header_ = false;
  Bytes i420_;  // the frame being converted, kept for the next one
  std::chrono::nanoseconds watchdog_{};
  mutable std::mutex mu_;
  std::string log_;
  TaskGroup log_copier_;
  AfterFunc on_cancel_;
  std::mutex kill_mu_;
  bool reaped_ = false;
};

}  // namespace cadrem::screenvideo
