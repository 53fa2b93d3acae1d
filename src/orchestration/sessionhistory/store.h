// The session history store: up to 256 session records in `sessions.json` of one folder, read
// once at first use and written whole, atomically, when asked to flush.
//
// Contract:
// - One lock per store serialises every operation, the file write included; copies of a Store
//   share it. One store per folder and process is assumed: nothing guards the file against a
//   second process beyond the atomic replace.
// - Every operation first loads the file until a load has succeeded. A missing file is an empty
//   history. A file that cannot be read or is malformed leaves the store unloaded: every
//   operation fails the same way and the file is never written over.
// - `record` changes memory only; the file changes through `recover_interrupted`, `flush` and
//   `flush_if_due`. On disk after a failed write: the previous file, whole; in memory: the
//   records, still dirty, so the next flush writes them.
// - A default-constructed Store is no store: every operation is kErrInvalid.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "orchestration/sessionhistory/session.h"

namespace cadrem::sessionhistory {

inline constexpr const char* kFolderName = "connection-history-v1";
inline constexpr const char* kFileName = "sessions.json";
inline constexpr std::string_view kTempPrefix = ".connection-history-";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::chrono::hours kMaxFlushInterval{24};

class Store {
 public:
  Store() = default;

  // Makes the folder absolute; a blank folder or the root is kErrInvalid. Touches nothing on
  // disk. The clock (for "now" when none is given) must outlive the store.
  static Result<Store> open(std::string_view folder, const Clock& clock);

  // The absolute folder; empty for no store.
  std::string dir() const;

  // A copy of the records in stored order.
  Result<std::vector<Session>> list();
  // Validates the observation and merges it into the record of its id, or adds it (trimming
  // the oldest attempts past 256). kErrSession and nothing changed when it or the merge breaks
  // the rules.
  Status record(const Session& session);
  // Ends every open record without an end time as interrupted, and writes the file when
  // anything changed. A default `now` means the clock's.
  Status recover_interrupted(WallTime now = WallTime{});
  // Writes the file when anything changed.
  Status flush();
  // Writes the file when anything changed and `interval` has passed since the last write (a
  // loaded file's modification time counts as one). 0 always writes; below 0 or above 24 h is
  // kErrInvalid. A default `now` means the clock's.
  Status flush_if_due(WallTime now, std::chrono::nanoseconds interval);

 private:
  struct State;
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace cadrem::sessionhistory
