// The bridges as the pending action of a cadrem:// link, with the desktop's browser opener,
// message box and indicator; an error is shown to the user.
#pragma once

#include <functional>

#include "core/context.h"
#include "desktop/desktopcontrol/entry.h"
#include "desktop/desktopcontrol/links.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

// The remote link's page opened with its launch request as the query parameter "launch".
std::string local_link_with_launch(std::string_view link, std::string_view request);

// An error of the bridge is shown in the box (standard error without one).
std::function<void(const Context&)> bridge_launch_action(LaunchAction action,
                                                         const ServiceConfig& config,
                                                         const MessageBox& box = {});

}  // namespace cadrem::desktopcontrol
