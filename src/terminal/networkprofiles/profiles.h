// Saved network-sharing profiles: named target lists with the feature, the role and optional
// fixed local ports, kept in one JSON file ("network-profiles.json") that is replaced whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace cadrem::networkprofiles {

inline constexpr std::string_view kProfilesInvalid = "NETWORK_PROFILES_INVALID";
inline constexpr std::string_view kProfileMissing = "NETWORK_PROFILE_MISSING";
inline constexpr std::string_view kProfileInvalid = "NETWORK_PROFILE_INVALID";
inline constexpr std::string_view kPortDuplicate = "NETWORK_PORT_DUPLICATE";
inline constexpr std::string_view kProfileLimit = "NETWORK_PROFILE_LIMIT";

inline constexpr std::string_view kFileName = "network-profiles.json";
inline constexpr size_t kMaxProfiles = 64;
inline constexpr size_t kMaxFileBytes = 1'048'576;
inline constexpr size_t kMaxNameBytes = 120;

struct Profile {
  std::string id;  // 32 lower-case hex digits, given on the first save
  std::string name;
  std::string feature;  // "ssh" or "tunnel"
  std::string role;     // "join" or "provide"
  std::vector<std::string> targets;
  std::vector<uint16_t> ports;  // empty, or one per target (0 = any)
  friend bool operator==(const Profile&, const Profile&) = default;
};

// One profile as the file and the page have it.
void write_json(json::Writer& w, const Profile& p);

// The stored profiles; none when the file does not exist.
Result<std::vector<Profile>> list(const std::string& path);
// Adds `p` (no id), replaces the stored profile with its id, or with `remove` takes that one
// out; the new list. A file that fails to read is left as it is.
Result<std::vector<Profile>> save(const std::string& path, const Profile& p, bool remove);

}  // namespace cadrem::networkprofiles
