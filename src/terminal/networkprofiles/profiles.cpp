/*
 * Reads, checks and rewrites the profile file. A save takes the lock, reads and decodes the whole
 * file, changes the list in memory and then writes the whole list back, so a file that cannot be
 * read or decoded ends the call before the write. The same rules hold both ways: `check` judges a
 * profile handed in and each one read back. The functions named `_locked` take no lock themselves
 * and rely on `list` and `save` holding it.
 */
#include "terminal/networkprofiles/profiles.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "platform/files/directory.h"
#include "terminal/networksession/selection.h"

namespace cadrem::networkprofiles {

namespace {

// One process-wide lock: a read and a write of the file never interleave.
std::mutex& file_mu() {
  static std::mutex mu;
  return mu;
}

struct Location {
  std::string folder;
  std::string name;
};
// "app/p.json" gives folder "app" and name "p.json"; a bare "p.json" has no parent, so its folder
// becomes ".", which can be opened where an empty path could not.
Location locate(const std::string& path) {
  std::filesystem::path p(path);
  std::string folder = p.parent_path().string();
  return {folder.empty() ? "." : folder, p.filename().string()};
}

// A member missing from the file leaves its field empty; `check` then refuses the profile if that
// field is required, while missing ports are allowed.
Status read_profile(json::Reader& r, Profile& p) {
  return json::read_object(r,
                           {{"id", [&](json::Reader& x) { return json::read(x, p.id); }},
                            {"name", [&](json::Reader& x) { return json::read(x, p.name); }},
                            {"feature", [&](json::Reader& x) { return json::read(x, p.feature); }},
                            {"role", [&](json::Reader& x) { return json::read(x, p.role); }},
                            {"targets", [&](json::Reader& x) { return json::read(x, p.targets); }},
                            {"ports", [&](json::Reader& x) { return json::read(x, p.ports); }}},
                           true);
}

// Declared ahead because `decode` applies the same rules as `save`.
Status check(const Profile& p);

// Upper-case digits and an empty id fail, so an empty id handed to `save` cannot match a stored
// profile.
bool stored_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A file without a version counts as version 1. Each decoding error and each broken rule comes out
// as kProfilesInvalid.
Result<std::vector<Profile>> decode(ByteView data) {
  int64_t version = 1;
  std::vector<Profile> profiles;
  Status st = json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(r,
                             {{"version", [&](json::Reader& x) { return json::read(x, version); }},
                              {"profiles",
                               [&](json::Reader& x) -> Status {
                                 if (x.try_null()) return ok();
                                 CADREM_TRY(x.begin_array());
                                 for (;;) {
                                   CADREM_ASSIGN(bool more, x.next_item());
                                   if (!more) return ok();
                                   // Tested before the next item is parsed, so the 65th profile
                                   // ends the decoding.
                                   if (profiles.size() >= kMaxProfiles)
                                     return fail(kProfilesInvalid, "too many");
                                   // A fresh record per item: a member left out cannot take over
                                   // the value of the profile before it.
                                   Profile p;
                                   CADREM_TRY(read_profile(x, p));
                                   profiles.push_back(std::move(p));
                                 }
                               }}},
                             true);
  });
  if (!st || version != 1) return fail(kProfilesInvalid);
  // The file may have been edited: a profile out of the rules a save keeps is no profile.
  for (const Profile& p : profiles) {
    if (!stored_id(p.id) || !check(p)) return fail(kProfilesInvalid);
  }
  return profiles;
}

std::string encode(const std::vector<Profile>& profiles) {
  json::Writer w;
  w.begin_object().member("version", int64_t{1}).key("profiles").begin_array();
  for (const auto& p : profiles) write_json(w, p);
  w.end_array().end_object();
  return w.str();
}

// The caller holds the file lock. A missing folder and a missing file both mean no profiles yet;
// other open and read errors are passed on, or a save would take them for an empty list and
// replace the file.
Result<std::vector<Profile>> read_locked(const std::string& path) {
  const Location at = locate(path);
  auto dir = platform::Directory::open(at.folder);
  if (!dir) {
    if (dir.error().is(platform::kNotFound)) return std::vector<Profile>{};
    return std::unexpected(dir.error());
  }
  auto data = dir->read_private_file(at.name, kMaxFileBytes);
  if (!data) {
    if (data.error().is(platform::kNotFound)) return std::vector<Profile>{};
    if (data.error().is(platform::kTooLarge)) return fail(kProfilesInvalid);
    return std::unexpected(data.error());
  }
  return decode(*data);
}

std::string trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The name is measured without its outer white space, as `save` stores it. Ports are either absent
// or matched to the targets by position, hence the equal counts.
Status check(const Profile& p) {
  const std::string name = trim(p.name);
  if (name.empty() || name.size() > kMaxNameBytes ||
      (p.feature != "ssh" && p.feature != "tunnel") || (p.role != "join" && p.role != "provide") ||
      !networksession::validate(p.targets) ||
      (!p.ports.empty() && p.ports.size() != p.targets.size())) {
    return fail(kProfileInvalid);
  }
  // Zero may repeat because it stands for any port: {0, 0} passes, {8080, 8080} fails.
  std::set<uint16_t> seen;
  for (uint16_t port : p.ports) {
    if (port != 0 && !seen.insert(port).second) return fail(kPortDuplicate);
  }
  return ok();
}

// The caller holds the file lock. The folder has to exist before it can be opened, so it is
// created first.
Status write_locked(const std::string& path, const std::vector<Profile>& profiles) {
  const Location at = locate(path);
  CADREM_TRY(platform::create_private_dirs(at.folder));
  CADREM_ASSIGN(auto dir, platform::Directory::open(at.folder));
  return dir.replace_file(at.name, as_bytes(encode(profiles)), "network-profiles-", ".tmp");
}

}  // namespace

void write_json(json::Writer& w, const Profile& p) {
  w.begin_object()
      .member("id", p.id)
      .member("name", p.name)
      .member("feature", p.feature)
      .member("role", p.role)
      .key("targets")
      .begin_array();
  for (const auto& t : p.targets) w.string(t);
  w.end_array().key("ports").begin_array();
  for (uint16_t port : p.ports) w.value(port);
  w.end_array().end_object();
}

Result<std::vector<Profile>> list(const std::string& path) {
  std::lock_guard l(file_mu());
  return read_locked(path);
}

Result<std::vector<Profile>> save(const std::string& path, const Profile& p, bool remove) {
  // Held from the read to the end of the write; otherwise two saves in this process could start
  // from the same list and the later one would drop the other's change.
  std::lock_guard l(file_mu());
  CADREM_ASSIGN(auto profiles, read_locked(path));
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&](const Profile& q) { return q.id == p.id; });
  // Removal looks at the id alone, so the other fields of `p` need not pass `check`.
  if (remove) {
    if (found == profiles.end()) return fail(kProfileMissing);
    profiles.erase(found);
  } else {
    CADREM_TRY(check(p));
    Profile next = p;
    next.name = trim(p.name);
    if (found != profiles.end()) {
      *found = std::move(next);
    } else {
      // An id that matches nothing is refused with the same code as a full list. Replacing a
      // profile is still possible when all 64 places are taken.
      if (!p.id.empty() || profiles.size() >= kMaxProfiles) return fail(kProfileLimit);
      // 16 random bytes encode to the 32 hex digits that `stored_id` demands on the next read.
      uint8_t raw[16];
      CADREM_TRY(random_fill(raw));
      next.id = hex_encode(ByteView(raw, sizeof raw));
      profiles.push_back(std::move(next));
    }
  }
  // The new list is returned only once it has been written; a failed write returns its error
  // instead.
  CADREM_TRY(write_locked(path, profiles));
  return profiles;
}

}  // namespace cadrem::networkprofiles
