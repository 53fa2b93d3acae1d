// Unicode rules of chat texts (ICU's character properties).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::chat {

// `s` without leading and trailing characters of the Unicode White_Space property. `s` must be
// valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// A nickname as stored: valid UTF-8 with no Latin-1 control character (U+0000..U+001F,
// U+007F..U+009F) and no format character (category Cf), trimmed of white space, then 1 to 80
// bytes. Else "CHAT_INVALID_DATA".
Result<std::string> normalize_nickname(std::string_view name);

}  // namespace cadrem::chat
