#include "screen/capturemodule/encoder.h"

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

#include <algorithm>
#include <cstring>

#include "core/secret_bytes.h"
#include "screen/capturemodule/capture_abi.h"

namespace cadrem::capturemodule {
namespace {

constexpr uint64_t kMaxOutputPixels = 8'294'400;
constexpr size_t kMaxParameterSet = 4096;

bool hdr_mode(uint32_t mode) { return mode > 3; }
bool extreme(uint32_t mode) { return mode == kModeExtreme || mode == kModeHdrExtreme; }

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// One scaler per (input size, output size, format); rebuilt when any changes.
struct Scaler {
  std::unique_ptr<SwsContext, SwsFree> ctx;
  uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  AVPixelFormat out_fmt = AV_PIX_FMT_NONE;

  SwsContext* get(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh, AVPixelFormat fmt) {
    if (ctx && iw == in_w && ih == in_h && ow == out_w && oh == out_h && fmt == out_fmt) {
      return ctx.get();
    }
    // Full-chroma input reads the pixels with the scaler's vector code; without it the chroma of
    // RGB input is halved in plain C, which doubles the time of the whole conversion.
    const int flags = fmt == AV_PIX_FMT_YUV420P ? SWS_BILINEAR | SWS_FULL_CHR_H_INP : SWS_BILINEAR;
    ctx.reset(sws_getContext(int(iw), int(ih), AV_PIX_FMT_BGRA, int(ow), int(oh), fmt, flags,
                             nullptr, nullptr, nullptr));
    if (!ctx) return nullptr;
    if (fmt == AV_PIX_FMT_YUV420P) {
      // Full-range RGB in, BT.709 limited (16 to 235) out.
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(ctx.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    in_w = iw, in_h = ih, out_w = ow, out_h = oh, out_fmt = fmt;
    return ctx.get();
  }
};

thread_local Scaler raw_scaler;

size_t find_start(const uint8_t* d, size_t n, size_t from, size_t& len) {
  for (size_t i = from; i + 3 <= n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0) {
      if (d[i + 2] == 1) {
        len = 3;
        return i;
      }
      if (i + 4 <= n && d[i + 2] == 0 && d[i + 3] == 1) {
        len = 4;
        return i;
      }
    }
  }
  len = 0;
  return n;
}

}  // namespace

std::pair<uint32_t, uint32_t> output_size(uint32_t w, uint32_t h, uint32_t max_height) {
  double s = 1.0;
  while (double(w) * double(h) * s * s > double(kMaxOutputPixels)) s *= 0.9;
  if (max_height != 0 && double(h) * s > double(max_height)) s = double(max_height) / double(h);
  auto side = [&](uint32_t v) {
    uint32_t o = uint32_t(double(v) * s) & ~1u;
    return std::max<uint32_t>(o, 2);
  };
  return {side(w), side(h)};
}

uint32_t effective_bitrate(uint32_t bitrate, uint32_t mode, uint32_t w, uint32_t h, uint32_t fps) {
  if (bitrate == 0) {
    uint64_t b = uint64_t(w) * h * fps / (extreme(mode) ? 25 : 5);
    return uint32_t(std::clamp<uint64_t>(b, 500'000, UINT32_MAX));
  }
  if (!extreme(mode)) return bitrate;
  return std::max<uint32_t>(bitrate / 5, 100'000);
}

uint32_t convert_raw(const Picture& p, uint32_t out_w, uint32_t out_h, uint8_t* buffer,
                     uint32_t capacity) {
  const uint64_t need = uint64_t(out_w) * out_h * 4;
  if (need > capacity) return kInvalidArg;
  if (out_w == p.width && out_h == p.height) {
    for (uint32_t y = 0; y < out_h; ++y) {
      const uint8_t* s = p.bgra + y * p.stride;
      uint8_t* d = buffer + size_t(y) * out_w * 4;
      for (uint32_t x = 0; x < out_w; ++x, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
    }
    return kOk;
  }
  SwsContext* ctx = raw_scaler.get(p.width, p.height, out_w, out_h, AV_PIX_FMT_RGBA);
  if (!ctx) return kFail;
  const uint8_t* src[1] = {p.bgra};
  const int src_stride[1] = {int(p.stride)};
  uint8_t* dst[1] = {buffer};
  const int dst_stride[1] = {int(out_w * 4)};
  sws_scale(ctx, src, src_stride, 0, int(p.height), dst, dst_stride);
  // The scaler carries the source's fourth byte along; the output promises opaque pixels.
  for (uint64_t i = 3; i < need; i += 4) buffer[i] = 255;
  return kOk;
}

uint32_t scan_annexb(uint8_t* buffer, uint32_t capacity, uint32_t& size, bool& key,
                     ParameterSets& remembered) {
  bool idr = false, has_sps = false, has_pps = false;
  size_t len = 0;
  size_t at = find_start(buffer, size, 0, len);
  while (at < size) {
    const size_t begin = at + len;
    size_t next_len = 0;
    const size_t next = find_start(buffer, size, begin, next_len);
    if (begin < next) {
      const uint8_t type = buffer[begin] & 0x1F;
      const size_t unit = next - begin;
      if (type == 5) idr = true;
      if (type == 7 || type == 8) {
        if (unit > kMaxParameterSet) return kUnexpected;
        Bytes copy{0, 0, 0, 1};
        copy.insert(copy.end(), buffer + begin, buffer + next);
        (type == 7 ? remembered.sps : remembered.pps) = std::move(copy);
        (type == 7 ? has_sps : has_pps) = true;
      }
    }
    at = next;
    len = next_len;
  }
  key = idr;
  if (!key || (has_sps && has_pps)) return kOk;
  Bytes front;
  if (!has_sps) {
    if (remembered.sps.empty()) return kUnexpected;
    front.insert(front.end(), remembered.sps.begin(), remembered.sps.end());
  }
  if (!has_pps) {
    if (remembered.pps.empty()) return kUnexpected;
    front.insert(front.end(), remembered.pps.begin(), remembered.pps.end());
  }
  if (uint64_t(size) + front.size() > capacity) return kOutOfMemory;
  std::memmove(buffer + front.size(), buffer, size);
  std::memcpy(buffer, front.data(), front.size());
  size += uint32_t(front.size());
  return kOk;
}

struct H264Encoder::Impl {
  x264_t* enc = nullptr;
  x264_picture_t pic{};
  bool pic_allocated = false;
  Scaler scaler;
  bool ready = false;
  uint32_t width = 0, height = 0, fps = 0, mode = 0, bitrate = 0;
  int64_t frame_index = 0;
  ParameterSets remembered;

  ~Impl() { close(); }
  void close() {
    if (enc) x264_encoder_close(enc);
    enc = nullptr;
    if (pic_allocated) {
      for (int i = 0; i < 3; ++i) {
        // The planes hold the picture as it was captured.
        if (pic.img.plane[i]) {
          const size_t rows = i == 0 ? height : (height + 1) / 2;
          secure_wipe(pic.img.plane[i], size_t(pic.img.i_stride[i]) * rows);
        }
      }
      x264_picture_clean(&pic);
    }
    pic_allocated = false;
    ready = false;
    frame_index = 0;
  }
};

H264Encoder::H264Encoder() : impl_(std::make_unique<Impl>()) {}
H264Encoder::~H264Encoder() = default;

void H264Encoder::reset() {
  impl_->close();
  impl_->remembered = {};
}

uint32_t H264Encoder::configure(uint32_t width, uint32_t height, uint32_t fps, uint32_t mode,
                                uint32_t bitrate) {
  Impl& m = *impl_;
  if (m.ready && m.width == width && m.height == height && m.fps == fps && m.mode == mode &&
      m.bitrate == bitrate) {
    return kOk;
  }
  if (hdr_mode(mode)) return kNotImplemented;  // HEVC Main10 needs an encoder this build lacks
  m.close();
  stage_ = 1;
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return kFail;
  stage_ = 2;
  stage_ = 3;
  const uint32_t bps = effective_bitrate(bitrate, mode, width, height, fps);
  p.i_bframe = 0;
  p.i_keyint_max = int(std::min<uint32_t>(fps, 60));
  p.i_keyint_min = p.i_keyint_max;
  p.b_open_gop = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(std::max<uint32_t>(bps / 1000, 1));
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate * 2;
  p.rc.i_vbv_buffer_size = p.rc.i_bitrate * 2;
  stage_ = 4;
  p.i_width = int(width);
  p.i_height = int(height);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = fps;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  if (x264_param_apply_profile(&p, "main") < 0) return kFail;
  stage_ = 5;
  p.i_csp = X264_CSP_I420;
  m.enc = x264_encoder_open(&p);
  if (!m.enc) return kFail;
  if (x264_picture_alloc(&m.pic, X264_CSP_I420, int(width), int(height)) < 0) {
    m.close();
    return kOutOfMemory;
  }
  m.pic_allocated = true;
  m.width = width, m.height = height, m.fps = fps, m.mode = mode, m.bitrate = bitrate;
  m.ready = true;
  return kOk;
}

uint32_t H264Encoder::encode(const Picture& p, bool force_key, uint8_t* buffer, uint32_t capacity,
                             Encoded& out) {
  Impl& m = *impl_;
  if (!m.ready) return kFail;
  stage_ = 10;
  SwsContext* ctx = m.scaler.get(p.width, p.height, m.width, m.height, AV_PIX_FMT_YUV420P);
  if (!ctx) return kFail;
  const uint8_t* src[1] = {p.bgra};
  const int src_stride[1] = {int(p.stride)};
  sws_scale(ctx, src, src_stride, 0, int(p.height), m.pic.img.plane, m.pic.img.i_stride);
  m.pic.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  m.pic.i_pts = m.frame_index++;
  stage_ = 11;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t pic_out;
  int bytes = x264_encoder_encode(m.enc, &nals, &count, &m.pic, &pic_out);
  stage_ = 12;
  if (bytes < 0) return kFail;
  stage_ = 13;
  if (bytes == 0) {
    // Zero latency: every picture comes out at once; nothing out is a fault of the encoder.
    return kUnexpected;
  }
  stage_ = 14;
  stage_ = 17;
  if (uint64_t(bytes) > capacity) return kOutOfMemory;
  // The payloads of one call are contiguous.
  std::memcpy(buffer, nals[0].p_payload, size_t(bytes));
  uint32_t size = uint32_t(bytes);
  bool key = false;
  if (uint32_t r = scan_annexb(buffer, capacity, size, key, m.remembered); r != kOk) return r;
  out.size = size;
  out.key = key;
  return kOk;
}

}  // namespace cadrem::capturemodule
