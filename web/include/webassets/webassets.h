#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace cadrem::webassets {

struct Asset {
  std::span<const unsigned char> bytes;
  std::string_view content_type;
};

// The built page, compiled into the program. `path` is the request path without query or
// fragment; "/" is the index page. Anything not in the build is nullopt.
std::optional<Asset> find(std::string_view path);

}  // namespace cadrem::webassets
