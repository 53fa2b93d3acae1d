// The selection text "network.v1:" that chooses the shared targets, and the target rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::networksession {

inline constexpr std::string_view kSelectionPrefix = "network.v1:";
inline constexpr size_t kMaxSelectionBytes = 12'000;
inline constexpr size_t kMaxTargets = 128;

struct Selection {
  std::vector<std::string> targets;
  bool allow_remote = false;  // the joiner may request configuration changes
  // The provider's sharing time: -1 for no limit, 0 for none given.
  int64_t minutes = 0;
};

// "network.v1:" followed by a JSON list of targets, or by an object with "targets",
// "allowRemote" and "minutes" or "networkMinutes" (0, 60, 1440, 4320 or -1).
Result<Selection> parse_selection_with_duration(std::string_view text);

// 1 to 128 distinct numeric "address:port" entries (IPv6 in brackets, port not 0) on loopback or
// private addresses (10/8, 172.16/12, 192.168/16, fc00::/7).
Status validate(const std::vector<std::string>& targets);

// A JSON list of strings, nothing after it but white space; null reads as empty.
Result<std::vector<std::string>> parse_string_list(std::string_view text);

}  // namespace cadrem::networksession
