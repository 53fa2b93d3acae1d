// Unicode White_Space: the characters a typing or pasting user may put around or between words.
#pragma once

#include <cstdint>
#include <string_view>

namespace cadrem {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(uint32_t code_point);

// `s` without leading and trailing white space; bytes that are not valid UTF-8 stop the trim at
// that end.
std::string_view trim_white_space(std::string_view s);

}  // namespace cadrem
