/*
 * Keeps rows on disk as one JSON array by reading the whole file, appending in memory and
 * replacing it. ConnectionLogFile::record reduces the caller's words to fixed vocabularies, drops
 * a repeat of an id's last state and hands the rest to write_locked, which trims the list and
 * moves a malformed or oversized log aside. The map of last states learns a state only after its
 * row is written; while the last write has failed, list returns an error and confirmed returns
 * false.
 */
#include "desktop/desktopcontrol/connection_log.h"

#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <cerrno>

#include "core/rfc3339.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

namespace {

constexpr std::array<std::string_view, 5> kFeatures = {"ssh", "remote", "screen", "tunnel",
                                                       "collaboration"};
// The extent must match the words: a larger one would leave empty views at the end, and pick would
// accept an empty status.
constexpr std::array<std::string_view, 13> kStatuses = {
    "idle",     "active",   "closed",   "failed",    "pairing",    "stopped", "waiting",
    "approval", "retrying", "starting", "connected", "confirming", "changed"};

// Returns the table's own view, not the argument, so the result stays valid after the caller's
// text is gone.
template <size_t N>
std::optional<std::string_view> pick(const std::array<std::string_view, N>& words,
                                     std::string_view s) {
  for (std::string_view w : words) {
    if (w == s) return w;
  }
  return std::nullopt;
}

// One bad row refuses the whole file. Members with other names are ignored, so they vanish at the
// next rewrite.
Result<std::vector<ConnectionLog>> parse_rows(ByteView data) {
  auto doc = json::parse(data);
  if (!doc || doc->type != json::Type::kArray) return fail(kLogInvalid);
  if (doc->items.size() > kMaxLogRows) return fail(kLogInvalid, "too many rows");
  std::vector<ConnectionLog> rows;
  rows.reserve(doc->items.size());
  for (const json::Value& item : doc->items) {
    if (item.type != json::Type::kObject) return fail(kLogInvalid);
    ConnectionLog row;
    for (auto [name, field] : {std::pair<std::string_view, std::string*>{"time", &row.time},
                               {"feature", &row.feature},
                               {"status", &row.status},
                               {"code", &row.code}}) {
      const json::Value* v = item.find(name);
      // Absent and null both leave the field empty, which is how a row written without a code
      // reads back.
      if (v == nullptr || v->type == json::Type::kNull) continue;
      if (v->type != json::Type::kString) return fail(kLogInvalid, std::string(name));
      *field = v->text;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "2026-12-18T06:25:00.5Z" as "20261218T062500.5Z".
std::string compact_time(WallTime t) {
  std::string out;
  for (char c : format_rfc3339(t)) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const ConnectionLog& row) {
  w.begin_object()
      .member("time", row.time)
      .member("feature", row.feature)
      .member("status", row.status);
  if (!row.code.empty()) w.member("code", row.code);
  w.end_object();
}

void write_json(json::Writer& w, const std::vector<ConnectionLog>& rows) {
  w.begin_array();
  for (const auto& row : rows) write_json(w, row);
  w.end_array();
}

std::string_view log_feature(std::string_view feature) {
  return pick(kFeatures, feature).value_or("connection");
}

std::string_view log_status(std::string_view status) {
  return pick(kStatuses, status).value_or("changed");
}

Result<std::vector<ConnectionLog>> read_connection_logs(const std::string& base) {
  if (base.empty()) return std::vector<ConnectionLog>{};
  auto dir = platform::Directory::open(base);
  if (!dir) {
    if (dir.error().is(platform::kNotFound)) return std::vector<ConnectionLog>{};
    return std::unexpected(dir.error());
  }
  auto data = dir->read_private_file(kLogFile, kMaxLogBytes);
  if (!data) {
    if (data.error().is(platform::kNotFound)) return std::vector<ConnectionLog>{};
    // Renamed to the log's own code because write_locked goes by it to treat the file as damaged;
    // other read errors pass through unchanged.
    if (data.error().is(platform::kTooLarge)) return fail(kLogTooLarge);
    return std::unexpected(data.error());
  }
  return parse_rows(data->view());
}

void ConnectionLogFile::record(std::string_view id, std::string_view feature,
                               std::string_view status, std::string_view code) {
  if (base_.empty()) return;
  ConnectionLog row{"", std::string(log_feature(feature)), std::string(log_status(status)),
                    std::string(code)};
  // Built from the normalised status, so "connecting" and then "" with equal codes both give
  // "changed:" and the second is a repeat. The feature is not part of it.
  std::string state = row.status + ":" + row.code;
  MutexLock lock(mu_);
  if (!id.empty() && states_) {
    auto it = states_->find(id);
    if (it != states_->end() && it->second == state) return;
  }
  // Set before the write so that the early return below leaves it set.
  write_failed_ = true;
  row.time = format_rfc3339(wall_.now());
  if (!write_locked(row)) return;
  write_failed_ = false;
  // Tested before the insert, so the id just written survives a reset; the map can reach 513
  // entries.
  if (!states_ || states_->size() > kMaxLogStates) states_.emplace();
  if (!id.empty()) (*states_)[std::string(id)] = std::move(state);
}

Status ConnectionLogFile::write_locked(const ConnectionLog& row) {
  CADREM_TRY(platform::create_private_dirs(base_));
  CADREM_ASSIGN(auto dir, platform::Directory::open(base_));
  auto rows = read_connection_logs(base_);
  if (!rows && (rows.error().is(kLogInvalid) || rows.error().is(kLogTooLarge))) {
    // A damaged log would block every later row for good: it is kept aside, owner-only as it
    // was read, and a new log starts.
    std::string aside = "connection-log.damaged-" + compact_time(wall_.now()) + ".json";
    // RENAME_NOREPLACE fails if the name is taken, so a log moved aside earlier is not
    // overwritten.
    if (::renameat2(dir.fd(), std::string(kLogFile).c_str(), dir.fd(), aside.c_str(),
                    RENAME_NOREPLACE) != 0) {
      return std::unexpected(platform::errno_error("move damaged log", errno));
    }
    CADREM_TRY(dir.sync());
    rows = std::vector<ConnectionLog>{};
  }
  if (!rows) return std::unexpected(rows.error());
  rows->push_back(row);
  // With 501 rows this erases exactly the oldest one.
  if (rows->size() > kMaxLogRows) rows->erase(rows->begin(), rows->end() - kMaxLogRows);
  json::Writer w;
  write_json(w, *rows);
  return dir.replace_file(kLogFile, as_bytes(w.str()), kLogTempPrefix, kLogTempSuffix);
}

Result<std::vector<ConnectionLog>> ConnectionLogFile::list() {
  MutexLock lock(mu_);
  if (write_failed_) return fail(kLogWriteFailed);
  return read_connection_logs(base_);
}

// The map holds normalised words: a row recorded as "connecting" is confirmed only as "changed".
bool ConnectionLogFile::confirmed(std::string_view id, std::string_view status,
                                  std::string_view code) {
  MutexLock lock(mu_);
  if (write_failed_ || !states_) return false;
  auto it = states_->find(id);
  return it != states_->end() && it->second == std::string(status) + ":" + std::string(code);
}

}  // namespace cadrem::desktopcontrol
