// The Linux layer for terminals under another account. Logging on is su's job: it runs under a
// pseudo terminal of ours, we type the account's password into its prompt once, and su starts
// our executable as that account in helper mode (exec'd by the login shell, so the helper is
// su's child). The helper connects to a Unix socket in a fresh folder that only the two users
// can reach; each end checks the other with SO_PEERCRED, since the socket's name shows in
// /proc/*/cmdline.
#include "terminal/sshterminal/account.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/task_group.h"
#include "terminal/sshterminal/account_wire.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/io.h"
#include "terminal/sshterminal/pty.h"
#include "terminal/sshterminal/user_db.h"

namespace cadrem::sshterminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSocketPrefix = "cadrem-account-";
constexpr size_t kIdHexDigits = 48;
// Counted separately for the password prompt and for the helper's connection, so a logon may take
// up to twice this. The helper uses the same limit for its attempts to connect.
constexpr auto kLogonTimeout = 15s;
constexpr auto kFrameTimeout = 10s;
// How long the helper waits in total for its "configure" and "start" frames. A verified account
// sits idle in the registry between the two, so this must not be shorter than the expiry there.
constexpr auto kHelperWait = 420s;
constexpr auto kCloseWait = 2s;

bool hex_id(std::string_view s) {
  return s.size() == kIdHexDigits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts plain decimal digits only: an empty string, a sign, trailing text as in "12x" and values
// above 4294967295 all give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Falls back to 1000 and 60000 when the file or a key is missing or its value is not a number. If
// a key appears twice, the last readable value counts.
std::pair<uint32_t, uint32_t> uid_range() {
  uint32_t lo = 1000, hi = 60000;
  std::ifstream in("/etc/login.defs");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string key, value;
    if (!(row >> key >> value) || key.empty() || key[0] == '#') continue;
    if (key == "UID_MIN") lo = parse_u32(value).value_or(lo);
    if (key == "UID_MAX") hi = parse_u32(value).value_or(hi);
  }
  return {lo, hi};
}

// The shell must be listed in /etc/shells, so an unreadable file means that no account qualifies.
// The nologin and false shells are refused even when they are listed.
bool login_shell(const std::string& shell) {
  if (shell.ends_with("/nologin") || shell.ends_with("/false")) return false;
  std::ifstream in("/etc/shells");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#' && line == shell) return true;
  }
  return false;
}

// The parent of a process, from /proc/<pid>/stat (its name may hold spaces and parentheses).
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the end because the name itself may contain a parenthesis: in "42 (a) b) S 7"
  // the last one leaves "S 7", so the parent is 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// The kernel records these credentials when the connection is made, so the other end cannot choose
// what they say.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return std::nullopt;
  return cred;
}

// Gives `uid` the permissions `perms` (ACL_READ, ACL_WRITE, ACL_EXECUTE) on `path` beside its
// owner-only mode.
bool grant(const std::string& path, mode_t mode, uid_t uid,
           std::initializer_list<acl_perm_t> perms) {
  // Starts from the three entries that the mode stands for and adds a named user. Creating an
  // entry may move the list, hence the pointer to acl.
  acl_t acl = ::acl_from_mode(mode);
  if (acl == nullptr) return false;
  acl_entry_t entry;
  acl_permset_t set;
  bool ok = ::acl_create_entry(&acl, &entry) == 0 && ::acl_set_tag_type(entry, ACL_USER) == 0 &&
            ::acl_set_qualifier(entry, &uid) == 0 && ::acl_get_permset(entry, &set) == 0 &&
            ::acl_clear_perms(set) == 0;
  for (acl_perm_t p : perms) ok = ok && ::acl_add_perm(set, p) == 0;
  // A list with a named user is valid only with a mask entry, so the mask has to be calculated
  // before the list is set.
  ok = ok && ::acl_calc_mask(&acl) == 0 && ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  ::acl_free(acl);
  return ok;
}

// Makes one shell word out of any text. A quote closes the string, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// su on a terminal of ours. Between fork and exec only async-signal-safe calls.
struct SuProcess {
  pid_t pid = -1;
  UniqueFd master;
  // Becomes readable when su exits, so its end can be polled for together with sockets and the
  // terminal.
  UniqueFd pidfd;
};

Result<SuProcess> start_su(const std::string& user, const std::string& command) {
  const char* su = ::access("/bin/su", X_OK) == 0 ? "/bin/su" : "/usr/bin/su";
  CADREM_ASSIGN(PtyPair pty, open_pty(Size{80, 24}));
  // Arguments and environment are built before the fork, since the child may not allocate memory.
  // LC_ALL=C keeps the prompt in English, because answer_prompt() looks for "Password:".
  std::string a0 = "su", a1 = "-l", a2 = user, a3 = "-c", a4 = command;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  std::string e0 = "LC_ALL=C", e1 = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", e2 = "TERM=dumb";
  char* envp[] = {e0.data(), e1.data(), e2.data(), nullptr};
  const int slave = pty.slave.get();
  pid_t pid = ::fork();
  if (pid < 0) return fail(system_error("fork"));
  if (pid == 0) {
    ::setsid();
    // Moves the slave to 10 or above first. If it already were 0, 1 or 2, one of the dup2() calls
    // could overwrite it or leave its close-on-exec flag set. The copies on 0 to 2 survive the
    // close_range() that follows, which closes everything else, the master included.
    int s = ::fcntl(slave, F_DUPFD, 10);
    if (s < 0 || ::dup2(s, 0) < 0 || ::dup2(s, 1) < 0 || ::dup2(s, 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::ioctl(0, TIOCSCTTY, 0);
    // Ignored signals and the signal mask are inherited through exec, so both are reset; su would
    // otherwise run with whatever this program has set. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(su, argv, envp);
    ::_exit(127);
  }
  SuProcess p;
  p.pid = pid;
  p.master = std::move(pty.master);
  // The child has not been waited for yet, so its pid cannot have passed to another process, even
  // if it has already exited.
  p.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!p.pidfd.valid()) {
    Error e = system_error("pidfd_open");
    ::kill(pid, SIGKILL);  // su has not asked for anything yet
    ::waitpid(pid, nullptr, 0);
    return fail(e);
  }
  return p;
}

bool exited(const SuProcess& su, std::chrono::milliseconds within) {
  pollfd p{su.pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// Ends su: hanging up its terminal ends it and, through it, the helper.
void end_su(SuProcess& su) {
  // The pid is set to -1 at the end, so a second call does nothing.
  if (su.pid <= 0) return;
  su.master.reset();
  // Waits at most two seconds for su to go. After that the reaping does not block, so a su that
  // hangs cannot hold up the caller.
  if (exited(su, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait))) {
    ::waitpid(su.pid, nullptr, 0);
  } else {
    ::waitpid(su.pid, nullptr, WNOHANG);
  }
  su.pid = -1;
}

// Withdraws a context's function when the scope ends.
struct StopOnExit {
  AfterFunc f;
  ~StopOnExit() { f.stop(); }
};

class AccountBackend;

// The verified accounts: at most five, each for at most seven minutes.
class Registry {
 public:
  Registry() {
    thread_.spawn([this] { expire_loop(); });
  }
  ~Registry() {
    {
      std::lock_guard lock(m_);
      // Set under the lock, then followed by a wake-up: the loop checks the flag at the start of
      // each round, and the push ends a wait that could last up to a day.
      stopping_ = true;
    }
    ignore_result(wake_.try_push(1), "a wake-up already queued does as well");
    thread_.join();
  }

  Status add(const std::string& id, std::shared_ptr<AccountBackend> b) {
    {
      std::lock_guard lock(m_);
      // Refuses the newcomer when full and leaves the older entries alone. The caller still owns
      // the backend then and has to close it.
      if (values_.size() >= kMaxVerifiedAccounts) return fail(kErrAccountLimit);
      values_[id] = Entry{std::move(b), clock_->now() + kAccountExpiry};
    }
    ignore_result(wake_.try_push(1), "a wake-up already queued does as well");
    return ok();
  }
  std::shared_ptr<AccountBackend> take(std::string_view id);
  Result<std::shared_ptr<AccountBackend>> find(std::string_view id, std::string_view shell,
                                               std::string_view directory, bool consume);
  // Returns once the expiry no longer waits on the clock it had, so that one may go.
  void set_clock(const SteadyClock* c) {
    std::unique_lock lock(m_);
    clock_ = c ? c : &real_steady_clock();
    // Each change of clock gets a number. The loop copies generation_ to seen_ at the start of a
    // round, when it has let go of the previous clock, so waiting for seen_ to reach this number
    // is enough. The lock is dropped for the wake-up so that the loop can take it.
    const uint64_t want = ++generation_;
    lock.unlock();
    ignore_result(wake_.try_push(1), "a wake-up already queued does as well");
    lock.lock();
    switched_.wait(lock, [&] { return seen_ >= want || stopping_; });
  }

 private:
  struct Entry {
    std::shared_ptr<AccountBackend> backend;
    SteadyTime expires;
  };
  void expire_loop();

  std::mutex m_;
  std::map<std::string, Entry, std::less<>> values_;
  const SteadyClock* clock_ = &real_steady_clock();
  uint64_t generation_ = 0, seen_ = 0;
  std::condition_variable switched_;
  bool stopping_ = false;
  // Holds one wake-up and no more. One is enough, since the loop looks at the whole state again
  // and the value itself means nothing.
  Queue<int> wake_{1};
  TaskGroup thread_;
};

// Built on first use, which also starts the expiry thread. Accounts still in it at exit are closed
// by their destructors.
Registry& registry() {
  static Registry r;
  return r;
}

// A verified account: the connection to its helper and the su process that keeps the helper alive.
// It has to be owned by a shared_ptr, since start() hands out further references to itself. The
// helper takes a single "start" frame, so one backend serves one process.
class AccountBackend final : public Backend, public std::enable_shared_from_this<AccountBackend> {
 public:
  AccountBackend(std::string account_id, std::unique_ptr<AccountWire> wire, Details details,
                 std::string shell, std::string directory, SuProcess su)
      : account_id_(std::move(account_id)),
        wire_(std::move(wire)),
        details_(std::move(details)),
        shell_(std::move(shell)),
        directory_(std::move(directory)),
        su_(std::move(su)) {}
  ~AccountBackend() override { close(); }

  std::string description() const override { return "Linux user: " + details_.account; }
  std::optional<Details> details() const override { return details_; }
  Result<std::unique_ptr<Process>> start(const Context& ctx, Size size,
                                         std::string_view command) override;

  // May be called from several threads and more than once; late callers wait until the first has
  // finished. The connection goes first, so that a frame being sent or awaited does not hold
  // things up, and then su, which can take up to kCloseWait.
  void close() {
    std::call_once(once_, [this] {
      wire_->shut_down();
      std::lock_guard lock(su_mu_);
      end_su(su_);
    });
  }

  const std::string& account_id() const { return account_id_; }
  const std::string& shell() const { return shell_; }
  const std::string& directory() const { return directory_; }
  AccountWire& wire() { return *wire_; }

 private:
  const std::string account_id_;
  std::unique_ptr<AccountWire> wire_;
  const Details details_;
  const std::string shell_, directory_;
  std::mutex su_mu_;
  SuProcess su_;
  std::once_flag once_;
};

// Takes the entry out without closing it, so the slow part happens outside the lock, in the
// caller. Null when the id is unknown or has expired.
std::shared_ptr<AccountBackend> Registry::take(std::string_view id) {
  std::lock_guard lock(m_);
  auto it = values_.find(id);
  if (it == values_.end()) return nullptr;
  auto b = std::move(it->second.backend);
  values_.erase(it);
  return b;
}

Result<std::shared_ptr<AccountBackend>> Registry::find(std::string_view id, std::string_view shell,
                                                       std::string_view directory, bool consume) {
  std::lock_guard lock(m_);
  // The shell and directory have to be the very ones the account was verified with. An unknown id
  // and a mismatch give the same error, and a mismatch leaves the entry in place.
  auto it = values_.find(id);
  if (it == values_.end() || it->second.backend->shell() != shell ||
      it->second.backend->directory() != directory) {
    return fail(kErrAccountVerify);
  }
  auto b = it->second.backend;
  // A consumed id works once. The expiry loop no longer sees the entry, so from here on the
  // caller's reference decides how long the backend lives.
  if (consume) values_.erase(it);
  return b;
}

// Sleeps until the earliest expiry, or for a day when there are no entries, and then closes what
// is due. With entries expiring in 100 and 300 seconds it sleeps 100, unless add() or a new clock
// wakes it sooner.
void Registry::expire_loop() {
  for (;;) {
    const SteadyClock* clock;
    std::optional<SteadyTime> next;
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      clock = clock_;
      seen_ = generation_;
      switched_.notify_all();
      for (const auto& [id, e] : values_) {
        if (!next || e.expires < *next) next = e.expires;
      }
    }
    // A change wakes the wait early; either way the entries are looked at again.
    ignore_result(clock->wait_until({&wake_}, next ? *next : clock->now() + 24h),
                  "whichever ended the wait, what follows looks at the state again");
    ignore_result(wake_.try_pop(), "only drains a wake-up; the state is looked at again");
    std::vector<std::shared_ptr<AccountBackend>> expired;
    {
      std::lock_guard lock(m_);
      // The time was computed on a clock that has been replaced. Starting over also updates seen_,
      // which set_clock() is waiting for.
      if (clock != clock_) continue;
      const SteadyTime now = clock_->now();
      for (auto it = values_.begin(); it != values_.end();) {
        if (it->second.expires <= now) {
          expired.push_back(std::move(it->second.backend));
          it = values_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Closing may wait two seconds for su, and find() and take() would be stuck for that long
    // under the lock.
    for (auto& b : expired) b->close();  // outside the lock
  }
}

// A process of the account's helper: output arrives in "data" frames through an in-process pipe
// whose reader paces the receive task.
class AccountProcess final : public Process {
 public:
  AccountProcess(std::shared_ptr<AccountBackend> backend, const Context& ctx)
      : backend_(std::move(backend)), reader_(pipe_.reader()), writer_(pipe_.writer()) {
    // The writer gets the context's error before the connection is closed, so that the reader
    // learns of the cancellation and not of a broken connection.
    stop_ = ctx.after_func([this, ctx] {
      writer_->close(ctx.err());
      backend_->close();
    });
    task_.spawn([this] { receive(); });
  }
  // close() returns once receive() has set done_, but the task may still be on its way out, so it
  // is joined before the members are destroyed.
  ~AccountProcess() override {
    ignore_result(close(), "what it returns is wait()'s error");
    task_.join();
    stop_.stop();
  }

  // Closing both pipe ends frees receive() from a write nobody reads, and closing the backend
  // frees it from recv(). Only then is it certain that waiting for done_ comes to an end.
  Status close() override {
    ignore_result(reader_->close(), "always succeeds");
    writer_->close();
    backend_->close();
    done_.wait();
    return status();
  }
  Result<size_t> read(std::span<uint8_t> buf) override { return reader_->read(buf); }
  Status resize(Size size) override {
    if (!size.valid()) return fail(kErrArguments);
    AccountFrame f;
    f.kind = "resize";
    f.size = size;
    return backend_->wire().send(f);
  }
  // code_ and error_ are written by receive() alone, before it sets done_. Reading them after the
  // wait therefore needs no lock.
  Exit wait() override {
    done_.wait();
    return Exit{code_, error_};
  }
  Result<size_t> write(ByteView data) override {
    // The helper cancels the whole run when it gets a larger frame, so the limit is applied here,
    // where just this write fails.
    if (data.size() > kMaxAccountInput) return fail(kErrLimit);
    AccountFrame f;
    f.kind = "data";
    f.data = SecretBytes(data);
    CADREM_TRY(backend_->wire().send(f));
    return data.size();
  }

 private:
  Status status() const {
    if (error_) return fail(*error_);
    return ok();
  }
  // Runs until the helper reports the end, the connection fails or a frame of another kind
  // arrives. Each of these ends the backend too, since its helper is of no further use.
  void receive() {
    for (;;) {
      auto f = backend_->wire().recv();
      if (!f) {
        error_ = f.error();
        break;
      }
      if (f->kind == "data") {
        // Blocks while the pipe is full. No further frames are fetched meanwhile, and that slows
        // the helper down to the reader's pace.
        if (auto w = writer_->write(f->data.view()); !w) {
          error_ = w.error();
          break;
        }
      } else if (f->kind == "ended") {
        code_ = f->code;
        if (!f->error.empty()) error_ = Error(f->error);
        break;
      } else {
        error_ = Error(kErrArguments);
        break;
      }
    }
    stop_.stop();
    backend_->close();
    writer_->close();
    // Comes last, because wait() and close() take it to mean that the result is final.
    done_.set();
  }

  std::shared_ptr<AccountBackend> backend_;
  Pipe pipe_;
  std::shared_ptr<Pipe::ReadEnd> reader_;
  std::shared_ptr<Pipe::WriteEnd> writer_;
  AfterFunc stop_;
  Event done_;
  uint32_t code_ = 0;
  std::optional<Error> error_;
  TaskGroup task_;
};

Result<std::unique_ptr<Process>> AccountBackend::start(const Context& ctx, Size size,
                                                       std::string_view command) {
  // Covers the exchange of frames below: if the context ends, closing the backend breaks off the
  // waiting. On success the process registers its own function before this one is withdrawn, so
  // there is no gap between them.
  StopOnExit closing{ctx.after_func([self = shared_from_this()] { self->close(); })};
  if (!size.valid() || command.size() > kMaxCommand) return fail(kErrArguments);
  CADREM_TRY(ctx.check());
  wire_->set_deadline(wire_->clock().now() + kFrameTimeout);
  AccountFrame f;
  f.kind = "start";
  f.command = std::string(command);
  f.size = size;
  CADREM_TRY(wire_->send(f));
  auto answer = wire_->recv();
  if (!answer || answer->kind != "started") return fail(kErrAccountStart);
  // From here on the process may be silent for as long as it likes.
  wire_->set_deadline(std::nullopt);
  return std::unique_ptr<Process>(std::make_unique<AccountProcess>(shared_from_this(), ctx));
}

// The socket's folder and file, removed again when verification ends.
struct SocketPlace {
  std::string folder, path;
  UniqueFd listener;
  ~SocketPlace() {
    listener.reset();
    if (!path.empty()) ::unlink(path.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
};

Status make_socket(SocketPlace& place, const std::string& id, uid_t target) {
  char tmpl[] = "/tmp/cadrem-account-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(kErrAccountPipe);
  // Stored at once, so that the destructor removes the folder when a later step fails.
  place.folder = tmpl;
  place.path = place.folder + "/" + std::string(kSocketPrefix) + id;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name has to fit with its final zero. It is 26 characters of folder, a slash, 15 of prefix
  // and 48 hex digits, 90 in all, against 108 bytes on Linux.
  if (place.path.size() >= sizeof addr.sun_path) return fail(kErrAccountPipe);
  std::memcpy(addr.sun_path, place.path.c_str(), place.path.size() + 1);
  place.listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // With this mask the socket file is ours alone from the moment bind() creates it until grant()
  // adds the target. The mask belongs to the whole process, so it is put back right away.
  const mode_t old = ::umask(0077);
  const bool bound =
      place.listener.valid() &&
      ::bind(place.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(place.listener.get(), 4) < 0 ||
      !grant(place.folder, 0700, target, {ACL_EXECUTE}) ||
      !grant(place.path, 0600, target, {ACL_READ, ACL_WRITE})) {
    return fail(kErrAccountPipe);
  }
  return ok();
}

// Types the password into su's prompt once. False when su ended first or never asked; the
// context's error when it ends first.
Result<bool> answer_prompt(const Context& ctx, const SteadyClock& clock, SuProcess& su,
                           const SecretBytes& password_line, SteadyTime until) {
  WakeFd ended;
  // Declared after the descriptor it sets, so it is withdrawn before that descriptor goes away.
  // The same holds in accept_helper().
  StopOnExit hook{ctx.after_func([&ended] { ended.set(); })};
  std::string seen;  // su's terminal output; never logged
  WipeOnExit wipe(seen);
  for (;;) {
    // Searches everything collected so far, because the prompt may arrive in pieces, such as
    // "Pass" and then "word:".
    if (seen.find("Password:") != std::string::npos) {
      size_t done = 0;
      while (done < password_line.size()) {
        ssize_t n =
            ::write(su.master.get(), password_line.data() + done, password_line.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return fail(kErrAccountLogin);
        done += static_cast<size_t>(n);
      }
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
    if (left.count() <= 0) return false;
    pollfd p[3] = {
        {su.master.get(), POLLIN, 0}, {su.pidfd.get(), POLLIN, 0}, {ended.fd(), POLLIN, 0}};
    if (::poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    if (p[2].revents != 0) return fail(*ctx.err());
    if (p[0].revents & POLLIN) {
      char buf[512];
      ssize_t n = ::read(su.master.get(), buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      // The last 64 characters are kept, far more than the prompt has, so a prompt cut in two by
      // the trimming is still found.
      if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
      // The terminal may echo what is typed, so its output is handled as secret.
      secure_wipe(buf, sizeof buf);
    } else if (p[1].revents != 0 || (p[0].revents & (POLLHUP | POLLERR))) {
      return false;
    }
  }
}

// Waits for the helper's connection: from a process of the target account whose parent is su.
Result<UniqueFd> accept_helper(const Context& ctx, const SteadyClock& clock, SocketPlace& place,
                               SuProcess& su, uid_t target) {
  WakeFd ended;
  StopOnExit hook{ctx.after_func([&ended] { ended.set(); })};
  // One deadline for the whole wait: connections from strangers do not extend it.
  const SteadyTime until = clock.now() + kLogonTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
    if (left.count() <= 0) return fail(kErrAccountStart);
    pollfd p[4] = {{place.listener.get(), POLLIN, 0},
                   {su.pidfd.get(), POLLIN, 0},
                   {su.master.get(), POLLIN, 0},
                   {ended.fd(), POLLIN, 0}};
    if (::poll(p, 4, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return fail(kErrAccountStart);
    }
    if (p[3].revents != 0) return fail(kErrAccountStart);
    if (p[0].revents & POLLIN) {
      UniqueFd conn(::accept4(place.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      auto cred = peer_of(conn.get());
      // The uid alone would let in any process of that account. The parent has to be the su we
      // started, which works because the login shell replaces itself with the helper.
      if (cred && cred->uid == target && parent_of(cred->pid) == su.pid) return conn;
      continue;  // someone else: dropped
    }
    if (p[1].revents != 0) return fail(kErrAccountLogin);  // su ended: the logon failed
    // Keeps emptying the terminal, since su would block on writing once its buffer is full.
    if (p[2].revents & POLLIN) {
      char buf[512];
      ignore_result(::read(su.master.get(), buf, sizeof buf), "su's terminal output is not kept");
      secure_wipe(buf, sizeof buf);
    }
  }
}

// ---- The helper's side. ----

void serve_helper(int fd, const SteadyClock& clock) {
  AccountWire wire{UniqueFd(fd), clock};
  wire.set_deadline(clock.now() + kHelperWait);
  auto configure = wire.recv();
  if (!configure || configure->kind != "configure") return;
  auto backend = new_backend_at(configure->shell, configure->directory);
  AccountFrame reply;
  if (!backend) {
    reply.kind = "error";
    ignore_result(wire.send(reply), "the helper ends either way");
    return;
  }
  reply.kind = "ready";
  reply.details = backend_details(**backend);
  if (!wire.send(reply)) return;
  auto start = wire.recv();
  if (!start || start->kind != "start" || start->command.size() > kMaxCommand) return;
  wire.set_deadline(std::nullopt);
  auto [run, cancel] = Context::with_cancel(Context::background());
  CancelOnExit end(cancel);
  auto process = (*backend)->start(run, start->size, start->command);
  AccountFrame answer;
  answer.kind = process ? "started" : "error";
  if (!wire.send(answer) || !process) return;
  Process& p = **process;
  TaskGroup output;
  // Output has a thread of its own, so that a process waiting for input and one producing output
  // do not block each other. When the process ends, this thread sends "ended" and shuts the
  // connection down, which also ends the loop below.
  output.spawn([&] {
    SecretBytes buf(kMaxAccountOutput);
    for (;;) {
      auto n = p.read(buf.span());
      if (!n) break;
      AccountFrame data;
      data.kind = "data";
      data.data = SecretBytes(buf.view().first(*n));
      if (!wire.send(data)) break;
    }
    Process::Exit exit = p.wait();
    AccountFrame ended;
    ended.kind = "ended";
    ended.code = exit.code;
    if (exit.error) ended.error = std::string(kErrAccountProcessEnded);
    ignore_result(wire.send(ended), "the connection closes next in any case");
    wire.shut_down();
  });
  for (;;) {
    auto f = wire.recv();
    if (!f) break;
    if (f->kind == "data") {
      // Cancelling ends the process but not this loop, so the output thread can still send the
      // last data and the "ended" frame.
      if (f->data.size() > kMaxAccountInput || !p.write(f->data.view())) cancel();
    } else if (f->kind == "resize") {
      if (!p.resize(f->size)) cancel();
    } else {
      cancel();
      wire.shut_down();
    }
  }
  // Also reached when the other side goes away while the process runs. Ending the process frees
  // the output thread from read() and wait(); without that the join would not return.
  cancel();
  ignore_result(p.close(), "its outcome went out in the \"ended\" frame");
  wire.shut_down();
  output.join();
}

}  // namespace

std::string local_account_json(const LocalAccount& a) {
  json::Writer w;
  w.begin_object().member("id", a.id).member("name", a.name).member("current", a.current);
  w.end_object();
  return w.str();
}

std::vector<LocalAccount> local_accounts() {
  std::vector<LocalAccount> out;
  const uint32_t me = ::geteuid();
  auto current = user_by_uid(me);
  if (!current) return out;
  // The current user comes first and is listed whatever its uid range or shell.
  out.push_back({std::to_string(me), current->name, true});
  const auto [lo, hi] = uid_range();
  for (const UserEntry& u : all_users()) {
    if (u.uid < lo || u.uid > hi || !login_shell(u.shell)) continue;
    const std::string id = std::to_string(u.uid);
    // Several names can share one uid. The first is kept, because the uid is the id by which an
    // account is chosen.
    if (std::any_of(out.begin(), out.end(), [&](const LocalAccount& a) { return a.id == id; })) {
      continue;
    }
    out.push_back({id, u.name, false});
  }
  return out;
}

Result<VerifiedAccountId> verify_account(const Context& ctx, const SteadyClock& clock,
                                         std::string_view account_id, ByteView password,
                                         std::string_view shell, std::string_view directory) {
  // As root su would not ask for the password at all.
  CADREM_TRY(ordinary_user());
  // The password is typed as one line, so a line break inside it would end it early. The newline
  // is added below.
  if (password.empty() || password.size() > kMaxAccountPassword ||
      account_id.size() > kMaxAccountId ||
      std::any_of(password.begin(), password.end(),
                  [](uint8_t c) { return c == 0 || c == '\r' || c == '\n'; })) {
    return fail(kErrArguments);
  }
  // Only ids offered by local_accounts() are accepted, compared as text, so "01000" does not pass
  // for "1000".
  const auto accounts = local_accounts();
  if (std::none_of(accounts.begin(), accounts.end(),
                   [&](const LocalAccount& a) { return a.id == account_id; })) {
    return fail(kErrArguments);
  }
  auto uid = parse_u32(account_id);
  if (!uid) return fail(kErrArguments);
  auto target = user_by_uid(*uid);
  if (!target) return fail(kErrAccountUnavailable);

  // 24 random bytes make the 48 hex digits that the helper checks for in the socket's name. The
  // same id later serves as the key in the registry.
  const std::string id = hex_encode(random_bytes(kIdHexDigits / 2));
  SocketPlace place;
  CADREM_TRY(make_socket(place, id, *uid));
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return fail(system_error("readlink"));
  // Without exec the login shell could stay between su and the helper, and the parent check in
  // accept_helper() would fail. Our pid goes along so that the helper can check who is listening.
  const std::string command = "exec " +
                              shell_quote(std::string_view(exe, static_cast<size_t>(len))) + " " +
                              shell_quote(kAccountHelperFlag) + " " + shell_quote(place.path) +
                              " " + shell_quote(std::to_string(::getpid()));
  CADREM_ASSIGN(SuProcess su, start_su(target->name, command));
  // Ends su on every early return. Being declared after the socket's place, it does so before the
  // folder is removed.
  struct EndSu {
    SuProcess* su;
    ~EndSu() {
      if (su) end_su(*su);
    }
  } end{&su};

  {
    // Lives in a block of its own, so the password line is gone before the wait for the helper
    // begins.
    SecretBytes line(password);
    line.push_back('\n');
    CADREM_ASSIGN(bool typed, answer_prompt(ctx, clock, su, line, clock.now() + kLogonTimeout));
    if (!typed) return fail(kErrAccountLogin);
  }
  CADREM_ASSIGN(UniqueFd conn, accept_helper(ctx, clock, place, su, *uid));
  auto wire = std::make_unique<AccountWire>(std::move(conn), clock);
  wire->set_deadline(clock.now() + kFrameTimeout);
  AccountFrame configure;
  configure.kind = "configure";
  configure.shell = std::string(shell);
  configure.directory = std::string(directory);
  CADREM_TRY(wire->send(configure));
  auto ready = wire->recv();
  if (!ready || ready->kind != "ready") return fail(kErrAccountStart);
  // The connection now stays idle until the account is used or expires, so the deadline for the
  // handshake must not linger.
  wire->set_deadline(std::nullopt);
  Details details = ready->details;
  // From here the backend owns su. Moving a SuProcess copies its pid, so the guard would otherwise
  // end and reap the process that the backend relies on.
  end.su = nullptr;
  auto backend =
      std::make_shared<AccountBackend>(std::string(account_id), std::move(wire), details,
                                       std::string(shell), std::string(directory), std::move(su));
  // The limit shows only here, after the logon has succeeded, so the helper and su that are
  // already running have to be ended again.
  if (auto added = registry().add(id, backend); !added) {
    backend->close();
    return fail(added.error());
  }
  return VerifiedAccountId{id, details};
}

void revoke_account(std::string_view id) {
  // An id that is unknown, used up or expired is simply ignored.
  if (auto b = registry().take(id)) b->close();
}

Result<std::shared_ptr<Backend>> verified_account(std::string_view id, std::string_view shell,
                                                  std::string_view directory, bool consume) {
  CADREM_ASSIGN(auto b, registry().find(id, shell, directory, consume));
  return std::shared_ptr<Backend>(std::move(b));
}

Result<std::shared_ptr<Backend>> resolve_backend(std::string_view shell, std::string_view directory,
                                                 std::string_view credential,
                                                 std::string_view account_id, bool consume) {
  // A credential takes precedence, and an account id given with it must match. Without one, only
  // the account this program runs as is served, with no helper involved.
  if (!credential.empty()) {
    CADREM_ASSIGN(auto b, registry().find(credential, shell, directory, consume));
    if (account_id.empty() || account_id == b->account_id()) return std::shared_ptr<Backend>(b);
    // Consuming has already taken the entry out of the registry, so no expiry would close it any
    // more.
    if (consume) b->close();
    return fail(kErrAccountVerify);
  }
  if (account_id.empty() || account_id == std::to_string(::geteuid())) {
    return new_backend_at(shell, directory);
  }
  return fail(kErrAccountVerify);
}

void set_account_registry_clock(const SteadyClock* clock) { registry().set_clock(clock); }

// False means that this is not a helper run and the program should go on as usual. True means that
// the run is over, also after bad arguments or a failed connection.
bool handle_account_helper(std::span<const std::string> args, const SteadyClock& clock) {
  if (args.empty() || args[0] != kAccountHelperFlag) return false;
  if (args.size() != 3) return true;
  const std::string& path = args[1];
  const std::string name = path.substr(path.rfind('/') + 1);
  auto parent = parse_u32(args[2]);
  // The prefix is checked first, which keeps the substr() that follows within the name.
  if (!name.starts_with(kSocketPrefix) ||
      !hex_id(std::string_view(name).substr(kSocketPrefix.size())) || !parent ||
      path.size() >= sizeof(sockaddr_un::sun_path)) {
    return true;
  }
  // The helper ends with su.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // su may have ended before the request above took effect, and then no signal would come. In that
  // case init has become the parent.
  if (::getppid() == 1) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto until = clock.now() + kLogonTimeout;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return true;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto cred = peer_of(fd.get());
      // The listener has to be the process whose pid came on the command line; otherwise nothing
      // is sent or read.
      if (!cred || static_cast<uint32_t>(cred->pid) != *parent) return true;
      serve_helper(fd.release(), clock);
      return true;
    }
    // A socket that is missing, refuses or is busy is tried again every 50 ms until the time is
    // up. Other errors would not go away by waiting.
    if ((errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) || clock.now() > until) {
      return true;
    }
    ignore_result(clock.sleep_for(Context::background(), 50ms),
                  "the background context never ends, so the sleep always runs out");
  }
}

}  // namespace cadrem::sshterminal
