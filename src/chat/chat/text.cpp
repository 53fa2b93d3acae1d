/*
 * Trims Unicode white space and checks nicknames before they are kept. Both work on UTF-8 code
 * points but count in bytes, and the nickname check validates the encoding first because trimming
 * relies on it.
 */
#include "chat/chat/text.h"

#include <unicode/uchar.h>

#include "chat/chat/errors.h"
#include "chat/chat/model.h"
#include "core/utf8.h"

namespace cadrem::chat {

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  // Forward: drop white space from the front.
  while (begin < end) {
    uint32_t cp = 0;
    size_t n = utf8_decode(s.substr(begin, end - begin), cp);
    if (n == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    begin += n;
  }
  // Backward: find the start of the last code point (at most four bytes back).
  while (end > begin) {
    size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx. For a trailing U+3000 (E3 80 80) start steps back
    // over both 80 bytes to E3, and the decode must then cover all three bytes.
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    uint32_t cp = 0;
    size_t n = utf8_decode(s.substr(start, end - start), cp);
    if (n != end - start || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Result<std::string> normalize_nickname(std::string_view name) {
  if (!utf8_valid(name)) return fail(kErrInvalid, "nickname is not UTF-8");
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = utf8_decode(name.substr(i), cp);
    // Checked before trimming, so "bob" with a trailing newline is refused, while "bob" with a
    // trailing space becomes "bob".
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) ||
        u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR) {
      return fail(kErrInvalid, "nickname holds a control or format character");
    }
    i += n;
  }
  std::string_view trimmed = trim_unicode_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return fail(kErrInvalid, "nickname must be 1 to 80 bytes");
  }
  return std::string(trimmed);
}

}  // namespace cadrem::chat
