#pragma once

// Declarations of the generated tables; use webassets.h and desktopcopy.h instead.
#include <optional>
#include <string_view>

#include "webassets/webassets.h"

namespace cadrem::webassets {

std::optional<Asset> find_page_file(std::string_view path);
std::optional<Asset> find_copy_file(std::string_view path);

}  // namespace cadrem::webassets
