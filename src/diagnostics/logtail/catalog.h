// The log files that may be tailed: source identifier to a cleaned absolute path. Only source 1,
// the one diagnostic log that the operator names, exists. Immutable once built, so it may be
// shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::logtail {

inline constexpr uint32_t kSourceIdentifier = 1;
inline constexpr std::string_view kErrCatalogInvalid = "LOG_TAIL_CATALOG_INVALID";

class Catalog {
 public:
  // The cleaned path of a source, or nothing for one the catalog does not hold.
  std::optional<std::string> path(uint32_t source_id) const;

 private:
  friend Result<Catalog> new_catalog(const std::map<uint32_t, std::string>& entries);
  std::map<uint32_t, std::string> paths_;
};

// Every entry must be identifier 1 and an absolute path without NUL bytes; it is kept with "."
// and ".." elements and repeated separators removed, which must leave it absolute.
Result<Catalog> new_catalog(const std::map<uint32_t, std::string>& entries);

// Lexical cleaning of an absolute path ("/tmp/a/../b.log" is "/tmp/b.log"; ".." at the root
// stays at the root).
std::string clean_absolute_path(std::string_view path);

}  // namespace cadrem::logtail
