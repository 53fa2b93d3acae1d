// UTF-8 decoding with the strict rules of RFC 3629 (no overlong forms, no surrogates, at most
// U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cadrem {

// Decodes one code point at the start of `s`; returns its length in bytes, or 0 when the first
// byte does not begin a valid sequence.
size_t utf8_decode(std::string_view s, uint32_t& code_point);
bool utf8_valid(std::string_view s);
// Appends the UTF-8 form of a code point (which must be valid and not a surrogate).
void utf8_append(std::string& out, uint32_t code_point);

}  // namespace cadrem
