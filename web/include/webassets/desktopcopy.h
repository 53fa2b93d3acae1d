#pragma once

#include <string_view>

namespace cadrem::webassets {

// The desktop texts (desktop-copy.json): one object per language, each from a decimal key to a
// text. The page embeds the same file.
std::string_view desktop_copy_json();

}  // namespace cadrem::webassets
