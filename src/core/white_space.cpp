#include "core/white_space.h"

#include "core/utf8.h"

namespace cadrem {
namespace {

// The length of the code point that ends at the end of `s`, or 0 when no valid one does.
size_t last_code_point(std::string_view s, uint32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    if (utf8_decode(s.substr(s.size() - len, len), cp) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_white_space(uint32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trim_white_space(std::string_view s) {
  uint32_t cp = 0;
  while (!s.empty()) {
    const size_t n = utf8_decode(s, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = last_code_point(s, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace cadrem
