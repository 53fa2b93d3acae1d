// Browser mode's file dialogs: the page draws them. A method that asks for a file or a folder
// waits in PageDialogs::choose while the page (which polls PendingDialog while such a call is
// open) lists folders with BrowseFolder and hands back its choice with AnswerDialog. The window
// build has no PageDialogs, and those three methods refuse there.
//
// Everything stays inside the home folder of the account the program runs as: every path is
// resolved (realpath) and must be the home or lie beneath it, and an entry is listed only when
// the account can read it (folders: read and search). The answer is checked as GTK's dialog
// would have it checked, and handed back in the same form: an absolute, resolved path; for a save
// dialog the resolved folder, "/" and the typed name.
//
// Locks: mu_ guards the requests; nothing waits while holding it. A request ends with its answer,
// with the asking call's context, or when the page has not asked for it for kDialogIdle (the
// page went away): the last two end it as left without a choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"

namespace cadrem::desktopcontrol {

struct FileDialog;

inline constexpr std::string_view kBrowseUnavailable = "DESKTOP_BROWSE_UNAVAILABLE";
inline constexpr std::string_view kBrowseHomeUnavailable = "DESKTOP_BROWSE_HOME_UNAVAILABLE";
inline constexpr std::string_view kBrowsePathInvalid = "DESKTOP_BROWSE_PATH_INVALID";
inline constexpr std::string_view kBrowseNotFound = "DESKTOP_BROWSE_NOT_FOUND";
inline constexpr std::string_view kBrowseOutsideHome = "DESKTOP_BROWSE_OUTSIDE_HOME";
inline constexpr std::string_view kBrowseNotDirectory = "DESKTOP_BROWSE_NOT_DIRECTORY";
inline constexpr std::string_view kBrowseNotFile = "DESKTOP_BROWSE_NOT_FILE";
inline constexpr std::string_view kBrowseDenied = "DESKTOP_BROWSE_DENIED";
inline constexpr std::string_view kBrowseExists = "DESKTOP_BROWSE_EXISTS";
inline constexpr std::string_view kDialogUnknown = "DESKTOP_DIALOG_UNKNOWN";
inline constexpr std::string_view kDialogBusy = "DESKTOP_DIALOG_BUSY";

inline constexpr size_t kMaxBrowseEntries = 5000;
inline constexpr size_t kMaxPendingDialogs = 4;
inline constexpr auto kDialogIdle = std::chrono::seconds(30);

enum class DialogKind { kOpen, kSave, kFolder };

struct BrowseEntry {
  std::string name;
  bool folder = false;
  uint64_t size = 0;  // files only
};
struct BrowseListing {
  std::string path;    // the resolved folder
  std::string parent;  // empty at the home folder
  std::string home;
  std::vector<BrowseEntry> entries;  // folders first, then files; each by name
  bool truncated = false;            // more than kMaxBrowseEntries
};
void write_json(json::Writer& w, const BrowseListing& l);

// The account's home folder, resolved.
Result<std::string> browse_home();
// One level of `path` (empty: the home); names beginning with "." only when `hidden`.
Result<BrowseListing> list_folder(const std::string& home, std::string_view path, bool hidden);
// The page's answer to a dialog of `kind`, checked and in the form GTK's dialog returns.
Result<std::string> resolve_choice(const std::string& home, DialogKind kind, std::string_view path);

struct DialogRequest {
  std::string id;
  DialogKind kind = DialogKind::kOpen;
  std::string title;
  std::string name;  // a save dialog's suggested name
  std::string filter_name;
  std::vector<std::string> patterns;  // "*.png"
};
void write_json(json::Writer& w, const DialogRequest& r);
// A dialog's filter "*.png;*.jpg" as its patterns.
std::vector<std::string> filter_patterns(std::string_view list);

class PageDialogs {
 public:
  explicit PageDialogs(const SteadyClock& clock) : clock_(clock) {}
  PageDialogs(const PageDialogs&) = delete;
  PageDialogs& operator=(const PageDialogs&) = delete;

  // Waits for the page's choice: the path, or empty when left without one.
  Result<std::string> choose(const Context& ctx, DialogKind kind, const FileDialog& dialog);
  // The oldest open request; asking keeps every open request alive.
  std::optional<DialogRequest> pending();
  // An empty path leaves the dialog without a choice; any other is checked first (a refused
  // path leaves the request open, for the page to show why).
  Status answer(std::string_view id, std::string_view path);

 private:
  struct Open {
    DialogRequest request;
    std::optional<std::string> answer;
    Canceler answered;
    SteadyTime seen;  // when the page last asked, or the request came
  };
  const SteadyClock& clock_;
  Mutex mu_;
  std::map<uint64_t, Open> open_ GUARDED_BY(mu_);  // by arrival
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace cadrem::desktopcontrol
