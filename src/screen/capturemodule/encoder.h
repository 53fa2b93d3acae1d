// Turning one captured frame (BGRA, rows top down) into what a frame call returns: the output
// size, raw RGBA, and H.264 from libx264 after a BT.709 limited-range conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace cadrem::capturemodule {

// Content of w × h (each 2 to 7680) under a largest height (0: none).
std::pair<uint32_t, uint32_t> output_size(uint32_t w, uint32_t h, uint32_t max_height);

// Bits per second for a mode: 0 asks for the module's own choice.
uint32_t effective_bitrate(uint32_t bitrate, uint32_t mode, uint32_t w, uint32_t h, uint32_t fps);

struct Picture {
  const uint8_t* bgra = nullptr;
  uint32_t width = 0;  // content size
  uint32_t height = 0;
  size_t stride = 0;
};

// Mode 0: scales into out_w × out_h and writes R, G, B, 255 per pixel.
uint32_t convert_raw(const Picture& p, uint32_t out_w, uint32_t out_h, uint8_t* buffer,
                     uint32_t capacity);

struct Encoded {
  uint32_t size = 0;
  bool key = false;
};

// The H.264 stage of one handle. `stage` reports the step last begun.
class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Configures anew when any of the settings differ from the configured ones.
  uint32_t configure(uint32_t width, uint32_t height, uint32_t fps, uint32_t mode,
                     uint32_t bitrate);
  uint32_t encode(const Picture& p, bool force_key, uint8_t* buffer, uint32_t capacity,
                  Encoded& out);
  // Flushes and forgets everything, the remembered SPS and PPS included.
  void reset();
  uint32_t stage() const { return stage_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint32_t stage_ = 0;
};

// The scan after the copy: an IDR slice sets the key flag; SPS and PPS are remembered; a key frame
// without them gets the remembered ones in front. Works on buffer[0, size).
struct ParameterSets {
  Bytes sps;  // with a 4-byte start code
  Bytes pps;
};
uint32_t scan_annexb(uint8_t* buffer, uint32_t capacity, uint32_t& size, bool& key,
                     ParameterSets& remembered);

}  // namespace cadrem::capturemodule
