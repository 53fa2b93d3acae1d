// The window's icons, drawn at start in every size the desktop may ask for: set 2 for the light
// theme, set 1 otherwise.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace cadrem::shell {

inline constexpr std::array<int, 9> kIconSizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// One pixbuf per size, smallest first; free with g_list_free_full(list, g_object_unref).
GList* window_icons(bool light);

// Set 1 in every size as PNG bytes, smallest first, for the desktop's icon theme; a size that
// cannot be encoded is left out.
std::vector<std::pair<int, std::string>> icon_pngs();

}  // namespace cadrem::shell
