// The program as users start it: a temporary LOCALAPPDATA, XDG_DATA_HOME and XDG_CONFIG_HOME.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"

// Starts the real program with posix_spawn in a throwaway home folder and checks what it prints,
// writes, serves on loopback and shows on an X display. Tests build a Home, whose variables spawn
// turns into the child's environment, then judge the child by its exit code, its standard error
// and the page address it prints. The Home must outlive the child, because the child's error file
// lies inside it. A child that keeps running has to be signalled before wait_exit, which blocks
// until it ends.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using cadrem::platform::testing::read_text;

// Lists files and folders at every depth. A folder that is missing or cannot be opened gives an
// empty list instead of an exception, so an empty result does not prove that the folder exists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// Owns one temporary tree for the length of a test. The destructor deletes it, so a Home is passed
// by reference: a copy would delete the same tree when it went out of scope.
struct Home {
  std::string root;
  Home() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and root is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "cadrem-desktop-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    for (const char* d : {"local", "data", "config"}) fs::create_directories(root + "/" + d);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Follows the LOCALAPPDATA that env() sets. A test that overrides this variable through extra
  // has to build its own path instead.
  std::string base() const { return root + "/local/Cadrem/Desktop"; }
  // Applied last in env(), so these values win over the redirected folders and can also bring back
  // a variable that env() erases, as the display tests do with DISPLAY.
  std::map<std::string, std::string> extra;
  std::vector<std::string> env() const {
    // Keyed by name, so an override replaces the inherited value instead of adding a second entry
    // for the same variable.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Splits at the first "=" only: "A=b=c" becomes the name A with the value "b=c".
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["LOCALAPPDATA"] = root + "/local";
    vars["XDG_DATA_HOME"] = root + "/data";
    vars["XDG_CONFIG_HOME"] = root + "/config";
    vars["HOME"] = root;
    vars.erase("DISPLAY");
    vars.erase("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }
};

// A plain handle with no destructor: whoever spawns the child must reap pid and close out,
// normally through wait_exit.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string err_path;
};

Child spawn(const std::vector<std::string>& argv, const Home& home) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  Child c;
  c.err_path = home.root + "/stderr-" + std::to_string(::getpid()) + "-" + std::to_string(rand());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to the pipe, for read_line. Standard error goes to a file, which cannot
  // fill up and block the child and can be read while it runs as well as after it has ended.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // These pointers refer to the strings in argv, and those in env to the strings in env_s. Both
  // must stay alive and unchanged until posix_spawn returns, and both arrays must end in a null
  // pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_s = home.env();
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] has to be a usable path to the program.
  if (::posix_spawn(&c.pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data()) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, a read here could
  // never see end of file after the child had gone.
  c.out = fds[0];
  return c;
}

// Reads a line of standard output, waiting at most 30 s.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The first start copies the (sanitizer-sized) program: slow on a loaded machine.
    if (::poll(&p, 1, 120000) <= 0) break;
    // One byte at a time, so nothing after the newline is taken from the pipe. On end of file,
    // error or time-out the part read so far is returned, possibly empty, which is why callers
    // check how the line starts.
    if (::read(fd, &ch, 1) != 1) break;
    line += ch;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Blocks without a time limit and may be called once per child. A child killed by a signal gives
// -1, so a 0 after SIGTERM shows that the program caught the signal and exited by itself.
int wait_exit(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command through the shell and drops its exit status. A command that could not be
// started and one that printed nothing both give an empty string.
std::string read_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Ran {
  int status;
  std::string err;
};
// For command lines that end by themselves, since nothing here stops the child. Standard error is
// read after the exit, so the text is complete.
Ran run(std::vector<std::string> args, const Home& home) {
  args.insert(args.begin(), CADREM_DESKTOP_PATH);
  Child c = spawn(args, home);
  int st = wait_exit(c);
  return {st, read_text(c.err_path)};
}

std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      // Room for "%", two hex digits and the terminator. The cast to unsigned char keeps a byte of
      // 0x80 or above at two digits; a negative char would be widened to more.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// The cases share one Home, so the check at the end covers the writes of all the runs. The error
// files lie directly in root, outside the three folders examined there.
TEST(Program, RefusedCommandLinesShowTheFailureTextAndWriteNothing) {
  Home home;
  const std::string link = "cadrem://remote?origin=" + esc("https://cadrem.invalid");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"--open"}, "DESKTOP_ARGUMENTS_INVALID"},
      {{"--open", link, "x"}, "DESKTOP_ARGUMENTS_INVALID"},
      {{"--OPEN", link}, "DESKTOP_ARGUMENTS_INVALID"},
      {{"--open", link + "&p=" + std::string(2049, 'a')}, "DESKTOP_ARGUMENTS_INVALID"},
      {{"--open", "cadrem://remote?origin=" + esc("http://127.0.0.1:8765")},
       "DESKTOP_ORIGIN_INVALID"},
      {{"--open", "cadrem://ssh?client=desktop&origin=" + esc("https://cadrem.invalid") +
                      "&action=provide&input=x"},
       "DESKTOP_ACTION_INVALID"},
      {{"--open", "cadrem://tunnel?origin=" + esc("https://cadrem.invalid") +
                      "&action=join&endpoint=a&request=xyz"},
       "DESKTOP_REQUEST_INVALID"},
      // Four keys, one of them not "endpoint": refused before the start-up gate.
      {{"--open", "cadrem://tunnel?origin=" + esc("https://cadrem.invalid") +
                      "&action=join&request=" + std::string(32, 'a') + "&x=1"},
       "DESKTOP_LINK_INVALID"},
      {{"--open", "nonsense"}, "URL_INVALID"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args, home);
    EXPECT_EQ(r.status, 0);
    // The exit code is 0 for a refusal too, so only the text tells which failure was shown. The
    // match is on a part of the output, so details may follow the code.
    EXPECT_NE(r.err.find("Connection failed or stopped. Return to the page to retry.\n\n" + c.text),
              std::string::npos)
        << r.err;
  }
  for (const char* d : {"local", "data", "config"}) {
    EXPECT_TRUE(entries(home.root + "/" + d).empty()) << d;
  }
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends the text exactly as given, which lets a test send a malformed request, and reads until the
// server closes the connection. If the connection is refused, the status stays 0.
Reply request(uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Without a blank line the whole answer counts as the head and the body stays empty.
  size_t split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  // In "HTTP/1.1 403 Forbidden" the first nine characters are the version and a space, so the
  // three digits start at index 9.
  if (all.size() > 12) r.status = std::atoi(all.substr(9, 3).c_str());
  return r;
}

// The extra text is spliced in between two headers, so each line in it must end in "\r\n". The
// method is not escaped: "../State" gives the path "/rpc/../State".
std::string post(const std::string& method, const std::string& host, const std::string& extra,
                 const std::string& body = "[]") {
  return "POST /rpc/" + method + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The steps build on each other in one Home: the first start installs and registers, the calls
// need it running, the launchers need its registration after it has stopped, and the second start
// is compared with the copy the first one left.
TEST(Program, StartInstallsItselfRegistersTheSchemeAndServesCallsWithTheToken) {
  Home home;
  Child c = spawn({CADREM_DESKTOP_PATH}, home);
  std::string url = read_line(c.out);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << read_text(c.err_path);
  size_t hash = url.find("/#");
  ASSERT_NE(hash, std::string::npos);
  std::string host = url.substr(7, hash - 7);
  uint16_t port = static_cast<uint16_t>(std::atoi(host.substr(10).c_str()));
  std::string token = url.substr(hash + 2);
  EXPECT_EQ(token.size(), 64u);

  // The installed copy.
  std::string installed = home.base() + "/cadrem-desktop";
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole binaries.
  EXPECT_TRUE(read_text(installed) == read_text(CADREM_DESKTOP_PATH));
  for (const auto& e : entries(home.base())) {
    EXPECT_EQ(e.find(".cadrem-update-"), std::string::npos) << e;
  }
  std::string entry = read_text(home.root + "/data/applications/cadrem-desktop.desktop");
  // Unquoted: the generic xdg-open of a plain window manager runs the first word as written.
  EXPECT_NE(entry.find("\nExec=" + installed + " --open %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/cadrem;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  // The icon the entry names, drawn by the program in each size of the user's icon theme.
  EXPECT_NE(entry.find("\nIcon=cadrem-desktop\n"), std::string::npos) << entry;
  for (int n : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    std::string size = std::to_string(n);
    std::string png = read_text(home.root + "/data/icons/hicolor/" + size + "x" + size +
                                "/apps/cadrem-desktop.png");
    // A PNG starts with an 8-byte signature, then a 4-byte length and a 4-byte type, with the
    // width at 16 and the height at 20. So 24 bytes are the least that be32 needs below.
    ASSERT_GE(png.size(), 24u) << n;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << n;
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), uint32_t(n)) << "width";
    EXPECT_EQ(be32(20), uint32_t(n)) << "height";
  }

  // The transport refuses every call without the token, or from another host or origin.
  std::string auth = "X-Cadrem-Token: " + token + "\r\n";
  // As long as a real token, so its refusal rests on the content; the short token covers the
  // length.
  std::string wrong = "X-Cadrem-Token: " + std::string(64, '0') + "\r\n";
  struct Case {
    std::string what;
    std::string text;
  };
  std::vector<Case> refused = {
      {"no token", post("State", host, "")},
      {"wrong token", post("State", host, wrong)},
      {"short token", post("State", host, "X-Cadrem-Token: " + token.substr(1) + "\r\n")},
      {"foreign host", post("State", "localhost:" + std::to_string(port), auth)},
      {"foreign origin", post("State", host, auth + "Origin: https://evil.example\r\n")},
      {"null origin", post("State", host, auth + "Origin: null\r\n")},
      {"get", "GET /rpc/State HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n"},
      {"path", post("../State", host, auth)},
  };
  for (const auto& r : refused) {
    Reply rep = request(port, r.text);
    EXPECT_EQ(rep.status, 403) << r.what;
    EXPECT_NE(rep.head.find("Cache-Control: no-store"), std::string::npos) << r.what;
    EXPECT_EQ(rep.head.find("Access-Control"), std::string::npos) << r.what;
  }
  // The accepted counterpart of the refused calls: right token, right host and the page's own
  // origin. Later calls send no Origin header and still get past the 403 check.
  Reply state = request(port, post("State", host, auth + "Origin: http://" + host + "\r\n"));
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find("\"preferences\":{\"theme\":\"system\""), std::string::npos)
      << state.body;
  EXPECT_NE(state.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(state.head.find("Access-Control"), std::string::npos);
  // The page is served to our own host name without the token; nothing else is.
  auto get = [&](const std::string& path, const std::string& h) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
  };
  Reply index = get("/", host);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Cadrem</title>"), std::string::npos) << index.body;
  for (const char* path : {"/nope", "/video"}) {
    Reply missing = get(path, host);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found") << path;
  }
  // The video route is the service's, and only for the page that holds the token.
  EXPECT_EQ(get("/video/x", host).status, 403);
  // The Host text decides, not the address reached: "localhost" leads to the same listener and is
  // still refused.
  EXPECT_EQ(get("/", "localhost:" + std::to_string(port)).status, 403);
  Reply gated = request(port, post("Launch", host, auth, "[\"ssh\"]"));
  EXPECT_EQ(gated.status, 400);
  EXPECT_EQ(gated.body, "STARTUP_ACCESS_REQUIRED");
  Reply large =
      request(port, post("SavePreferences", host, auth, "[\"" + std::string(20000, ' ') + "\"]"));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, "DESKTOP_REQUEST_TOO_LARGE");
  // The body is 70,004 bytes long. Only the absence of success is required here, not a particular
  // status or code.
  Reply big = request(port, post("State", host, auth, "[\"" + std::string(70000, 'a') + "\"]"));
  EXPECT_NE(big.status, 200);

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);

  // The scheme's default handler, as the desktop sees it.
  std::string query = home.root + "/query";
  // std::system uses the test's own environment, not home.env(), so the folders are set on the
  // command line. The paths are unquoted and must hold no spaces or shell characters.
  std::string cmd = "env HOME=" + home.root + " XDG_DATA_HOME=" + home.root +
                    "/data XDG_CONFIG_HOME=" + home.root +
                    "/config xdg-mime query default x-scheme-handler/cadrem > " + query;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_text(query), "cadrem-desktop.desktop\n");

  // A link opened by GLib's launcher or by the generic xdg-open (no desktop environment) starts
  // the installed copy, which refuses this link's origin where the user sees it.
  for (const std::string launcher : {"gio open", "xdg-open"}) {
    std::string shown = home.root + "/launched";
    // The display named here cannot be opened, so the failure text goes to standard error.
    // BROWSER=false keeps xdg-open from falling back to a real browser, and "2>" empties the file,
    // so the second launcher cannot pass on the first one's text.
    std::string launch =
        "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u DBUS_SESSION_BUS_ADDRESS "
        "-u WAYLAND_DISPLAY HOME=" +
        home.root + " XDG_DATA_HOME=" + home.root + "/data XDG_CONFIG_HOME=" + home.root +
        "/config LOCALAPPDATA=" + home.root + "/local DISPLAY=:cadrem-none BROWSER=false " +
        launcher + " 'cadrem://remote?origin=https%3A%2F%2Fx.example' >/dev/null 2>" + shown;
    EXPECT_EQ(std::system(launch.c_str()), 0) << launcher;
    std::string text;
    // The launcher may return before the program has written anything, so the file is polled for
    // up to 600 times 0.1 s, one minute.
    for (int i = 0; i < 600 && text.find("DESKTOP_ORIGIN_INVALID") == std::string::npos; ++i) {
      ::usleep(100000);
      text = read_text(shown);
    }
    EXPECT_NE(text.find("Connection failed or stopped. Return to the page to retry.\n\n"
                        "DESKTOP_ORIGIN_INVALID"),
              std::string::npos)
        << launcher << ": " << text;
  }

  // A second start writes no new copy.
  struct stat before {};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  Child again = spawn({CADREM_DESKTOP_PATH}, home);
  EXPECT_TRUE(read_line(again.out).starts_with("http://127.0.0.1:"));
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again), 0);
  struct stat after {};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  // A copy renamed into place would have another inode, and one rewritten in place another
  // modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(Program, AFailedRegistrationIsShownAndStartUpGoesOn) {
  struct Case {
    std::string what;
    std::string shown;  // after the fixed text and a blank line
  };
  for (const auto& k : std::vector<Case>{
           {"applications folder under a file", "PLATFORM_FILE_"},
           {"data folder with %", "DESKTOP_INSTALL_PATH_UNSUPPORTED: the program's path "}}) {
    Home home;
    // The expected text also selects the set-up. A regular file as the data folder makes it
    // impossible to create anything below it.
    if (k.shown == "PLATFORM_FILE_") {
      std::ofstream(home.root + "/not-a-folder") << "x";
      home.extra["XDG_DATA_HOME"] = home.root + "/not-a-folder";
    } else {
      // No launcher can run a program whose path holds "%": refused before anything is written.
      fs::create_directories(home.root + "/50%");
      home.extra["LOCALAPPDATA"] = home.root + "/50%";
    }
    Child c = spawn({CADREM_DESKTOP_PATH}, home);
    std::string url = read_line(c.out);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << k.what << ": " << url;
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 0) << k.what;
    std::string err = read_text(c.err_path);
    EXPECT_NE(err.find("Browser launch could not be configured automatically. Close other Cadrem "
                       "copies and restart the app.\n\n" +
                       k.shown),
              std::string::npos)
        << k.what << ": " << err;
    if (k.shown != "PLATFORM_FILE_") {
      EXPECT_FALSE(fs::exists(home.root + "/50%/Cadrem/Desktop/cadrem-desktop"));
      // The data folder is usable in this case, so finding it empty shows that neither the desktop
      // entry nor an icon was written.
      EXPECT_TRUE(entries(home.root + "/data").empty());
    }
  }
}

// The installed copy belongs to another account in a folder anyone may add to (as /tmp): the
// staged copy cannot take its name, the box says why, start-up goes on and nothing is left.
TEST(Program, AnInstalledCopyThatCannotBeReplacedIsNamedInTheRegistrationBox) {
  // Changing owners and switching accounts with setpriv both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  Home home;
  // The Home was made by root and is closed to others, so the account the program runs under must
  // own it. The walk leaves out the top folder itself, which gets its own call.
  for (const auto& e : fs::recursive_directory_iterator(home.root)) {
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(home.root.c_str(), 65534, 65534), 0);
  // Made after the walk, so the innermost folder and the copy in it stay root's. With the sticky
  // bit of 01777 the other account may add files there but not rename over root's file, which
  // gives "Operation not permitted".
  fs::create_directories(home.base());
  ASSERT_EQ(::chown((home.root + "/local/Cadrem").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.base().c_str(), 01777), 0);
  std::ofstream(home.base() + "/cadrem-desktop") << "an older build";
  ASSERT_EQ(::chmod((home.base() + "/cadrem-desktop").c_str(), 0755), 0);
  // setpriv replaces itself with the program, so c.pid is the program's own process and the
  // SIGTERM below reaches it.
  Child c = spawn(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CADREM_DESKTOP_PATH},
      home);
  std::string url = read_line(c.out);
  std::string err = read_text(c.err_path);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url << err;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);
  // Read again, because the first reading was made while the program was still running.
  err = read_text(c.err_path);
  EXPECT_NE(err.find("Browser launch could not be configured automatically. Close other Cadrem "
                     "copies and restart the app.\n\nDESKTOP_INSTALL_CLOSE_RUNNING_COPY: "
                     "Operation not permitted"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_text(home.base() + "/cadrem-desktop"), "an older build");
  for (const auto& e : entries(home.base())) {
    EXPECT_EQ(e.find(".cadrem-update-"), std::string::npos) << e;
  }
}

// With a display a refused link is the shell's message box, not a line on standard error; the
// program ends once the user closes it.
TEST(Program, ARefusedLinkIsShownInAMessageBoxWithADisplay) {
  auto x = cadrem::platform::testing::Xvfb::start(900, 600);
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_TRUE((*x)->start_window_manager());
  const std::string display = (*x)->name();
  auto tool = [&](const std::string& args) {
    return read_command("DISPLAY=" + display + " " + CADREM_X11_TOOL + " " + args + " 2>&1");
  };
  Home home;
  home.extra["DISPLAY"] = display;
  // Keeps GLib settings in the process's memory, away from the settings of whoever runs the test.
  home.extra["GSETTINGS_BACKEND"] = "memory";
  Child c = spawn({CADREM_DESKTOP_PATH, "--open", "cadrem://remote?origin=https%3A%2F%2Fx.example"},
                  home);
  std::string box;
  for (int i = 0; i < 300 && box.empty(); ++i) {
    ::usleep(100 * 1000);
    box = tool("find Cadrem");
  }
  ASSERT_FALSE(box.empty()) << read_text(c.err_path);
  ::usleep(500 * 1000);  // drawn
  fs::create_directories(CADREM_TEST_ARTIFACTS);
  const std::string shot = std::string(CADREM_TEST_ARTIFACTS) + "/desktop-refused-link-box.png";
  // The tool's errors are merged into its output, so an empty answer means that it reported none.
  EXPECT_EQ(tool("grab " + shot), "");
  EXPECT_GT(fs::file_size(shot), 1000u);
  // The text is in the box only; the program waits for the user.
  EXPECT_EQ(read_text(c.err_path).find("DESKTOP_ORIGIN_INVALID"), std::string::npos)
      << read_text(c.err_path);
  // If the program had ended, the closed pipe would make poll return 1 at once; 0 means neither
  // output nor a hang-up.
  pollfd p{c.out, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the program ended before its box was closed";
  // Return presses the box's OK button.
  tool("type '\n'");
  int status = 0;
  pid_t done = 0;
  // Polls for up to 10 s instead of calling wait_exit, so a box that stays open fails the test
  // instead of hanging it. In that case done stays 0 and the child is killed and reaped below.
  for (int i = 0; i < 100 && done == 0; ++i) {
    ::usleep(100 * 1000);
    done = ::waitpid(c.pid, &status, WNOHANG);
  }
  if (done == 0) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  }
  ::close(c.out);
  EXPECT_EQ(done, c.pid) << "the box did not close on Return";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tool("find Cadrem"), "");
}

// With a display the program opens its window and serves no page on loopback; asked for browser
// mode it does the opposite. Either ends cleanly on SIGTERM.
TEST(Program, OpensTheWindowWhenADisplayOpensUnlessBrowserModeIsAsked) {
  auto x = cadrem::platform::testing::Xvfb::start(1600, 1000);
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_TRUE((*x)->start_window_manager());
  const std::string display = (*x)->name();
  // Empty when no window has that name, since the complaint of xwininfo is discarded.
  auto window_info = [&] {
    return read_command("DISPLAY=" + display + " xwininfo -name Cadrem 2>/dev/null");
  };

  Home home;
  home.extra["DISPLAY"] = display;
  home.extra["GSETTINGS_BACKEND"] = "memory";
  Child c = spawn({CADREM_DESKTOP_PATH}, home);
  std::string info;
  for (int i = 0; i < 300 && info.find("Width: 1280") == std::string::npos; ++i) {
    ::usleep(100 * 1000);
    info = window_info();
  }
  EXPECT_NE(info.find("Height: 860"), std::string::npos) << info << read_text(c.err_path);
  struct stat st {};
  EXPECT_EQ(::stat((home.base() + "/webview").c_str(), &st), 0);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);
  EXPECT_EQ(window_info().find("Cadrem"), std::string::npos);

  home.extra["CADREM_DESKTOP_BROWSER"] = "1";
  Child b = spawn({CADREM_DESKTOP_PATH}, home);
  EXPECT_TRUE(read_line(b.out).starts_with("http://127.0.0.1:"));
  // Checked once the address has been printed, with DISPLAY still set, so the missing window is
  // due to the browser setting and not to a missing display.
  EXPECT_EQ(window_info().find("Cadrem"), std::string::npos);
  ::kill(b.pid, SIGTERM);
  EXPECT_EQ(wait_exit(b), 0);
}

}  // namespace
