/*
 * Turns a raw RGBA frame into its terminal form. Both frame encoders check the frame with
 * raw_ok(), copy it, replace the payload and codec, and add their own time to encode_ms. The PNG
 * path writes through libpng into a buffer of fixed size, and encode_terminal_png() falls back to
 * the raw pixels when the PNG brings no gain.
 */
#include "screen/screenvideo/terminal.h"

#include <png.h>

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "core/secret_bytes.h"
#include "screen/desktopcapture/capture.h"

namespace cadrem::screenvideo {
namespace {

using RealClock = std::chrono::steady_clock;  // real clock: times the encoders

// The positive checks come first, so the later casts to size_t can't wrap a negative size. The
// pixel count is taken in 64 bits because two large ints could overflow. A 64x48 frame must hold
// exactly 12,288 bytes.
bool raw_ok(const Frame& f) {
  return f.codec == kCodecRaw && f.width > 0 && f.height > 0 &&
         int64_t(f.width) * f.height <= kMaxPixels &&
         f.data.size() == size_t(f.width) * size_t(f.height) * 4;
}

double ms_since(RealClock::time_point t) {
  return std::chrono::duration<double, std::milli>(RealClock::now() - t).count();
}

struct PngOutput {
  uint8_t* data;
  size_t size;
  size_t capacity;
  bool overflow;
};

void png_write_memory(png_structp png, png_bytep in, size_t n) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  // Compares with the room left rather than adding n to size, which could wrap. The flag is set
  // before png_error() because that call doesn't return, and it lets encode_png() tell a full
  // buffer from other failures.
  if (n > out->capacity - out->size) {
    out->overflow = true;
    png_error(png, "too large");
  }
  std::memcpy(out->data + out->size, in, n);
  out->size += n;
}
void png_flush_none(png_structp) {}
// libpng requires that an error handler never return; this jumps to the setjmp() in
// png_write_rgba().
void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_ignore(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors: libpng leaves by longjmp on any error. Writes into
// `out` (capacity bytes) and fails when the PNG would not fit.
bool png_write_rgba(const uint8_t* rgba, png_uint_32 w, png_uint_32 h, PngOutput* out,
                    png_bytep* rows) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_ignore);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Errors from the calls below land here, so this must come before the first of them. `rows`
  // belongs to the caller, which frees it on either way out.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, png_write_memory, png_flush_none);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng wants mutable row pointers, though writing with the identity transform leaves the
  // pixels alone.
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(rgba + size_t(y) * w * 4);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<Bytes> encode_png(ByteView rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) {
    return fail(kErrProtocol);
  }
  // Room for the raw size and a little more: a PNG beyond that is never kept.
  Bytes out(rgba.size() + 1024);
  // Allocated here so that no vector lives in the frame that longjmp leaves.
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  PngOutput o{out.data(), 0, out.size(), false};
  if (!png_write_rgba(rgba.data(), png_uint_32(width), png_uint_32(height), &o, rows.data())) {
    if (o.overflow) {
      // The result is rgba.size() + 1025 bytes long and holds no usable PNG. Its length alone
      // makes the size test in encode_terminal_png() fail, so an overflow counts as success here.
      out.resize(out.size() + 1);  // larger than the raw pixels: the caller keeps those
      return out;
    }
    return fail("SCREEN_PNG_ENCODING_FAILED");
  }
  out.resize(o.size);
  return out;
}

Result<Frame> encode_terminal_jpeg(const Frame& raw) {
  if (!raw_ok(raw)) return fail(kErrProtocol);
  const auto t0 = RealClock::now();
  desktopcapture::Frame pixels{raw.data, raw.width, raw.height};
  auto jpeg = desktopcapture::encode_jpeg(pixels, kTerminalJpegQuality);
  secure_wipe(pixels.jpeg.data(), pixels.jpeg.size());
  if (!jpeg) return std::unexpected(jpeg.error());
  if (jpeg->size() > kMaxFrameBytes) return fail(kErrProtocol);
  Frame f = raw;
  f.data = std::move(*jpeg);
  f.codec = kCodecJPEG;
  f.key = true;
  f.backend += " / JPEG terminal";
  f.encode_ms += ms_since(t0);
  return f;
}

Result<Frame> encode_terminal_png(const Frame& raw) {
  if (!raw_ok(raw)) return fail(kErrProtocol);
  const auto t0 = RealClock::now();
  CADREM_ASSIGN(Bytes png, encode_png(raw.data, raw.width, raw.height));
  Frame f = raw;
  f.key = true;
  // On the other branch f.data still holds the pixels copied from `raw`, so only the labels
  // change. A PNG of equal size is dropped too.
  if (png.size() < raw.data.size() && png.size() <= kMaxFrameBytes) {
    f.data = std::move(png);
    f.codec = kCodecPNG;
    f.backend += " / PNG terminal lossless";
  } else {
    f.codec = kCodecRaw;
    f.backend += " / RGBA terminal lossless";
  }
  f.encode_ms += ms_since(t0);
  return f;
}

}  // namespace cadrem::screenvideo
