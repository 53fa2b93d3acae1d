// What this program was built from: its version (a semantic version without a leading "v"), the
// source commit (40 lower-case hexadecimal digits) and the commit's date (RFC 3339, UTC).
#pragma once

#include <string_view>

namespace cadrem::buildinfo {

struct BuildInfo {
  std::string_view version;
  std::string_view commit;
  std::string_view build_date;
};

const BuildInfo& build_info();

namespace detail {
extern const std::string_view kVersion;
extern const std::string_view kCommit;
extern const std::string_view kBuildDate;
}  // namespace detail

}  // namespace cadrem::buildinfo
