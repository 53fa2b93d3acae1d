/*
 * Gets the pixel dimensions of a JPEG or PNG held in memory from its header alone. JPEG data goes
 * to TurboJPEG's header call. PNG data goes to libpng, which pulls bytes through a callback over a
 * small cursor and reports errors by longjmp. Both ways release the library's state before
 * returning and turn a failed read into an empty optional.
 */
#include "screen/screenvideo/image_header.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>

namespace cadrem::screenvideo {
namespace {

// The cursor libpng reads through. Offset never passes size, so the subtraction in the bounds
// check cannot wrap.
struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

void png_read_memory(png_structp png, png_bytep out, size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return, so the copy runs only when n bytes are left: with size 33 and
  // offset 30, asking for 4 ends the read.
  if (n > in->size - in->offset) png_error(png, "truncated");
  std::memcpy(out, in->data + in->offset, n);
  in->offset += n;
}

void png_error_jump(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_ignore(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors: libpng leaves by longjmp on any error.
bool png_read_header(const uint8_t* data, size_t size, png_uint_32* width, png_uint_32* height) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_ignore);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngInput in{data, size, 0};
  // The jump target has to be set before the calls below, since an error in one of them comes back
  // here with a non-zero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Only the chunks before the first IDAT are read; keep what they may allocate small.
  png_set_user_limits(png, 7680, 7680);
  png_set_chunk_cache_max(png, 64);
  png_set_chunk_malloc_max(png, 256 * 1024);
  png_set_read_fn(png, &in, png_read_memory);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<std::pair<int, int>> jpeg_size(ByteView data) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The header reader takes a non-const pointer but only reads.
  int rc = tjDecompressHeader3(h, const_cast<unsigned char*>(data.data()),
                               static_cast<unsigned long>(data.size()), &width, &height,
                               &subsampling, &colorspace);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return std::pair<int, int>(width, height);
}

std::optional<std::pair<int, int>> png_size(ByteView data) {
  png_uint_32 width = 0, height = 0;
  if (!png_read_header(data.data(), data.size(), &width, &height)) return std::nullopt;
  // The user limit of 7680 on each side makes both casts to int lossless.
  return std::pair<int, int>(static_cast<int>(width), static_cast<int>(height));
}

}  // namespace cadrem::screenvideo
