// The command line and the cadrem:// links that the service's web pages open: an SSH launch
// request for the page, or a browser bridge to start once the startup gate is passed.
//
// A link names the page that opened it. That origin must be an accepted page origin and, beyond
// that, the built-in origin or the one saved in the settings, in scheme, host and port: a web
// page cannot name an arbitrary local program as the service's page.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"

namespace cadrem::desktopcontrol {

inline constexpr size_t kMaxLink = 2048;
inline constexpr size_t kMaxLaunchInput = 512;

// JSON keys "mode", "feature", "action", "input", in that order, none omitted.
struct DesktopLaunch {
  std::string mode;  // "terminal" or "service"
  std::string feature = "ssh";
  std::string action;  // "provide" or "join"
  std::string input;
  friend bool operator==(const DesktopLaunch&, const DesktopLaunch&) = default;
};
void write_json(json::Writer& w, const DesktopLaunch& l);

// A remote-control page driving this computer over the local-client bridge.
struct RemoteAction {
  std::string connect_url;  // the origin followed by "/connect"
  std::string request;      // 32 hexadecimal digits, or empty
  friend bool operator==(const RemoteAction&, const RemoteAction&) = default;
};
// A tunnel page driving the tunnel console over the tunnel bridge.
struct TunnelAction {
  std::string origin;
  std::string feature;  // "ssh" or "tunnel"
  std::string action;   // "provide" or "join"
  std::string endpoint;
  std::string request;
  friend bool operator==(const TunnelAction&, const TunnelAction&) = default;
};
using LaunchAction = std::variant<RemoteAction, TunnelAction>;

// What the command line asks for: at most one of the two.
struct CommandLine {
  std::optional<DesktopLaunch> launch;
  std::optional<LaunchAction> action;
};

// The origins a link may name.
struct LinkOrigins {
  std::string builtin;
  std::optional<std::string> saved;
};

// The rule every stored origin keeps: a URL with nothing after the authority, either exactly
// `builtin` in scheme, host and port, or http on "localhost" or "127.0.0.1" with any port. Else
// "DESKTOP_ORIGIN_INVALID". `builtin` is this installation's web origin: the configured service
// origin, else the built-in default (https, no port).
Status validate_page_origin(std::string_view origin, std::string_view builtin);
// validate_page_origin, and the origin equals one of `origins` in scheme, host and port.
Status validate_link_origin(std::string_view origin, const LinkOrigins& origins);

// Nothing, or exactly "--open" and one link of at most 2,048 bytes.
Result<CommandLine> parse_command_line(std::span<const std::string> args,
                                       const LinkOrigins& origins);

Result<std::string> parse_desktop_link(std::string_view link, const LinkOrigins& origins);
Result<RemoteAction> parse_remote_launch(std::string_view link, const LinkOrigins& origins);
Result<DesktopLaunch> parse_ssh_launch(std::string_view link, const LinkOrigins& origins);
Result<TunnelAction> parse_tunnel_link(std::string_view link, const LinkOrigins& origins);

bool is_request_id(std::string_view s);

}  // namespace cadrem::desktopcontrol
