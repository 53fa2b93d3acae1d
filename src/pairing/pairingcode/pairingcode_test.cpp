/*
 * Checks the pairing codes from text to image and back, along with the refusals on the way. Most
 * inputs are produced by the encoder itself, rendered and read again, so framing, PNG drawing and
 * QR reading are tested together; damaged frames are then made by editing the texts that came
 * back. Small libpng, libjpeg-turbo and libzip helpers inspect the output or build images and
 * archives that the encoder would not make.
 */
#include "pairing/pairingcode/pairingcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "pairing/pairingcode/internal.h"

namespace cadrem::pairingcode {
namespace {

// An invitation-like ASCII value of n bytes (dots included, since pieces may hold them).
std::string value_of(size_t n, char salt = 'a') {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-._~:/?#=&";
  std::string s = "https://cadrem.invalid/i#";
  // The step of 7 shares no factor with the 46 characters, so each appears once before the
  // sequence repeats. A different salt shifts the sequence, giving another value of the same
  // length.
  for (size_t i = 0; s.size() < n; ++i) s.push_back(kChars[(i * 7 + salt) % (sizeof kChars - 1)]);
  // Also cuts the fixed prefix when n is below its 25 characters: value_of(1) is just "h".
  s.resize(n);
  return s;
}

Bytes png_of(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kDataUrlPrefix));
  return *base64_decode(std::string_view(url).substr(kDataUrlPrefix.size()));
}

// Returns the frame texts as read from the rendered images, so tests that use them cover the whole
// drawing and reading path.
std::vector<std::string> texts_of(const std::string& value) {
  std::vector<std::string> out;
  auto urls = encode_frames(value);
  EXPECT_TRUE(urls);
  for (const std::string& url : *urls) {
    auto t = decode_frame(png_of(url));
    EXPECT_TRUE(t) << t.error().text();
    out.push_back(*t);
  }
  return out;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The chunks of a PNG stream, by type.
std::vector<std::pair<std::string, Bytes>> png_chunks(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Skips the 8-byte signature. Each chunk then takes 12 bytes besides its data: length, type and
  // checksum, 4 each.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(&png[at]);
    std::string type(png.begin() + at + 4, png.begin() + at + 8);
    out.emplace_back(type, Bytes(png.begin() + at + 8, png.begin() + at + 8 + len));
    at += 12 + len;
  }
  return out;
}

Bytes gray_png(int w, int h, uint8_t fill) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h, fill);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, px.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes jpeg_of_gray(const std::vector<uint8_t>& px, int w, int h) {
  tjhandle tj = tjInitCompress();
  // Starting from a null pointer makes the library allocate the output, which is copied before
  // tjFree releases it.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 90, 0), 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A PNG re-encoded as JPEG, as a camera or a screenshot tool would hand it over.
Bytes jpeg_of_png(const Bytes& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  return jpeg_of_gray(px, image.width, image.height);
}

std::vector<std::string> zip_names(const Bytes& zipped) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the bytes with the caller, so `zipped` must outlive the archive
  // handle. An archive that cannot be opened yields no names, which fails the caller's comparison.
  zip_source_t* src = zip_source_buffer_create(zipped.data(), zipped.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::string> names;
  if (!za) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    names.emplace_back(zip_get_name(za, i, 0));
  }
  zip_discard(za);
  return names;
}

TEST(PairingCode, SymbolsArePalettedPngDataUrls) {
  auto urls = encode_frames("https://cadrem.invalid/i#short");
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 1u);
  Bytes png = png_of((*urls)[0]);
  auto chunks = png_chunks(png);
  ASSERT_FALSE(chunks.empty());
  ASSERT_EQ(chunks[0].first, "IHDR");
  const Bytes& ihdr = chunks[0].second;
  // An IHDR chunk holds the width at byte 0, the height at byte 4 and the colour type at byte 9.
  EXPECT_EQ(be32(&ihdr[0]), 512u);
  EXPECT_EQ(be32(&ihdr[4]), 512u);
  EXPECT_EQ(ihdr[9], 3);  // paletted
  bool palette_seen = false;
  for (const auto& [type, data] : chunks) {
    EXPECT_NE(type, "tRNS");  // both colours are opaque
    if (type == "PLTE") {
      palette_seen = true;
      // Two colours of three bytes each, (255, 253, 247) and (23, 23, 20), in index order; a third
      // palette entry would make the string longer.
      EXPECT_EQ(hex_encode(data), "fffdf7171714");
    }
  }
  EXPECT_TRUE(palette_seen);
}

TEST(PairingCode, FramingBoundaries) {
  // Covers both sides of the framing limit and the largest value: 1600 bytes still fit in one
  // code, 1601 need two, and 65536 fill 64 pieces of 1024 exactly.
  struct Case {
    size_t size;
    size_t frames;
  } cases[] = {{1, 1}, {1600, 1}, {1601, 2}, {65536, 64}};
  for (const Case& c : cases) {
    auto urls = encode_frames(value_of(c.size));
    ASSERT_TRUE(urls) << c.size;
    EXPECT_EQ(urls->size(), c.frames) << c.size;
  }
  EXPECT_EQ(encode_frames("").error().text(), kQrCapacity);
  EXPECT_EQ(encode_frames(value_of(65537)).error().text(), kQrCapacity);
  EXPECT_EQ(bundle("").error().text(), kQrCapacity);

  const std::string v1600 = value_of(1600);
  EXPECT_EQ(texts_of(v1600), std::vector<std::string>{v1600});

  const std::string v1601 = value_of(1601);
  auto t = texts_of(v1601);
  ASSERT_EQ(t.size(), 2u);
  const std::string digest = hex_encode(crypto::sha256(as_bytes(v1601)));
  EXPECT_EQ(t[0], "cadrem-qr-part-v1." + digest + ".0.2." + v1601.substr(0, 1024));
  EXPECT_EQ(t[1], "cadrem-qr-part-v1." + digest + ".1.2." + v1601.substr(1024));
  EXPECT_EQ(*join_frames(t), v1601);
}

TEST(PairingCode, JoiningFrames) {
  const std::string value = value_of(3000);
  const auto t = texts_of(value);
  ASSERT_EQ(t.size(), 3u);
  auto with = [](std::string s, size_t at, char c) {
    s[at] = c;
    return s;
  };
  const std::string other = value_of(3000, 'q');
  const auto u = texts_of(other);
  // The changed character lies in the last piece, while header and length stay right, so nothing
  // before the final digest comparison can notice it.
  std::string forged = t[2];
  forged[forged.size() - 10] = forged[forged.size() - 10] == 'x' ? 'y' : 'x';
  // The same digest with a count of 4 instead of 3. The frame is well formed by itself and clashes
  // only with its neighbour.
  std::string short_count = t[0];
  short_count.replace(short_count.find(".0.3."), 5, ".0.4.");

  // The first row has the frames out of order and one of them twice, which is allowed. In the
  // conflict row, '!' is not among value_of's characters, so the edited copy surely differs. The
  // last row repeats one frame 65 times: the limit counts texts, not distinct frames.
  struct Case {
    std::vector<std::string> texts;
    std::string_view code;  // empty: gives the value back
  } cases[] = {
      {{t[2], t[0], t[2], t[1]}, {}},
      {{t[0], t[2]}, kFramesIncomplete},
      {{t[0], t[1], with(t[1], t[1].size() - 1, '!'), t[2]}, kFrameConflict},
      {{t[0], t[1], forged}, kFrameChecksum},
      {{t[0], u[1], t[2]}, kFrameMixed},
      {{t[0], short_count}, kFrameMixed},
      {{t[0], "https://cadrem.invalid/i#x"}, kFrameMixed},
      {{"https://cadrem.invalid/i#x", t[0]}, kFrameMixed},
      {{t[0], ""}, kQrContent},
      {{}, kFrameCount},
      {std::vector<std::string>(65, t[0]), kFrameCount},
  };
  for (const Case& c : cases) {
    auto r = join_frames(c.texts);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, value);
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().text(), c.code);
    }
  }
  // A single unframed text is the value, whatever its length.
  EXPECT_EQ(*join_frames(std::vector<std::string>{value}), value);
}

TEST(PairingCode, MalformedFrames) {
  const std::string d(64, 'a');
  const std::string p = "cadrem-qr-part-v1.";
  // Each text breaks one rule. In order: a count of 1, a count of 65, an index equal to the count,
  // a negative index, a piece of 1025 bytes, an empty piece, a digest of 63 characters, no dot
  // after the count, an index that is not a number, and one with a leading blank.
  for (std::string bad :
       {p + d + ".0.1.x", p + d + ".0.65.x", p + d + ".2.2.x", p + d + ".-1.2.x",
        p + d + ".0.2." + std::string(1025, 'x'), p + d + ".0.2.", p + d.substr(1) + ".0.2.x",
        p + d + ".0.2", p + d + ".a.2.x", p + d + ". 1.2.x"}) {
    auto r = join_frames(std::vector<std::string>{bad});
    ASSERT_FALSE(r) << bad.substr(0, 100);
    EXPECT_EQ(r.error().text(), kFrameInvalid) << bad.substr(0, 100);
  }
  // An upper-case digest is well formed but never matches.
  const std::string value = value_of(1700);
  // All frames are changed alike, so they still agree with each other and pass the length check;
  // the failure comes only when the joined value is hashed.
  auto t = texts_of(value);
  for (std::string& s : t) {
    std::transform(s.begin() + p.size(), s.begin() + p.size() + 64, s.begin() + p.size(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
  }
  EXPECT_EQ(join_frames(t).error().text(), kFrameChecksum);
}

TEST(PairingCode, ImagesPngAndJpeg) {
  const std::string link = "https://cadrem.invalid/i#" + std::string(40, 'k');
  Bytes png = png_of((*encode_frames(link))[0]);
  EXPECT_EQ(*decode_frame(png), link);
  EXPECT_EQ(*decode(png), link);
  Bytes jpeg = jpeg_of_png(png);
  EXPECT_EQ(*decode_frame(jpeg), link);
  EXPECT_EQ(*decode(jpeg), link);

  // Several images in any order.
  const std::string value = value_of(3000);
  std::vector<Bytes> images;
  auto urls = encode_frames(value);
  for (const std::string& url : *urls) images.push_back(png_of(url));
  // The views borrow from `images`, which must not change while they are in use.
  std::vector<ByteView> views = {images[1], images[2], images[0]};
  EXPECT_EQ(*decode_images(views), value);
  // One frame of a longer value alone is not the value.
  EXPECT_EQ(decode(images[0]).error().text(), kFramesIncomplete);
  EXPECT_EQ(decode_images({}).error().text(), kFrameCount);
}

TEST(PairingCode, ImageRefusals) {
  // One image per limit: 8193 x 1 has few pixels but a side above 8192, while 4000 x 4001 has
  // permitted sides but more than 16,000,000 pixels.
  std::vector<uint8_t> row(8193, 255);
  Bytes wide_jpeg = jpeg_of_gray(row, 8193, 1);
  Bytes tall_png = gray_png(4000, 4001, 255);
  Bytes blank = gray_png(64, 64, 255);
  // Half of the file keeps the signature, so it is recognised as PNG and fails in the decoder, not
  // as an unknown format.
  Bytes truncated = png_of((*encode_frames("x"))[0]);
  truncated.resize(truncated.size() / 2);
  Bytes gif = to_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // One byte over the limit. Its zeros match no format either, so the expected code also shows
  // that the size is checked first.
  Bytes huge(8388609, 0);

  struct Case {
    const Bytes* data;
    std::string_view code;
  } cases[] = {
      {&wide_jpeg, kImageDimensions}, {&tall_png, kImageDimensions},
      {&gif, kImageUnknownFormat},    {&huge, kImageSize},
      {&blank, kQrNotFound},          {&truncated, kImageDecodeFailed},
  };
  for (const Case& c : cases) {
    auto r = decode_frame(*c.data);
    ASSERT_FALSE(r) << c.code;
    // Compares code() instead of text(), because some of these errors also carry a message from
    // the image library.
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(decode(*c.data).error().code(), c.code);
  }
  EXPECT_EQ(decode_frame({}).error().text(), kImageSize);
}

TEST(PairingCode, ZipBundles) {
  const std::string link = "https://cadrem.invalid/i#bundle";
  auto z = bundle(link);
  ASSERT_TRUE(z);
  EXPECT_EQ(zip_names(*z), std::vector<std::string>{"qr-01.png"});
  EXPECT_EQ(*decode(*z), link);

  const std::string value = value_of(3000);
  auto z3 = bundle(value);
  ASSERT_TRUE(z3);
  EXPECT_EQ(zip_names(*z3), (std::vector<std::string>{"qr-01.png", "qr-02.png", "qr-03.png"}));
  EXPECT_EQ(*decode(*z3), value);
}

TEST(PairingCode, ZipRefusals) {
  Bytes png = png_of((*encode_frames("https://cadrem.invalid/i#z"))[0]);
  // An archive with no entry at all: just the end-of-central-directory record.
  Bytes empty = {'P', 'K', 5, 6};
  empty.resize(22, 0);
  std::vector<std::pair<std::string, Bytes>> many;
  for (int i = 0; i < 65; ++i) many.emplace_back("qr-" + std::to_string(i) + ".png", png);
  Bytes too_many = *internal::write_zip(many);
  // The first entry is a good code, so the refusal comes from the second, one byte over the entry
  // limit. Zeros compress well, which keeps the archive itself far below the limit on input data.
  Bytes big = *internal::write_zip({{"a.png", png}, {"b.png", Bytes(1048577, 0)}});
  Bytes just_fits = *internal::write_zip({{"a.png", Bytes(1048576, 0)}});
  // Starts with "PK", so decode takes the zip path and the zip library has to reject it.
  Bytes junk = to_bytes("PK this is not an archive");

  // A folder entry, as an archiver writes one.
  Bytes with_folder;
  {
    zip_error_t err;
    zip_error_init(&err);
    // An empty buffer source grows as the archive is written to it. Closing the archive drops one
    // reference to the source, so zip_source_keep takes another for reading the bytes back;
    // zip_source_free releases it at the end.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    zip_source_keep(target);
    zip_dir_add(za, "codes", 0);
    zip_file_add(za, "codes/qr-01.png", zip_source_buffer(za, png.data(), png.size(), 0), 0);
    // The entries are written on closing, so `png` has to stay alive until here and `target` holds
    // no archive before it.
    ASSERT_EQ(zip_close(za), 0);
    zip_stat_t st;
    zip_source_open(target);
    zip_source_stat(target, &st);
    with_folder.resize(st.size);
    zip_source_read(target, with_folder.data(), st.size);
    zip_source_close(target);
    zip_source_free(target);
  }

  // Every input starts with "PK", so all of them reach read_zip. In the last row an entry of
  // exactly 1048576 bytes gets through, and the image check then refuses it.
  struct Case {
    const Bytes* data;
    std::string_view code;
  } cases[] = {
      {&empty, kFrameCount},
      {&too_many, kFrameCount},
      {&big, kImageSize},
      {&with_folder, kImageSize},
      {&junk, kZipFailed},
      {&just_fits, kImageUnknownFormat},  // within the limit, but not an image
  };
  for (const Case& c : cases) {
    auto r = decode(*c.data);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code(), c.code);
  }
}

}  // namespace
}  // namespace cadrem::pairingcode
