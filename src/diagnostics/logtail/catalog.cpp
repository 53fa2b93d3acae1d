/*
 * Builds the catalog in one pass: new_catalog refuses the whole set at the first bad entry, and
 * stores a path only after clean_absolute_path has reduced it as text, without touching the file
 * system.
 */
#include "diagnostics/logtail/catalog.h"

#include <vector>

namespace cadrem::logtail {

std::string clean_absolute_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= the loop also takes the empty part after a trailing slash. When no '/' is left, find
  // gives npos, which min turns into the path's size.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> Catalog::path(uint32_t source_id) const {
  auto it = paths_.find(source_id);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

Result<Catalog> new_catalog(const std::map<uint32_t, std::string>& entries) {
  if (entries.empty()) return fail(kErrCatalogInvalid);
  Catalog catalog;
  for (const auto& [id, path] : entries) {
    if (id != kSourceIdentifier || path.empty() || path.front() != '/' ||
        path.find('\0') != std::string::npos) {
      return fail(kErrCatalogInvalid);
    }
    catalog.paths_[id] = clean_absolute_path(path);
  }
  return catalog;
}

}  // namespace cadrem::logtail
