/*
 * Gathers the build strings into one object, created once and shared.
 */
#include "desktop/buildinfo/buildinfo.h"

namespace cadrem::buildinfo {

const BuildInfo& build_info() {
  static const BuildInfo info{detail::kVersion, detail::kCommit, detail::kBuildDate};
  return info;
}

}  // namespace cadrem::buildinfo
