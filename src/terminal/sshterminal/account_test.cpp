// Terminals under another account, with two ordinary users that the CTest fixture made with
// passwords: the tests run as the first, the helper (this binary) as the second, through su.
#include "terminal/sshterminal/account.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "core/testing.h"
#include "terminal/sshterminal/account_wire.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "terminal/sshterminal/user_db.h"

namespace cadrem::sshterminal {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::run_shell;
using testing::test_users;

// The id is the uid in decimal and stays empty when the user database has no entry of that name.
struct Other {
  std::string name, password, id;
};

// The second test user, seen from the first.
std::optional<Other> other_user() {
  // The tests type this user's password into su, so an entry without one counts as no second user
  // at all.
  auto users = test_users();
  if (users.size() < 2 || users[1].password.empty()) return std::nullopt;
  Other o{users[1].name, users[1].password, ""};
  for (const UserEntry& u : all_users()) {
    if (u.name == o.name) o.id = std::to_string(u.uid);
  }
  return o;
}

// This has to be a macro because GTEST_SKIP returns from the function it stands in, which must be
// the test itself. The optional stays a named local of the test so that the reference bound to its
// content remains valid until the end.
#define NEED_OTHER_USER(var)                                                    \
  CADREM_AS_ORDINARY_USER();                                                    \
  auto var##_found = other_user();                                              \
  if (!var##_found) GTEST_SKIP() << "needs the two users of the CTest fixture"; \
  const Other& var = *var##_found

// Polls pgrep, whose non-zero status is taken to mean that no process of the user is left. Closing
// a back-end does not end its processes at the same instant, hence the retries every 100 ms.
// Anything else running as that user also counts, so the fixture's second user must be otherwise
// idle.
bool none_left(const std::string& user, std::chrono::seconds within = 10s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (run_shell("pgrep -u " + user).status != 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What a /proc file holds, or as much as was read before its process ended (a stream would throw
// then), or nothing where it may not be read.
std::string proc_text(const std::filesystem::path& path) {
  std::string text;
  // Entries of /proc that are not processes have no such file, and the open then fails and gives
  // an empty text.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Reads until read() yields no value and does not look at why it ended; the exit code and error
// come from wait() afterwards.
std::string drain(Process& p) {
  std::string out;
  uint8_t buf[4096];
  for (auto n = p.read(buf); n; n = p.read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

TEST(AccountFrames, KeysAndBounds) {
  AccountFrame start;
  start.kind = "start";
  start.command = "ls";
  start.size = {80, 24};
  // The kind, size and details are written even when empty or zero, while the other members appear
  // just when they hold something. The comparison is on the exact text, so it also fixes the key
  // order.
  EXPECT_EQ(
      encode_account_frame(start).chars(),
      R"({"kind":"start","command":"ls","size":{"Columns":80,"Rows":24},"details":{"account":"","shell":"","directory":""}})");
  AccountFrame ended;
  ended.kind = "ended";
  EXPECT_EQ(
      encode_account_frame(ended).chars(),
      R"({"kind":"ended","size":{"Columns":0,"Rows":0},"details":{"account":"","shell":"","directory":""}})");
  // "aGk=" is base64 for "hi". The unknown keys "later" and "Depth" must be skipped, whatever they
  // hold, and the missing ones must keep their defaults.
  auto back = decode_account_frame(as_bytes(
      R"({"kind":"data","data":"aGk=","code":5,"later":[1,{"x":2}],"size":{"Columns":3,"Depth":1}})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data.chars(), "hi");
  EXPECT_EQ(back->code, 5u);
  EXPECT_EQ(back->size.columns, 3u);

  // One end is wrapped in AccountWire and the other is written raw, so the test can send length
  // headers that AccountWire::send would refuse to produce.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AccountWire reader{UniqueFd(sv[0]), real_steady_clock()};
  UniqueFd writer(sv[1]);
  // A zero length is refused from the header alone. No body follows, so the next four bytes
  // written are again read as a header.
  const uint8_t zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(::write(writer.get(), zero, 4), 4);
  EXPECT_EQ(code_of(reader.recv()), kErrArguments);
  const uint8_t huge[4] = {0, 1, 0x86, 0xa1};  // 100,001
  ASSERT_EQ(::write(writer.get(), huge, 4), 4);
  EXPECT_EQ(code_of(reader.recv()), kErrArguments);
  AccountFrame big;
  big.kind = "data";
  // Base64 turns 80,000 bytes into 106,668 characters, more than the 100,001 refused above. The
  // size check therefore has to be on the encoded frame and not on the raw data.
  big.data = SecretBytes(Bytes(80000, 'x'));
  EXPECT_EQ(code_of(reader.send(big)), kErrArguments);
}

TEST(Accounts, LocalAccountsAndRefusals) {
  NEED_OTHER_USER(other);
  auto accounts = local_accounts();
  ASSERT_FALSE(accounts.empty());
  EXPECT_TRUE(accounts[0].current);
  EXPECT_EQ(accounts[0].id, std::to_string(::geteuid()));
  EXPECT_EQ(accounts[0].name, test_users()[0].name);
  EXPECT_EQ(local_account_json(accounts[0]), R"({"id":")" + accounts[0].id + R"(","name":")" +
                                                 accounts[0].name + R"(","current":true})");
  std::set<std::string> ids;
  bool found = false;
  for (const LocalAccount& a : accounts) {
    EXPECT_TRUE(ids.insert(a.id).second) << a.id;
    EXPECT_EQ(a.name.find('\\'), std::string::npos);
    // Entries are told apart by address: the first is the current user and the rest must not claim
    // to be.
    if (&a != &accounts[0]) {
      EXPECT_FALSE(a.current);
    }
    found = found || (a.name == other.name && a.id == other.id);
    auto entry = user_by_uid(static_cast<uint32_t>(std::stoul(a.id)));
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->shell.ends_with("nologin") || entry->shell.ends_with("false")) << a.name;
  }
  EXPECT_TRUE(found) << other.name;

  // Each case breaks one rule: 513 bytes is one over kMaxAccountPassword, 185 digits is one over
  // kMaxAccountId, and uids 0 and 99999 are not offered as accounts. Line ends and NUL are refused
  // because the password is typed into a terminal, where a line end would finish the entry early.
  const std::string pass = other.password;
  struct Case {
    std::string id;
    std::string password;
  } cases[] = {
      {other.id, std::string(513, 'p')},
      {other.id, ""},
      {other.id, pass + "\n"},
      {other.id, pass + "\r"},
      {other.id, pass + '\0'},
      {"0", pass},
      {"99999", pass},
      {std::string(185, '1'), pass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(verify_account(Context(), real_steady_clock(), c.id, as_bytes(c.password),
                                     "bash", "")),
              kErrArguments)
        << c.id << " / " << c.password.size();
  }
  // A non-zero status means that this process has no su child, so the refusals left none running.
  EXPECT_NE(run_shell("pgrep -P " + std::to_string(::getpid()) + " -x su").status, 0);
}

TEST(Accounts, RootNeverVerifies) {
  // The reverse of the other tests' condition: this one needs root. The account and password need
  // not exist, as the expected error is about the caller and not about the log-on.
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
  auto r = verify_account(Context(), real_steady_clock(), "1000", as_bytes("x"), "bash", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TERMINAL_ELEVATED_ENDPOINT_DENIED: run Cadrem as an ordinary user");
}

TEST(Accounts, WrongPasswordLeavesNothing) {
  NEED_OTHER_USER(other);
  // The prefix makes the password differ from the real one whatever that is, so su itself must
  // turn it down, which gives a log-on error and not an argument error.
  EXPECT_EQ(code_of(verify_account(Context(), real_steady_clock(), other.id,
                                   as_bytes("wrong-" + other.password), "bash", "")),
            kErrAccountLogin);
  EXPECT_TRUE(none_left(other.name));
}

// Follows one account through its life: verified, looked up, consumed from the registry, used for
// a command, and closed. The later steps depend on the state the earlier ones leave.
TEST(Accounts, TerminalAsTheOtherAccount) {
  NEED_OTHER_USER(other);
  auto verified = verify_account(Context(), real_steady_clock(), other.id, as_bytes(other.password),
                                 "bash", "");
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->id.size(), 48u);
  EXPECT_TRUE(hex_decode(verified->id, /*lower_only=*/true));
  EXPECT_EQ(verified->details.account, other.name);
  // No directory was asked for, so the details must report the account's home.
  EXPECT_EQ(verified->details.directory, "/home/" + other.name);

  // The password is nowhere to be read while the helper runs.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    for (const char* file : {"cmdline", "environ"}) {
      const std::string text = proc_text(entry.path() / file);
      EXPECT_EQ(text.find(other.password), std::string::npos) << entry.path() << "/" << file;
    }
  }

  // A lookup with the wrong shell fails but must leave the entry in place, since the next line
  // still finds it.
  EXPECT_EQ(code_of(verified_account(verified->id, "sh", "", false)), kErrAccountVerify);
  auto backend = verified_account(verified->id, "bash", "", /*consume=*/true);
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->description(), "Linux user: " + other.name);
  // The entry left the registry with the consuming call, so the same identifier cannot be used
  // twice.
  EXPECT_EQ(code_of(verified_account(verified->id, "bash", "", true)), kErrAccountVerify);
  // The command shows the user, the directory and an exit code unlikely to arise by accident. Its
  // output passes through a terminal, which turns each line feed into "\r\n", as the search below
  // expects.
  auto p = (*backend)->start(Context(), {80, 24}, "id -un; pwd; exit 5");
  ASSERT_TRUE(p) << p.error().text();
  const std::string out = drain(**p);
  EXPECT_NE(out.find(other.name + "\r\n/home/" + other.name), std::string::npos) << out;
  EXPECT_EQ(out.find(other.password), std::string::npos);
  Process::Exit exit = (*p)->wait();
  EXPECT_EQ(exit.code, 5u);
  EXPECT_FALSE(exit.error) << exit.error->text();
  // After consumption the test owns the back-end, so it must drop both handles before it can
  // expect the other user's processes to end.
  p->reset();
  backend->reset();
  EXPECT_TRUE(none_left(other.name));
}

TEST(Accounts, RegistryLimitExpiryAndResolution) {
  NEED_OTHER_USER(other);
  // The manual clock drives just the registry's expiry. Verification keeps the real clock, because
  // su and the helper run in real time.
  ManualClock clock;
  set_account_registry_clock(&clock);
  // A failed ASSERT returns from the test early, so a destructor puts the clock back. It is
  // declared after the clock and so runs before the clock is destroyed, and the registry is not
  // left with a dangling pointer.
  struct Reset {
    ~Reset() { set_account_registry_clock(nullptr); }
  } reset;
  std::vector<std::string> ids;
  // Five is kMaxVerifiedAccounts, so these fill the registry and the sixth attempt below must hit
  // the limit.
  for (int i = 0; i < 5; ++i) {
    auto v = verify_account(Context(), real_steady_clock(), other.id, as_bytes(other.password),
                            "bash", "/tmp");
    ASSERT_TRUE(v) << i << ": " << v.error().text();
    ids.push_back(v->id);
  }
  EXPECT_EQ(code_of(verify_account(Context(), real_steady_clock(), other.id,
                                   as_bytes(other.password), "bash", "/tmp")),
            kErrAccountLimit);

  const std::string me = std::to_string(::geteuid());
  // The rows share the registry and must run in this order. ids[0] is found, then consumed, then
  // no longer known. ids[1] is asked for with the wrong account while consuming, which closes it,
  // so the correct request in the last row fails too.
  struct Case {
    std::string shell, directory, credential, account;
    bool consume;
    std::string want;
  } cases[] = {
      {"bash", "", "", "", false, "ok"},
      {"sh", "/tmp", "", me, false, "ok"},
      {"bash", "", "", other.id, false, std::string(kErrAccountVerify)},
      {"bash", "/tmp", std::string(48, 'a'), "", false, std::string(kErrAccountVerify)},
      {"sh", "/tmp", ids[0], "", false, std::string(kErrAccountVerify)},
      {"bash", "/tmp", ids[0], "", false, "ok"},
      {"bash", "/tmp", ids[0], other.id, true, "ok"},
      {"bash", "/tmp", ids[0], other.id, true, std::string(kErrAccountVerify)},
      {"bash", "/tmp", ids[1], me, true, std::string(kErrAccountVerify)},  // closed on the way
      {"bash", "/tmp", ids[1], "", false, std::string(kErrAccountVerify)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(resolve_backend(c.shell, c.directory, c.credential, c.account, c.consume)),
              c.want)
        << c.shell << " " << c.credential.substr(0, 6) << " " << c.account;
  }
  revoke_account(ids[2]);
  revoke_account("not-registered");
  EXPECT_EQ(code_of(verified_account(ids[2], "bash", "/tmp", false)), kErrAccountVerify);

  // Moves to 421 seconds, one past the 420 of kAccountExpiry. By now ids[0] was consumed, ids[1]
  // closed and ids[2] revoked, so just the last two are left to expire.
  clock.advance(kAccountExpiry + 1s);
  for (int i = 3; i < 5; ++i) {
    bool gone = false;
    // Removal need not be visible the moment the clock moves, so this retries for about five
    // seconds. The lookup does not consume, since otherwise it would empty the registry itself and
    // prove nothing about expiry.
    for (int t = 0; t < 100 && !gone; ++t) {
      gone = !verified_account(ids[i], "bash", "/tmp", false);
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << i;
  }
  EXPECT_TRUE(none_left(other.name));
}

TEST(AccountHelper, MalformedArgumentsEndAtOnce) {
  CADREM_AS_ORDINARY_USER();
  char exe[4096];
  // readlink writes no terminating NUL, so one byte is held back for it and set by hand.
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = '\0';
  const std::string good = "/tmp/x/cadrem-account-" + std::string(48, 'a');
  // In turn: no path, no parent process id, an id that is not a number, a path of the wrong form,
  // and one argument too many.
  for (const std::string& args :
       {std::string("--terminal-account-helper"), "--terminal-account-helper " + good,
        "--terminal-account-helper " + good + " 12x",
        std::string("--terminal-account-helper /tmp/other 1"),
        "--terminal-account-helper " + good + " 1 2"}) {
    auto begun = std::chrono::steady_clock::now();
    auto r = run_shell(std::string(exe) + " " + args);
    // Status 0 without a "RUN" line shows that main returned before the test runner started, so
    // malformed helper arguments are still claimed as the helper's.
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    EXPECT_EQ(r.output.find("RUN"), std::string::npos) << args;  // no test ran
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << args;
  }
}

TEST(AccountHelper, ServesOnlyItsParentsSocket) {
  CADREM_AS_ORDINARY_USER();
  char dir[] = "/tmp/cadrem-helper-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cadrem-account-" + std::string(48, 'b');
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has 94 characters, 95 with its NUL, which fits the 108 bytes Linux gives sun_path. A
  // longer folder name has to stay within that.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[len] = '\0';
  // This process serves the socket, but the helper is told another parent.
  auto helper = std::async(std::launch::async, [&] {
    return run_shell(std::string(exe) + " --terminal-account-helper " + path + " 1");
  });
  UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn.valid());
  char c;
  // A read of 0 is end of file: the helper connected, found that the peer is not the parent it was
  // told of, and closed without sending a frame.
  EXPECT_EQ(::read(conn.get(), &c, 1), 0);  // it left without a word
  EXPECT_EQ(helper.get().status, 0);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(Accounts, AnotherProcessOnTheSocketIsDropped) {
  NEED_OTHER_USER(other);
  // Notes what is in /tmp beforehand, so that the search below tries just folders made during this
  // attempt.
  auto before = std::filesystem::directory_iterator("/tmp");
  std::set<std::string> old;
  for (const auto& e : before) old.insert(e.path().string());
  auto verified = std::async(std::launch::async, [&] {
    return verify_account(Context(), real_steady_clock(), other.id, as_bytes(other.password),
                          "bash", "");
  });
  UniqueFd intruder;
  // Races the real helper to the socket by looking every 10 ms, up to 400 times.
  for (int i = 0; i < 400 && !intruder.valid(); ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      const std::string folder = e.path().string();
      if (old.count(folder) || folder.find("/tmp/cadrem-account-") != 0) continue;
      std::error_code ec;
      // With the error code, a folder that is already gone or cannot be opened gives an empty loop
      // instead of an exception.
      for (const auto& s : std::filesystem::directory_iterator(folder, ec)) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = s.path().string();
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          intruder = std::move(fd);
        }
      }
    }
    if (!intruder.valid()) std::this_thread::sleep_for(10ms);
  }
  auto v = verified.get();
  ASSERT_TRUE(v) << v.error().text();
  // The race may be lost, and then only the successful log-on is checked. If it was won, the
  // connection must be dropped without data, seen as end of file (0) or as an error such as a
  // reset (-1).
  if (intruder.valid()) {
    char c;
    EXPECT_LE(::read(intruder.get(), &c, 1), 0);
  }
  revoke_account(v->id);
  EXPECT_TRUE(none_left(other.name));
}

}  // namespace
}  // namespace cadrem::sshterminal

// verify_account starts this same binary as its helper, so the helper's arguments must be looked
// at before the test runner. Otherwise the copy would run the tests again instead of serving its
// parent.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (cadrem::sshterminal::handle_account_helper(args, cadrem::real_steady_clock())) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
