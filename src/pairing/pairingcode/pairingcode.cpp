/*
 * Turns a text into one or more QR images and joins such images back into the text. Encoding
 * splits a long value into frames that carry the whole value's digest, their index and the count,
 * then renders each as a PNG for data URLs or a zip. Decoding reads a text from each image and
 * passes them all to join_frames, which needs no particular order because the frames describe
 * themselves. The value is returned only if every index is present and the digest matches.
 */
#include "pairing/pairingcode/pairingcode.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "pairing/pairingcode/internal.h"

namespace cadrem::pairingcode {
namespace {

std::string sha256_hex(std::string_view s) { return hex_encode(crypto::sha256(as_bytes(s))); }

// A decimal integer: an optional sign, then digits.
std::optional<long long> atoi_strict(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is removed by hand, and a second sign
  // as in "+-1" is refused. It skips no blanks either, so " 1" fails.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> frame_texts(std::string_view value) {
  if (value.size() <= kMaxUnframed) return {std::string(value)};
  const std::string digest = sha256_hex(value);
  // Rounds up: 1601 bytes give (1601 + 1023) / 1024 = 2 pieces, of 1024 and 577 bytes. Values that
  // get here exceed 1600 bytes, so there are at least two frames, the minimum join_frames accepts.
  const size_t count = (value.size() + kPieceSize - 1) / kPieceSize;
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string_view piece = value.substr(i * kPieceSize, kPieceSize);
    std::string t(kFramePrefix);
    t += digest + "." + std::to_string(i) + "." + std::to_string(count) + ".";
    t.append(piece);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Bytes>> frame_pngs(std::string_view value) {
  if (value.empty() || value.size() > kMaxValue) return fail(kQrCapacity);
  std::vector<Bytes> out;
  for (const std::string& t : frame_texts(value)) {
    CADREM_ASSIGN(Bytes png, internal::symbol_png(t));
    out.push_back(std::move(png));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> encode_frames(std::string_view value) {
  CADREM_ASSIGN(std::vector<Bytes> pngs, frame_pngs(value));
  std::vector<std::string> urls;
  for (const Bytes& png : pngs) urls.push_back(std::string(kDataUrlPrefix) + base64_encode(png));
  return urls;
}

Result<Bytes> bundle(std::string_view value) {
  CADREM_ASSIGN(std::vector<std::string> urls, encode_frames(value));
  std::vector<std::pair<std::string, Bytes>> entries;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string_view b64 = urls[i];
    b64.remove_prefix(kDataUrlPrefix.size());
    auto png = base64_decode(b64);
    if (!png) return fail("BASE64_INVALID");
    char name[32];
    // Numbers start at 1 and two digits suffice, since a value makes at most 64 frames; sorting by
    // name therefore keeps index order.
    std::snprintf(name, sizeof name, "qr-%02zu.png", i + 1);
    entries.emplace_back(name, std::move(*png));
  }
  return internal::write_zip(entries);
}

Result<std::string> decode_frame(ByteView image) { return internal::decode_image(image); }

Result<std::string> decode_images(std::span<const ByteView> images) {
  if (images.empty() || images.size() > kMaxFrames) return fail(kFrameCount);
  std::vector<std::string> texts;
  for (ByteView image : images) {
    CADREM_ASSIGN(std::string t, internal::decode_image(image));
    texts.push_back(std::move(t));
  }
  return join_frames(texts);
}

Result<std::string> join_frames(std::span<const std::string> texts) {
  if (texts.empty() || texts.size() > kMaxFrames) return fail(kFrameCount);
  std::string digest;
  long long count = 0;
  // The views point into `texts`, which must stay unchanged until the value is built. The map's
  // key order later puts the pieces in sequence.
  std::map<long long, std::string_view> pieces;
  for (const std::string& text : texts) {
    if (text.empty() || text.size() > kMaxValue) return fail(kQrContent);
    std::string_view rest = text;
    if (!rest.starts_with(kFramePrefix)) {
      if (texts.size() == 1) return text;
      return fail(kFrameMixed);
    }
    rest.remove_prefix(kFramePrefix.size());
    // Takes digest, index and count up to the third dot; whatever follows is the piece, which may
    // contain dots itself.
    std::string_view fields[3];
    for (std::string_view& f : fields) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return fail(kFrameInvalid);
      f = rest.substr(0, dot);
      rest.remove_prefix(dot + 1);
    }
    const std::string_view piece = rest;
    auto index = atoi_strict(fields[1]);
    auto n = atoi_strict(fields[2]);
    if (!index || !n || fields[0].size() != 64 || *n < 2 ||
        *n > static_cast<long long>(kMaxFrames) || *index < 0 || *index >= *n || piece.empty() ||
        piece.size() > kPieceSize) {
      return fail(kFrameInvalid);
    }
    // An empty digest marks the first frame, since the check above lets through only digests of 64
    // characters.
    if (digest.empty()) {
      digest = std::string(fields[0]);
      count = *n;
    } else if (fields[0] != digest || *n != count) {
      return fail(kFrameMixed);
    }
    // emplace keeps the piece already stored, so an identical repeat changes nothing and a
    // different one is a conflict.
    auto [it, fresh] = pieces.emplace(*index, piece);
    if (!fresh && it->second != piece) return fail(kFrameConflict);
  }
  // Indices are distinct and lie in 0..count-1, so an equal number of pieces means that none is
  // missing.
  if (static_cast<long long>(pieces.size()) != count) return fail(kFramesIncomplete);
  std::string value;
  for (const auto& [i, piece] : pieces) value.append(piece);
  if (sha256_hex(value) != digest) return fail(kFrameChecksum);
  return value;
}

Result<std::string> decode(ByteView data) {
  if (data.size() > kMaxImageData) return fail(kImageSize);
  // Zip records start with "PK"; PNG starts with 0x89 and JPEG with 0xff, so the formats cannot be
  // confused.
  if (data.size() >= 2 && data[0] == 'P' && data[1] == 'K') {
    CADREM_ASSIGN(std::vector<Bytes> entries, internal::read_zip(data));
    std::vector<ByteView> views(entries.begin(), entries.end());
    return decode_images(views);
  }
  ByteView one[] = {data};
  return decode_images(one);
}

}  // namespace cadrem::pairingcode
