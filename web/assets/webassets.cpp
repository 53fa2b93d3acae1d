/*
 * Finds files of the built page, treating "/" as "/index.html".
 */
#include "webassets/webassets.h"

#include "webassets/embedded.h"

namespace cadrem::webassets {

std::optional<Asset> find(std::string_view path) {
  if (path == "/") return find_page_file("/index.html");
  return find_page_file(path);
}

}  // namespace cadrem::webassets
