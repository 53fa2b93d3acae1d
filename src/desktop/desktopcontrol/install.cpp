#include "desktop/desktopcontrol/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/bytes.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "desktop/desktopcontrol/errors.h"
#include "platform/files/directory.h"

// POSIX leaves this declaration to the program. It hands the child our own environment, which the
// xdg tools need to find the session and its folders.
extern char** environ;

namespace cadrem::desktopcontrol {

namespace {

// Closes its descriptor on every way out; -1 means there is nothing to close. Each descriptor
// needs a single holder, since a copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// With a digest the file is only hashed and the returned bytes stay empty, so a large binary never
// sits in memory. With null the content is returned. The digest is set only after the whole file
// was read.
Result<Bytes> read_whole(const std::string& path, crypto::Digest256* digest) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(platform::errno_error("open " + path, errno));
  crypto::Sha256 h;
  Bytes out;
  std::array<uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::errno_error("read " + path, errno));
    if (n == 0) break;
    ByteView chunk(buf.data(), static_cast<size_t>(n));
    h.update(chunk);
    if (!digest) out.insert(out.end(), chunk.begin(), chunk.end());
  }
  if (digest) *digest = h.finish();
  return out;
}

// Runs a program found on PATH with these arguments and waits for it; its exit status.
Result<int> run(const std::vector<std::string>& argv) {
  // The pointers lead into the strings of argv, which must therefore stay unchanged until the
  // spawn. The list needs its closing null, and argv at least the program's name.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno. No shell is involved,
  // so arguments need no quoting.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(platform::errno_error("spawn " + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(platform::errno_error("wait", errno));
  }
  // Death by a signal becomes 128 plus its number, for example 137 for SIGKILL (9), so it cannot
  // pass for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A relative or empty XDG_DATA_HOME is ignored, as the base directory rules ask. With HOME at
// /home/u the fallback is /home/u/.local/share.
std::string data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share";
}

std::string config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

// Without xdg-mime the default goes into mimeapps.list by hand: the line in
// [Default Applications] is replaced or added, everything else kept.
Status set_default_by_hand() {
  std::string folder = config_home();
  CADREM_TRY(platform::create_private_dirs(folder));
  std::string path = folder + "/mimeapps.list";
  std::string text;
  if (auto old = read_whole(path, nullptr)) text.assign(old->begin(), old->end());
  std::string line = std::string(kSchemeMime) + "=" + std::string(kDesktopEntryName);
  std::vector<std::string> lines;
  size_t start = 0;
  // A last line without a newline is kept, and a final newline adds no empty line, because start
  // then equals the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  bool in_defaults = false;
  bool done = false;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.empty() && l.front() == '[') {
      // The next group begins and the defaults had no line for our scheme, so it goes in just
      // before this header.
      if (in_defaults && !done) {
        out.push_back(line);
        done = true;
      }
      in_defaults = l == "[Default Applications]";
    } else if (in_defaults && l.starts_with(std::string(kSchemeMime) + "=")) {
      // The first match is replaced where it stands; further ones are dropped, so the scheme ends
      // up with a single default.
      if (!done) out.push_back(line);
      done = true;
      continue;
    }
    out.push_back(l);
  }
  if (!done) {
    // Still inside the defaults means that they were the last group and lack only the line.
    // Otherwise the file has no such group, as leaving one would have set done.
    if (!in_defaults) out.push_back("[Default Applications]");
    out.push_back(line);
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  CADREM_ASSIGN(auto dir, platform::Directory::open(folder));
  return dir.replace_file("mimeapps.list", as_bytes(result), ".mimeapps-", ".tmp", 0644);
}

}  // namespace

// Compares SHA-256 digests, not sizes or dates. A file that cannot be read is an error, not a
// difference; the installer relies on this to notice a missing target.
Result<bool> desktop_binaries_equal(const std::string& a, const std::string& b) {
  crypto::Digest256 da{};
  crypto::Digest256 db{};
  CADREM_TRY(read_whole(a, &da));
  CADREM_TRY(read_whole(b, &db));
  return da == db;
}

namespace {

// A new staging file in the folder holding the source's bytes (mode 0700, flushed); its path.
// On any failure the staging file is gone. When `replacing` an installed copy, a folder that
// refuses the new file is the running copy's to free, as a refused rename is.
Result<std::string> stage_copy(const std::string& source, const std::string& folder,
                               bool replacing) {
  // mkostemp replaces the X's in this very string, which then holds the real name. Staging beside
  // the target lets the later rename stay within one folder.
  std::string staging = folder + "/" + std::string(kStagingPrefix) + "XXXXXX";
  Fd out{::mkostemp(staging.data(), O_CLOEXEC)};
  if (out.fd < 0) {
    int err = errno;
    if (replacing && (err == EACCES || err == EPERM || err == EROFS)) {
      return fail(kInstallCloseRunningCopy, std::strerror(err));
    }
    return std::unexpected(platform::errno_error("create staging file", err));
  }
  auto removed = [&](Error e) -> Result<std::string> {
    if (out.fd >= 0) ::close(out.fd);
    // Without this the destructor of out would close the same number a second time.
    out.fd = -1;
    ::unlink(staging.c_str());
    return std::unexpected(std::move(e));
  };
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return removed(platform::errno_error("open " + source, errno));
  std::array<uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return removed(platform::errno_error("read " + source, errno));
    if (n == 0) break;
    if (auto w = platform::write_all(out.fd, ByteView(buf.data(), static_cast<size_t>(n)),
                                     "write staging file");
        !w) {
      return removed(w.error());
    }
  }
  // The mode is set on the descriptor, so the umask has no say. The flush comes before the rename,
  // so that after a crash the installed name does not stand for data that never reached the disk.
  if (::fchmod(out.fd, 0700) != 0 || ::fsync(out.fd) != 0) {
    return removed(platform::errno_error("flush staging file", errno));
  }
  // Closed by hand because close can still report a write error, which the destructor would drop.
  int rc = ::close(out.fd);
  out.fd = -1;
  if (rc != 0) return removed(platform::errno_error("close staging file", errno));
  return staging;
}

}  // namespace

Result<std::string> install_desktop_binary(const std::string& source, const std::string& folder) {
  CADREM_TRY(platform::create_private_dirs(folder));
  std::string target = folder + "/" + std::string(kInstalledName);
  std::error_code ec;
  auto clean_source = std::filesystem::weakly_canonical(source, ec);
  auto clean_target = std::filesystem::weakly_canonical(target, ec);
  // Symbolic links are resolved first, so an installed copy started through a link is recognised
  // and not copied onto itself.
  if (!ec && clean_source == clean_target) return target;
  auto same = desktop_binaries_equal(source, target);
  if (same && *same) return target;
  // Not found normally means a first installation. If it is the source that is missing, stage_copy
  // fails on opening it and reports that.
  if (!same && !same.error().is(platform::kNotFound)) return std::unexpected(same.error());
  // A value here means that both files were read and differ, so an installed copy is being
  // replaced.
  CADREM_ASSIGN(std::string staging, stage_copy(source, folder, same.has_value()));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(staging.c_str());
    return fail(kInstallCloseRunningCopy, std::strerror(err));
  }
  // The file's own flush does not cover its new name; syncing the folder makes the rename last.
  CADREM_TRY(platform::sync_folder(folder));
  return target;
}

Status install_desktop_icons(std::span<const DesktopIcon> icons) {
  const std::string name = std::string(kIconName) + ".png";
  for (const auto& icon : icons) {
    std::string n = std::to_string(icon.size);
    std::string folder = data_home() + "/icons/hicolor/" + n + "x" + n + "/apps";
    auto old = read_whole(folder + "/" + name, nullptr);
    // An icon that cannot be read counts as not installed and is written anew. Size 48, for
    // example, lives in icons/hicolor/48x48/apps.
    if (old && std::string(old->begin(), old->end()) == icon.png) continue;
    CADREM_TRY(platform::create_private_dirs(folder));
    CADREM_ASSIGN(auto dir, platform::Directory::open(folder));
    CADREM_TRY(dir.replace_file(name, as_bytes(icon.png), ".cadrem-icon-", ".tmp", 0644));
  }
  return ok();
}

std::string desktop_exec_quote(std::string_view arg) {
  // Inside double quotes `"`, backquote, `$` and backslash take a backslash; then the whole value
  // takes the string escapes, so each backslash is doubled again.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass works on the result of the first: a dollar sign ends up behind two
  // backslashes, and a single backslash becomes four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> desktop_exec_path(std::string_view path) {
  // A "%" is a field code to every launcher; GLib refuses the entry whatever the quoting.
  if (path.find('%') != std::string_view::npos || !utf8_valid(path)) {
    // The path appears in the message only when it is valid UTF-8, so the error text stays valid
    // too.
    std::string why = utf8_valid(path) ? "the program's path " + std::string(path) + " holds \"%\""
                                       : std::string("the program's path is not UTF-8");
    return fail(kInstallPathUnsupported,
                why +
                    ", which a desktop entry cannot name: cadrem:// links will not start this "
                    "copy. Use a data folder whose path has no \"%\".");
  }
  // The generic xdg-open takes the first word as it stands, quotes and all: a quote only when
  // the path holds a character the entry rules reserve (or a control character).
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Read as unsigned, the bytes of non-ASCII letters are 0x80 and above; as signed values they
  // would fall below 0x20 and force quotes. So /opt/é/cadrem stays bare, while /opt/my apps/cadrem
  // is quoted.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || kReserved.find(static_cast<char>(c)) != std::string_view::npos) {
      return desktop_exec_quote(path);
    }
  }
  return std::string(path);
}

// The launcher puts the link in place of %u, which stands outside any quotes around the path.
// NoDisplay keeps the entry out of menus while it still handles links.
Result<std::string> desktop_entry(std::string_view installed) {
  CADREM_ASSIGN(std::string exec, desktop_exec_path(installed));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Cadrem\n"
         "Exec=" +
         exec +
         " --open %u\n"
         "Icon=" +
         std::string(kIconName) +
         "\n"
         "MimeType=x-scheme-handler/cadrem;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

Status register_desktop_handler(const std::string& installed) {
  CADREM_ASSIGN(std::string entry, desktop_entry(installed));
  std::string apps = data_home() + "/applications";
  CADREM_TRY(platform::create_private_dirs(apps));
  CADREM_ASSIGN(auto dir, platform::Directory::open(apps));
  // The entry is written before it is made the default, so the default does not point to a file
  // that is not there yet.
  CADREM_TRY(
      dir.replace_file(kDesktopEntryName, as_bytes(entry), ".cadrem-desktop-", ".tmp", 0644));

  auto rc = run({"xdg-mime", "default", std::string(kDesktopEntryName), std::string(kSchemeMime)});
  // Only a missing xdg-mime leads to editing the list by hand; one that runs and fails is
  // reported.
  if (!rc && rc.error().is(platform::kNotFound)) {
    return set_default_by_hand();
  }
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) return fail(platform::kFileIo, "xdg-mime exit " + std::to_string(*rc));
  return ok();
}

Status register_desktop_protocol(const std::string& base, std::span<const DesktopIcon> icons) {
  std::error_code ec;
  // The link names the running binary whatever the working directory or the name it was started
  // by.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(kInstallPathUnavailable, "running program: " + ec.message());
  // A path no entry can name is refused before anything is written.
  CADREM_TRY(desktop_exec_path(base + "/" + std::string(kInstalledName)));
  // From here on the entry names the copy in the base folder, so links keep working when the file
  // the user started is moved or deleted.
  CADREM_ASSIGN(std::string installed, install_desktop_binary(self.string(), base));
  CADREM_TRY(register_desktop_handler(installed));
  // After the handler: links work even when the icons cannot be written.
  return install_desktop_icons(icons);
}

Status open_browser(std::string_view url) {
  // The argument is handed over as a C string, which ends at the first NUL, so a shortened URL
  // would be opened.
  if (url.find('\0') != std::string_view::npos) return fail(kBrowserOpenFailed, "NUL in URL");
  // xdg-open would read a leading "-" as an option of its own.
  if (url.starts_with("-")) return fail(kBrowserOpenFailed, "not a URL");
  // Waits until xdg-open exits, so the caller is held up for that long.
  auto rc = run({"xdg-open", std::string(url)});
  if (!rc) return fail_wrap(kBrowserOpenFailed, rc.error());
  if (*rc != 0) return fail(kBrowserOpenFailed, "xdg-open exit " + std::to_string(*rc));
  return ok();
}

}  // namespace cadrem::desktopcontrol
