// What the console is asked to do: its command-line options and the connect page the
// invitation link is written on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "diagnostics/logtail/catalog.h"

namespace cadrem::share {

inline constexpr std::chrono::seconds kDefaultDuration{600};
inline constexpr std::chrono::seconds kMinDuration{60};
inline constexpr std::chrono::seconds kMaxDuration{1800};

struct Options {
  std::optional<logtail::Catalog> log_catalog;
  bool v2 = false;
  std::chrono::seconds duration = kDefaultDuration;
  std::string connect_url;
};

// The built-in connect page: https on the service's web host, path "/connect".
std::string default_connect_url();

// "--v2" (once), "--allow message|message.v1", "--expires DURATION" (60 s to 1800 s, whole
// seconds; the last counts), "--diagnostic-log ABSOLUTE_PATH" (once, only with "--v2"). Else
// "SHARE_ARGUMENTS_INVALID"; then the connect URL (empty: the built-in one) must pass
// validate_connect_url.
Result<Options> parse_options(const std::vector<std::string>& args, std::string_view connect_url);

// https on the service's web host without a port, or http on a loopback host with any port;
// no user information, query or fragment; the path exactly "/connect". Else
// "SHARE_CONNECT_URL_INVALID".
Status validate_connect_url(std::string_view url);
// "localhost" in any case, or an IPv4 or IPv6 literal in the loopback range.
bool is_loopback_host(std::string_view host);

// "10m0s", "1m30s": minutes and seconds.
std::string duration_text(std::chrono::seconds d);

}  // namespace cadrem::share
