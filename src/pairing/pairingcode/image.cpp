// QR symbols to PNG, and PNG or JPEG images back to QR texts.
#define ZX_USE_UTF8 1

#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "pairing/pairingcode/internal.h"
#include "pairing/pairingcode/pairingcode.h"

namespace cadrem::pairingcode::internal {
namespace {

constexpr int kQuietZoneModules = 2;
constexpr int kEccMedium = 4;  // the writer's 0..8 scale: 3 and 4 give level M
// Indexed by pixel value: entry 0 is the light paper, entry 1 the dark modules.
constexpr uint8_t kPalette[2][3] = {{255, 253, 247}, {23, 23, 20}};

// One byte per pixel, rows packed without padding, so pixels holds width * height bytes. Both
// readers fill it this way and read_qr relies on it.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The sides are tested first, which also keeps the product small: at most 8192 * 8192. An image of
// 4000 x 4001 passes the side test but has 16,004,000 pixels and is refused.
Status check_dimensions(long width, long height) {
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      width * height > kMaxImagePixels) {
    return fail(kImageDimensions);
  }
  return ok();
}

bool is_png(ByteView d) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return d.size() >= 8 && std::memcmp(d.data(), kSig, 8) == 0;
}

bool is_jpeg(ByteView d) { return d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff; }

// Reads the header, checks the dimensions and only then allocates the pixels, so a small file that
// claims a huge size costs no memory. Each early return frees the libpng state.
Result<Gray> read_png(ByteView d) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, d.data(), d.size())) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail(kImageDecodeFailed, msg);
  }
  if (auto st = check_dimensions(image.width, image.height); !st) {
    png_image_free(&image);
    return std::unexpected(st.error());
  }
  // Starting the read set the format to the file's own. Changing it makes libpng convert to 8-bit
  // gray, and it must happen before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_GRAY;
  Gray g;
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  // Transparent pixels count as paper.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, g.pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail(kImageDecodeFailed, msg);
  }
  return g;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<Gray> read_jpeg(ByteView d) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return fail(kImageDecodeFailed, "jpeg decoder unavailable");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), d.data(), static_cast<unsigned long>(d.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return fail(kImageDecodeFailed, tjGetErrorStr2(tj.get()));
  }
  CADREM_TRY(check_dimensions(width, height));
  Gray g;
  g.width = width;
  g.height = height;
  g.pixels.resize(static_cast<size_t>(width) * height);
  // A nonzero result may be just a warning, for example for damaged data that the decoder could
  // get past. Only a fatal error ends the read; otherwise the QR reader gets the pixels as they
  // are.
  if (tjDecompress2(tj.get(), d.data(), static_cast<unsigned long>(d.size()), g.pixels.data(),
                    width, 0, height, TJPF_GRAY, 0) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL) {
    return fail(kImageDecodeFailed, tjGetErrorStr2(tj.get()));
  }
  return g;
}

// Tries the cheap path first, which expects a clean upright symbol such as symbol_png draws, then
// a thorough search for photos and screenshots. The view does not own the pixels, so `g` must
// outlive both attempts.
Result<std::string> read_qr(const Gray& g) {
  ZXing::ImageView view(g.pixels.data(), g.width, g.height, ZXing::ImageFormat::Lum);
  auto attempt = [&](bool pure) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    hints.setTryRotate(false);
    if (pure) {
      hints.setIsPure(true);
      hints.setTryHarder(false);
    } else {
      hints.setTryHarder(true);
    }
    return ZXing::ReadBarcode(view, hints);
  };
  ZXing::Result r = attempt(true);
  if (!r.isValid()) r = attempt(false);
  if (!r.isValid()) {
    if (r.error()) return fail(kQrNotFound, r.error().msg());
    return fail(kQrNotFound);
  }
  // Takes the raw bytes, not the library's text, whose character set conversion could change
  // values above 0x7f.
  const ZXing::ByteArray& b = r.bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace

Result<Bytes> symbol_png(std::string_view text) {
  // Each byte becomes one character of a byte-mode segment, so any bytes read back unchanged.
  std::wstring wide;
  wide.reserve(text.size());
  // Going through unsigned char avoids sign extension: byte 0xe9 becomes character 0xe9, not a
  // negative value.
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  ZXing::BitMatrix modules;
  try {
    modules = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                  .setEncoding(ZXing::CharacterSet::ISO8859_1)
                  .setEccLevel(kEccMedium)
                  .setMargin(0)
                  .encode(wide, 0, 0);
  } catch (const std::exception& e) {
    return fail(kQrEncodeFailed, e.what());
  }
  const int n = modules.width();
  if (n <= 0 || modules.height() != n) return fail(kQrEncodeFailed);

  // The larger of the requested size and the symbol with its quiet zone, whole-number module
  // scale, symbol centred.
  const int side = std::max(kSymbolSize, n + 2 * kQuietZoneModules);
  // With n = 25, the symbol and its quiet zone span 29 modules: side is 512, scale 512 / 29 = 17,
  // and offset (512 - 425) / 2 = 43. Rounding down leaves spare pixels, which widen the margin.
  // Since side is at least n + 4, scale is never 0.
  const int scale = side / (n + 2 * kQuietZoneModules);
  const int offset = (side - n * scale) / 2;
  std::vector<uint8_t> index(static_cast<size_t>(side) * side, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!modules.get(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = index.data() + static_cast<size_t>(offset + y * scale + dy) * side;
        std::fill_n(row + offset + x * scale, scale, uint8_t{1});
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;
  png_alloc_size_t size = 0;
  // A first encoding pass that stores nothing and just sets `size`; the second pass below writes
  // into a buffer of that size and updates `size` to the bytes written.
  if (!png_image_write_get_memory_size(image, size, 0, index.data(), 0, kPalette)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail(kImageEncodeFailed, msg);
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, index.data(), 0, kPalette)) {
    std::string msg = image.message;
    png_image_free(&image);
    return fail(kImageEncodeFailed, msg);
  }
  out.resize(size);
  return out;
}

Result<std::string> decode_image(ByteView data) {
  if (data.empty() || data.size() > kMaxImageData) return fail(kImageSize);
  // Starts as a failure, so data with neither signature falls through both branches and reports
  // the unknown format.
  Result<Gray> gray = fail(kImageUnknownFormat);
  if (is_png(data)) {
    gray = read_png(data);
  } else if (is_jpeg(data)) {
    gray = read_jpeg(data);
  }
  if (!gray) return std::unexpected(std::move(gray).error());
  CADREM_ASSIGN(std::string text, read_qr(*gray));
  if (text.empty() || text.size() > kMaxValue) return fail(kQrContent);
  return text;
}

}  // namespace cadrem::pairingcode::internal
