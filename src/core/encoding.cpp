/*
 * Turns bytes into hex and base64 text and back, with both base64 alphabets sharing one encoder
 * and one decoder. The public functions choose the alphabet, the padding rule and the container,
 * then pass these to encode_into or decode_into, which append to the container they are given.
 * Decoding looks characters up in tables built at compile time, and a refusal reaches the caller
 * as an empty optional or as false.
 */
#include "core/encoding.h"

#include <array>

namespace cadrem {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  // Zero is the valid value of 'A', so characters outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  // The cast keeps the index from going negative where char is signed.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

template <typename Out>
void encode_into(ByteView b, const char* alphabet, bool pad, Out& out) {
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes make 24 bits, which leave as four 6-bit indexes, the highest first.
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    // One byte fills two characters: 8 bits and four zero bits, so "f" gives "Zg".
    uint32_t v = uint32_t(b[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) {
      out.push_back('=');
      out.push_back('=');
    }
  } else if (rest == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

// Decodes strictly; the output container is filled in place (a SecretBytes for secrets). Unused
// bits must be zero, which together with the alphabet and padding rules makes the text canonical.
template <typename Out>
bool decode_into(std::string_view s, const std::array<int8_t, 256>& table, bool padded, Out& out) {
  size_t len = s.size();
  size_t pad = 0;
  if (padded) {
    if (len % 4 != 0) return false;
    // At most two '=' are taken off. In "Z===" the third stays in the text and fails the table
    // lookup.
    if (len >= 1 && s[len - 1] == '=') ++pad;
    if (len >= 2 && s[len - 2] == '=') ++pad;
    len -= pad;
  } else if (len % 4 == 1) {
    // A single left-over character carries 6 bits, too few for a byte.
    return false;
  }
  out.reserve(len * 3 / 4 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = table[static_cast<uint8_t>(s[i])];
    if (v < 0) return false;
    // Bits gather here until a byte is full. For "Zg" the values 25 and 32 make 1632 in 12 bits;
    // the top eight give 102, which is 'f', and four zero bits remain.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Dropping the bits already written leaves just the unused ones for the check after the
      // loop.
      acc &= (1u << bits) - 1;
    }
  }
  // "Zh" would also give 'f' but leaves a 1 here, so only "Zg" is accepted for that byte.
  if (acc != 0) return false;  // non-zero unused bits
  if (padded && pad > 0 && (len % 4) + pad != 4) return false;
  return true;
}

}  // namespace

std::string hex_encode(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view s, bool lower_only) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [lower_only](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  encode_into(b, kStd, true, out);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view s) {
  Bytes out;
  if (!decode_into(s, kStdTable, true, out)) return std::nullopt;
  return out;
}

bool base64_decode_secret(std::string_view s, SecretBytes& out) {
  // decode_into appends, so old content has to go first.
  out.clear();
  if (!decode_into(s, kStdTable, true, out)) {
    // Bytes decoded before the bad character are already in `out`; a failed call leaves it empty.
    out.clear();
    return false;
  }
  return true;
}

std::string base64url_encode(ByteView b) {
  std::string out;
  out.reserve(base64url_length(b.size()));
  encode_into(b, kUrl, false, out);
  return out;
}

std::optional<Bytes> base64url_decode(std::string_view s) {
  Bytes out;
  if (!decode_into(s, kUrlTable, false, out)) return std::nullopt;
  return out;
}

bool base64url_decode_secret(std::string_view s, SecretBytes& out) {
  out.clear();
  if (!decode_into(s, kUrlTable, false, out)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace cadrem
