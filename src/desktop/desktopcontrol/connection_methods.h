// What the connection methods decide before an engine is called.
#pragma once

#include <string>
#include <string_view>

namespace cadrem::desktopcontrol {

// A joiner's SSH link chooses the terminal ("terminal.v1:auto") or the service mode
// ("network.v1:auto") by its first `mode` value; any other input keeps the page's endpoint.
std::string ssh_join_endpoint(std::string_view input, std::string endpoint);

}  // namespace cadrem::desktopcontrol
