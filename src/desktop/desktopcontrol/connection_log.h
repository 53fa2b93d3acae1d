// The connection log: `connection-log.json` in the base folder, one short row per observed
// change of a connection. A row is a time and three words from closed vocabularies; no
// identifier, name, address, link or free text reaches the file.
//
// One lock (the service's innermost) serialises the whole read-append-replace cycle and the
// reads of `list`; nothing else is called while it is held. A write never fails its caller:
// a failure only leaves `write_failed` set until a later write completes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/thread_annotations.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kLogFile = "connection-log.json";
inline constexpr std::string_view kLogTempPrefix = ".connection-log-";
inline constexpr std::string_view kLogTempSuffix = ".tmp";
inline constexpr size_t kMaxLogRows = 500;
inline constexpr size_t kMaxLogBytes = 262'144;
// Past this many identifiers the memory of last rows starts again.
inline constexpr size_t kMaxLogStates = 512;

inline constexpr std::string_view kLogWriteFailed = "DESKTOP_LOG_WRITE_FAILED";
inline constexpr std::string_view kLogTooLarge = "DESKTOP_LOG_TOO_LARGE";
inline constexpr std::string_view kLogInvalid = "DESKTOP_LOG_INVALID";

struct ConnectionLog {
  std::string time;  // RFC 3339, UTC
  std::string feature;
  std::string status;
  std::string code;  // a public code; left out of the JSON when empty
  friend bool operator==(const ConnectionLog&, const ConnectionLog&) = default;
};
void write_json(json::Writer& w, const ConnectionLog& row);
void write_json(json::Writer& w, const std::vector<ConnectionLog>& rows);

// The words a caller's feature and status (a connection or pairing phase, or a word of the
// vocabulary) are written as: exact matches, else "connection" and "changed".
std::string_view log_feature(std::string_view feature);
std::string_view log_status(std::string_view status);

// Reads and checks the file of `base`: an empty list when the folder or the file is absent,
// kLogTooLarge past kMaxLogBytes, kLogInvalid for anything but an array of at most 500 rows.
Result<std::vector<ConnectionLog>> read_connection_logs(const std::string& base);

class ConnectionLogFile {
 public:
  // Without a base folder nothing is ever written and the log reads empty.
  ConnectionLogFile(std::string base, const Clock& wall) : base_(std::move(base)), wall_(wall) {}

  // Appends one row, unless `id` is not empty and its last row had the same status and code.
  // `code` is a public code (see error_codes.h) or empty.
  void record(std::string_view id, std::string_view feature, std::string_view status,
              std::string_view code);
  // The rows, oldest first; kLogWriteFailed while the last write did not complete.
  Result<std::vector<ConnectionLog>> list();
  // The last write completed and wrote `id`'s row with this status and code.
  bool confirmed(std::string_view id, std::string_view status, std::string_view code);

 private:
  Status write_locked(const ConnectionLog& row) REQUIRES(mu_);

  const std::string base_;
  const Clock& wall_;
  Mutex mu_;
  bool write_failed_ GUARDED_BY(mu_) = false;
  std::optional<std::map<std::string, std::string, std::less<>>> states_ GUARDED_BY(mu_);
};

}  // namespace cadrem::desktopcontrol
