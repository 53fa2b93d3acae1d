// Test helper: a temporary folder that LOCALAPPDATA points at for the life of the fixture.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace cadrem::platform::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cadrem-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    const char* old = std::getenv("LOCALAPPDATA");
    if (old) old_ = old;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  ~TempHome() {
    if (old_)
      ::setenv("LOCALAPPDATA", old_->c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Points LOCALAPPDATA somewhere else: another user's data as far as the code can tell.
  void switch_to(const std::string& rel) {
    std::filesystem::create_directories(path(rel));
    ::setenv("LOCALAPPDATA", path(rel).c_str(), 1);
  }

 private:
  std::string root_;
  std::optional<std::string> old_;
};

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// With its folders, owner-only.
inline void write_private(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_text(path, text, 0600);
}

// In bulk: a character at a time, unoptimised, took a minute over an installed binary.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The uid of "nobody" when this process may hand files to it (it runs as root), else nullopt.
inline std::optional<uid_t> foreign_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (passwd* pw = ::getpwnam("nobody")) return pw->pw_uid;
  return 65534;
}

}  // namespace cadrem::platform::testing
