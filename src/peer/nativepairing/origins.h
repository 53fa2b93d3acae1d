// The service's web origin: every invitation link of the system is written on it, and joiners
// accept links of exactly its host.
#pragma once

#include <string_view>

namespace cadrem::nativepairing {

inline constexpr std::string_view kWebHost = "cadrem.app";
inline constexpr std::string_view kWebOrigin = "https://cadrem.app";

}  // namespace cadrem::nativepairing
