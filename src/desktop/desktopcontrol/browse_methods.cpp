// Browser mode's folder listing and the file dialogs the page draws (see browse.h).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/ignore.h"
#include "core/utf8.h"
#include "desktop/desktopcontrol/browse.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/files/app_data.h"

namespace cadrem::desktopcontrol {

namespace {

// The words the page receives as a request's "kind". The return after the switch serves only a
// value outside the enum.
std::string_view kind_text(DialogKind k) {
  switch (k) {
    case DialogKind::kOpen:
      return "open";
    case DialogKind::kSave:
      return "save";
    case DialogKind::kFolder:
      return "folder";
  }
  return "open";
}

// The cast matters: where char is signed, bytes from 0x80 up are negative and would count as below
// 0x20, so names with UTF-8 letters beyond ASCII would be refused.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A relative path is refused because realpath would resolve it against the working directory. The
// control check also refuses a NUL byte, at which c_str() would otherwise cut the path short.
Result<std::string> resolved(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX || has_control(path)) {
    return fail(kBrowsePathInvalid);
  }
  char out[PATH_MAX];
  if (::realpath(std::string(path).c_str(), out) == nullptr) {
    // errno is saved before later calls can change it. Every failure but EACCES, such as a missing
    // part or a loop of links, is reported as not found.
    int e = errno;
    if (e == EACCES) return fail(kBrowseDenied);
    return fail(kBrowseNotFound, std::strerror(e));
  }
  return std::string(out);
}

// Both paths must be resolved already. The '/' test keeps out neighbours that share the prefix:
// with home "/home/u", "/home/u2/x" matches 7 characters but has '2' at index 7. A home of "/"
// needs its own case, since "/etc" has no second slash there.
bool within(const std::string& home, const std::string& p) {
  if (p == home || home == "/") return true;
  return p.size() > home.size() && p.compare(0, home.size(), home) == 0 && p[home.size()] == '/';
}

std::string child(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// What the account itself may do there (the effective ids, as open would check them).
bool may(const std::string& p, int mode) {
  return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0;
}

// The test is made on the resolved path, so a link or ".." that leads out of the home is refused.
// Callers go on with the returned path, not the one they were given.
Result<std::string> inside_home(const std::string& home, std::string_view path) {
  CADREM_ASSIGN(std::string p, resolved(path));
  if (!within(home, p)) return fail(kBrowseOutsideHome);
  return p;
}

// The order decides the refusal: bad or missing path, outside the home, not a folder, then no
// access. Reading is needed to list the names, searching to reach the entries behind them.
Result<std::string> folder_inside_home(const std::string& home, std::string_view path) {
  CADREM_ASSIGN(std::string p, inside_home(home, path));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(kBrowseNotFound, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(kBrowseNotDirectory);
  if (!may(p, R_OK | X_OK)) return fail(kBrowseDenied);
  return p;
}

// A name the page can show and send back byte for byte.
bool plain_name(std::string_view name) {
  // NAME_MAX counts bytes, not characters. A '/' would turn the name into a path, and "." or ".."
  // would name another folder.
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find('/') == std::string_view::npos && !has_control(name) && utf8_valid(name);
}

// Lets "no dialog is open" go out as JSON null instead of as an object with empty fields.
struct PendingReply {
  std::optional<DialogRequest> request;
};
void write_json(json::Writer& w, const PendingReply& r) {
  if (r.request) {
    write_json(w, *r.request);
  } else {
    w.null();
  }
}

Result<BrowseListing> BrowseFolder(BrowseContext& c, std::string path, bool hidden) {
  if (!c.dialogs) return fail(kBrowseUnavailable);
  CADREM_ASSIGN(std::string home, browse_home());
  return list_folder(home, path, hidden);
}

// Not a pure read: each poll also renews the idle time of the unanswered requests.
Result<PendingReply> PendingFileDialog(BrowseContext& c) {
  if (!c.dialogs) return fail(kBrowseUnavailable);
  return PendingReply{c.dialogs->pending()};
}

Status AnswerFileDialog(BrowseContext& c, std::string id, std::string path) {
  if (!c.dialogs) return fail(kBrowseUnavailable);
  return c.dialogs->answer(id, path);
}

}  // namespace

std::vector<std::string> filter_patterns(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  // "*.png;*.jpg" gives "*.png" from 0 to 5, then "*.jpg" from 6 to 11, where the missing ';' is
  // clamped to the length; at becomes 12 and the loop ends. Because of <=, a trailing ';' yields
  // an empty last pattern.
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(';', at), list.size());
    out.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void write_json(json::Writer& w, const BrowseListing& l) {
  w.begin_object().member("path", l.path).member("parent", l.parent).member("home", l.home);
  w.key("entries").begin_array();
  for (const auto& e : l.entries) {
    w.begin_object().member("name", e.name).member("folder", e.folder);
    if (!e.folder) w.member("size", e.size);
    w.end_object();
  }
  w.end_array().member("truncated", l.truncated).end_object();
}

void write_json(json::Writer& w, const DialogRequest& r) {
  w.begin_object()
      .member("id", r.id)
      .member("kind", kind_text(r.kind))
      .member("title", r.title)
      .member("name", r.name)
      .member("filterName", r.filter_name);
  w.key("patterns").begin_array();
  for (const auto& p : r.patterns) w.string(p);
  w.end_array().end_object();
}

// The home is resolved too, because within() compares text: a home reached through a link would
// otherwise match none of the resolved paths beneath it.
Result<std::string> browse_home() {
  std::string home = platform::home_dir();
  if (home.empty()) return fail(kBrowseHomeUnavailable);
  auto p = resolved(home);
  struct stat st {};
  if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(kBrowseHomeUnavailable);
  }
  return p;
}

Result<BrowseListing> list_folder(const std::string& home, std::string_view path, bool hidden) {
  CADREM_ASSIGN(std::string folder, folder_inside_home(home, path.empty() ? home : path));
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return fail(kBrowseDenied, std::strerror(errno));
  BrowseListing out;
  out.path = folder;
  out.home = home;
  // At the home the parent stays empty, so the page has no way up from there. Beneath it,
  // "/home/u/Docs" gives "/home/u"; a slash at 0 occurs only when the home is "/".
  if (folder != home) {
    size_t slash = folder.rfind('/');
    out.parent = slash == 0 ? "/" : folder.substr(0, slash);
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || (!hidden && name.front() == '.') || !plain_name(name)) {
      continue;
    }
    std::string full = child(folder, name);
    struct stat st {};
    // Links are not followed here, so that they can be told apart below. An entry that vanished
    // since readdir is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is listed as what it leads to, and only when that is inside the home too.
      auto target = inside_home(home, full);
      // st and full now describe the target, so kind, size and access are the target's, while the
      // entry keeps the link's own name.
      if (!target || ::stat(target->c_str(), &st) != 0) continue;
      full = *target;
    }
    BrowseEntry entry{std::string(name), S_ISDIR(st.st_mode), 0};
    if (entry.folder) {
      if (!may(full, R_OK | X_OK)) continue;
    } else if (S_ISREG(st.st_mode)) {
      if (!may(full, R_OK)) continue;
      entry.size = static_cast<uint64_t>(st.st_size);
    } else {
      continue;  // devices, pipes and sockets are nothing a dialog offers
    }
    // Tested only once a further entry qualifies: exactly 5000 entries are a complete listing, and
    // the 5001st sets the flag.
    if (out.entries.size() == kMaxBrowseEntries) {
      out.truncated = true;
      break;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // Names compare by bytes, so "Docs" comes before "in" and capitals before small letters.
  std::sort(out.entries.begin(), out.entries.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  return out;
}

Result<std::string> resolve_choice(const std::string& home, DialogKind kind,
                                   std::string_view path) {
  switch (kind) {
    case DialogKind::kFolder:
      return folder_inside_home(home, path);
    case DialogKind::kOpen: {
      CADREM_ASSIGN(std::string p, inside_home(home, path));
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return fail(kBrowseNotFound, std::strerror(errno));
      // Also keeps out pipes, whose opening could block until a writer comes.
      if (!S_ISREG(st.st_mode)) return fail(kBrowseNotFile);
      if (!may(p, R_OK)) return fail(kBrowseDenied);
      return p;
    }
    case DialogKind::kSave: {
      // The path is split, not resolved whole, because realpath fails on a file that does not
      // exist yet. "/home/u/in/new.bin", with "in" a link to Docs, becomes "/home/u/Docs" plus
      // "new.bin".
      if (path.empty() || path.front() != '/') return fail(kBrowsePathInvalid);
      size_t slash = path.rfind('/');
      std::string_view name = path.substr(slash + 1);
      if (!plain_name(name)) return fail(kBrowsePathInvalid);
      CADREM_ASSIGN(std::string folder,
                    folder_inside_home(home, slash == 0 ? "/" : path.substr(0, slash)));
      // folder_inside_home asked only for reading and searching; creating a file needs writing as
      // well.
      if (!may(folder, W_OK | X_OK)) return fail(kBrowseDenied);
      std::string full = child(folder, name);
      struct stat st {};
      // lstat sees the link itself, so a dangling link counts as a taken name; stat would report
      // it as free.
      if (::lstat(full.c_str(), &st) == 0) {
        // Files written for the user are created new: a taken name is refused here already.
        return fail(S_ISDIR(st.st_mode) ? kBrowseNotFile : kBrowseExists);
      }
      // Only ENOENT proves the name free; after any other error that is unknown, so the name is
      // refused.
      if (errno != ENOENT) return fail(kBrowseDenied, std::strerror(errno));
      return full;
    }
  }
  return fail(kBrowsePathInvalid);
}

// Registers the request, then waits until answer() fires the canceler, ctx ends or the idle time
// runs out. Requests are erased only here, each by its own call, so the lookups by key below
// cannot miss.
Result<std::string> PageDialogs::choose(const Context& ctx, DialogKind kind,
                                        const FileDialog& dialog) {
  CADREM_TRY(ctx.check());
  auto [answered, cancel] = Context::with_cancel(Context::background());
  uint64_t key = 0;
  {
    MutexLock lock(mu_);
    // An answered request still takes up a place until its call has woken and erased it.
    if (open_.size() >= kMaxPendingDialogs) return fail(kDialogBusy);
    key = ++next_;
    DialogRequest r{std::to_string(key), kind,
                    dialog.title,        dialog.default_name,
                    dialog.filter_name,  filter_patterns(dialog.filter_pattern)};
    open_.emplace(key, Open{std::move(r), std::nullopt, cancel, clock_.now()});
  }
  for (;;) {
    // Read anew each round, as pending() may have moved seen. Asked at 0 s and polled at 20 s, the
    // wait ends at 30 s, finds the limit now at 50 s and goes on.
    SteadyTime until;
    {
      MutexLock lock(mu_);
      until = open_.at(key).seen + kDialogIdle;
    }
    ignore_result(clock_.wait_until({&answered, &ctx}, until), "what ended the wait is read below");
    MutexLock lock(mu_);
    auto it = open_.find(key);
    // Looked at first, so an answer that was accepted counts even if the call ended or the time
    // ran out meanwhile.
    if (it->second.answer) {
      std::string chosen = std::move(*it->second.answer);
      open_.erase(it);
      return chosen;
    }
    // The asking call ended, or the page stopped asking: as if left without a choice.
    if (ctx.done() || clock_.now() >= it->second.seen + kDialogIdle) {
      open_.erase(it);
      return std::string();
    }
  }
}

std::optional<DialogRequest> PageDialogs::pending() {
  MutexLock lock(mu_);
  SteadyTime now = clock_.now();
  std::optional<DialogRequest> first;
  for (auto& [key, o] : open_) {
    // An answered request only waits for its call to collect it and must not be drawn again.
    if (o.answer) continue;
    o.seen = now;
    if (!first) first = o.request;
  }
  return first;
}

// The path is checked without the lock, since that touches the disk. The request is therefore
// looked up twice, and no pointer from the first lookup is kept.
Status PageDialogs::answer(std::string_view id, std::string_view path) {
  auto find = [&]() REQUIRES(mu_) -> Open* {
    for (auto& [key, o] : open_) {
      if (o.request.id == id && !o.answer) return &o;
    }
    return nullptr;
  };
  DialogKind kind;
  {
    MutexLock lock(mu_);
    Open* o = find();
    if (o == nullptr) return fail(kDialogUnknown);
    kind = o->request.kind;
  }
  std::string chosen;
  if (!path.empty()) {
    CADREM_ASSIGN(std::string home, browse_home());
    CADREM_ASSIGN(chosen, resolve_choice(home, kind, path));
  }
  // During the check the request may have ended or been answered by another call; the first answer
  // stands and the later one gets kDialogUnknown.
  MutexLock lock(mu_);
  Open* o = find();
  if (o == nullptr) return fail(kDialogUnknown);
  // Both steps happen under mu_: once it is released, choose() may erase the entry o points to.
  o->answer = std::move(chosen);
  o->answered();
  return ok();
}

void register_browse_methods(MethodTable& t, BrowseContext& c) {
  t.add(method("AnswerFileDialog", &AnswerFileDialog, c, kRequiresAccess));
  t.add(method("BrowseFolder", &BrowseFolder, c, kRequiresAccess));
  t.add(method("PendingFileDialog", &PendingFileDialog, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
