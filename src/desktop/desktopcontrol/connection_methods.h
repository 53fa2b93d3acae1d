// What the connection methods decide before an engine is called.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "orchestration/desktoppairing/view.h"

namespace cadrem::desktopcontrol {

struct ConnectionContext;

// A joiner's SSH link chooses the terminal ("terminal.v1:auto") or the service mode
// ("network.v1:auto") by its first `mode` value; any other input keeps the page's endpoint.
std::string ssh_join_endpoint(std::string_view input, std::string endpoint);

// The work of AutomaticConnectionState (its log row and history record included) and of
// ConnectionState, for the other concerns' rows; the callers ask the gate first.
Result<desktoppairing::Snapshot> automatic_connection_state(ConnectionContext& c, std::string id);
Result<desktopconnection::Snapshot> connection_state(ConnectionContext& c, std::string id);

}  // namespace cadrem::desktopcontrol
