// The built-in web origin: what an installation without a configured service origin writes its
// invitation links on and accepts its pages from. It is a reserved name that never resolves
// (".invalid"), so a link opened in a browser reaches nobody; an installation that configures its
// service origin uses that one instead.
#pragma once

#include <string_view>

namespace cadrem::nativepairing {

inline constexpr std::string_view kWebHost = "cadrem.invalid";
inline constexpr std::string_view kWebOrigin = "https://cadrem.invalid";

}  // namespace cadrem::nativepairing
