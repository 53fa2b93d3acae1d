// One thread runs each connection's libssh event loop (libssh sessions are not thread-safe).
// A process with a descriptor to poll is served by that loop too, so a keystroke and its echo
// cross no thread of ours on the way; otherwise, and for input the terminal cannot take at once,
// tasks of their own copy the process's bytes and hand them to the loop. The raw socket is shut
// down when the server stops or the handshake runs out of time, which ends any libssh call blocked
// on it.
#include "terminal/sshterminal/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "platform/net/tcp.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/fd.h"
#include "terminal/sshterminal/libssh_init.h"
#include "terminal/sshterminal/loop_io.h"

namespace cadrem::sshterminal {
namespace {

using detail::Handoff;
using detail::RequestWindow;

constexpr size_t kCopyBuffer = 16384;
constexpr size_t kMaxTermName = 64;
constexpr int kMaxChannelOpens = 64;
constexpr int kMaxAuthFailures = 3;
constexpr size_t kInputChunks = 16;
constexpr int kOutputChunksPerPass = 16;  // then the loop looks at the client again
constexpr auto kMaxLifetime = std::chrono::hours(72);

struct ProcessResult {
  uint32_t code = 0;
  std::optional<Error> error;
};

// "0100007F:1F90" (IPv4) or the 32-digit IPv6 form, as the kernel lists a socket's end: the
// address words in the machine's byte order, the port in hexadecimal.
bool names_end(std::string_view text, const sockaddr_in& a) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto hex = [](std::string_view t, uint32_t& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    return ec == std::errc() && end == t.data() + t.size();
  };
  uint32_t port = 0;
  if (!hex(text.substr(colon + 1), port) || port != ntohs(a.sin_port)) return false;
  const std::string_view addr = text.substr(0, colon);
  uint32_t w[4] = {};
  if (addr.size() == 8) return hex(addr, w[0]) && w[0] == a.sin_addr.s_addr;
  if (addr.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!hex(addr.substr(8 * i, 8), w[i])) return false;
  }
  return w[0] == 0 && w[1] == 0 && w[2] == htonl(0xffff) && w[3] == a.sin_addr.s_addr;
}

// The owner of the socket at the other end of a loopback connection: the kernel's table of this
// network namespace lists that socket with our two ends swapped (IPv4, or IPv6 for a v4-mapped
// peer). Nothing when it is not listed (the peer has gone already).
std::optional<uid_t> loopback_peer_owner(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || len != sizeof self) {
    return std::nullopt;
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || len != sizeof peer) {
    return std::nullopt;
  }
  for (std::string_view table : {"tcp", "tcp6"}) {
    // The accepting thread's namespace, which is the listener's.
    std::ifstream in(std::string("/proc/thread-self/net/").append(table));
    if (!in) in.open(std::string("/proc/self/net/").append(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retransmits uid ...
      std::istringstream row(line);
      std::string sl, local, remote, st, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(row >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid)) continue;
      if (names_end(local, peer) && names_end(remote, self)) return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  UniqueFd listener;
  uint16_t port = 0;
  Context ctx;
  Canceler cancel;
  Event done;
  std::atomic<int64_t> remaining{0};
  std::atomic<bool> active{false};
  std::atomic<int> connections_open{0};
  std::once_flag stop_once;
  std::mutex err_mu;
  std::optional<Error> err;
  std::mutex bind_mu;
  ssh_bind bind = nullptr;
  WakeFd accept_wake;
  AfterFunc accept_hook;
  TaskGroup connections;
  TaskGroup accept_thread;

  ~Impl() {
    if (bind) ssh_bind_free(bind);
  }

  SteadyTime now() const { return config.timings.clock->now(); }

  void record_error(const Error& e) {
    if (e.joined()) {
      for (const Error& m : e.members()) record_error(m);
      return;
    }
    if (e.code() == kContextCanceled || e.code() == kContextDeadlineExceeded) return;
    std::lock_guard lock(err_mu);
    if (!err) err = e;
  }

  // Takes n bytes of the budget; when it runs out the limit is recorded and the server stops.
  bool take_budget(size_t n) {
    if (config.unlimited_bytes) return true;
    const auto want = static_cast<int64_t>(n);
    if (remaining.fetch_sub(want) - want < 0) {
      record_error(Error(kErrLimit));
      cancel();
      return false;
    }
    return true;
  }

  void accept_loop();
  void run_connection(UniqueFd fd);
};

namespace {

struct Connection;

// One accepted session channel.
struct Session {
  Session(Connection& c, ssh_channel ch);
  ~Session();

  Connection& conn;
  ssh_channel channel;
  ssh_channel_callbacks_struct callbacks{};
  Context ctx;
  Canceler cancel;
  AfterFunc wake_hook;
  SteadyTime start_by;
  bool started = false;
  bool pty = false;
  bool ending = false;
  bool input_done = false;
  Size size = kDefaultSize;
  RequestWindow window;
  std::unique_ptr<Process> process;
  bool direct = false;  // the loop reads and writes the process's descriptor itself
  Queue<SecretBytes> input{kInputChunks};
  std::atomic<size_t> input_queued{0};  // chunks the input task has not finished writing
  Handoff output;                       // from the output task
  // What the loop read and has yet to write to the client, when direct.
  SecretBytes read_buf{kCopyBuffer};
  size_t read_begin = 0, read_end = 0;
  bool output_watched = false;
  std::optional<Status> output_end;  // direct: the output's end once read
  bool output_end_told = false;
  Queue<Status> output_done{1};  // the output's end, once all of it went to the client
  // Output waits for the client's window now (waiting); since the drain after the process's exit
  // last looked, it waited or was taken from the process (busy). The drain runs out only when
  // neither is set: a client that keeps reading gets all of it, however long that takes.
  std::atomic<bool> output_waiting{false}, output_busy{false};
  void hold_output() {
    output_waiting.store(true);
    output_busy.store(true);
  }
  TaskGroup input_task, output_task;
  std::mutex result_mu;
  std::optional<ProcessResult> result;

  bool count_request();
  bool start(std::string_view command);
  void copy_input();
  void run_output();
  Status copy_output();
};

struct Connection {
  explicit Connection(Server::Impl& s) : server(s) {}

  Server::Impl& server;
  ssh_session session = nullptr;
  Context ctx;
  Canceler cancel;
  WakeFd wake;
  ssh_server_callbacks_struct server_callbacks{};
  bool authenticated = false;
  bool disconnect = false;
  int auth_failures = 0;
  int channel_opens = 0;
  RequestWindow global_window;
  ssh_event event = nullptr;
  std::unique_ptr<Session> term;

  // Process output handed to libssh while it still held unsent bytes for the client.
  size_t unsent = 0;

  void service();
  size_t output_room(ssh_channel ch);
  bool serve_output_directly();
  void watch_output(bool on);
  void end_session();
};

Session::Session(Connection& c, ssh_channel ch)
    : conn(c),
      channel(ch),
      start_by(c.server.now() + c.server.config.timings.start),
      output(c.wake) {
  auto [sctx, scancel] = Context::with_cancel(c.ctx);
  ctx = sctx;
  cancel = scancel;
  wake_hook = ctx.after_func([&c] { c.wake.set(); });
}

Session::~Session() { wake_hook.stop(); }

bool Session::count_request() {
  if (!window.allow(conn.server.now())) {
    ending = true;
    return false;
  }
  return true;
}

bool Session::start(std::string_view command) {
  if (started) return false;
  auto p = conn.server.config.backend->start(ctx, size, command);
  if (!p) return false;  // the client may try again until the start timer fires
  process = std::move(*p);
  started = true;
  direct = process->ready_fd() >= 0;
  input_task.spawn([this] { copy_input(); });
  output_task.spawn([this] { run_output(); });
  return true;
}

void Session::copy_input() {
  for (;;) {
    auto chunk = input.pop(ctx);
    if (!chunk) return;  // end of the client's input, or the session ended
    auto w = process->write(chunk->view());
    input_queued.fetch_sub(1);
    if (!w) {
      cancel();
      return;
    }
  }
}

Status Session::copy_output() {
  SecretBytes buf(kCopyBuffer);
  for (;;) {
    auto n = process->read(buf.span());
    if (!n) {
      if (n.error().is(kErrEndOfInput)) return ok();
      return fail(n.error());
    }
    if (!conn.server.take_budget(*n)) return fail(kErrLimit);
    ByteView chunk = buf.view().first(*n);
    CADREM_TRY(output.put(ctx, chunk));
    output_busy.store(true);
    if (conn.server.config.output_observer) conn.server.config.output_observer(chunk);
  }
}

void Session::run_output() {
  TaskGroup copier;
  if (!direct)
    copier.spawn([&] {
      ignore_result(output_done.try_push(copy_output()), "the only push to a queue of one");
    });
  Process::Exit exit = process->wait();
  std::vector<Error> errors;
  if (exit.error) errors.push_back(*exit.error);
  // The process's last output may take as long as a slow client needs: the drain runs out only
  // when a whole period passed in which the output neither waited for the client nor moved.
  for (;;) {
    auto [dctx, dcancel] = Context::with_timeout(ctx, conn.server.config.timings.drain,
                                                 *conn.server.config.timings.clock);
    CancelOnExit end_drain(dcancel);
    auto r = output_done.pop(dctx);
    if (r) {
      if (!*r) errors.push_back(r->error());
    } else if (ctx.done()) {
      ignore_result(process->close(), "its error is the wait's, already taken");
    } else if (output_busy.exchange(false) || output_waiting.load()) {
      continue;
    } else {
      cancel();
      ignore_result(process->close(), "the drain time-out is the error reported");
      errors.emplace_back(kErrOutputDrainTimeout);
    }
    break;
  }
  copier.join();
  ProcessResult done{exit.code, std::nullopt};
  if (!errors.empty()) done.error = Error::join(std::move(errors));
  {
    std::lock_guard lock(result_mu);
    result = std::move(done);
  }
  conn.wake.set();
}

Session* session_of(void* userdata) { return static_cast<Session*>(userdata); }

int on_pty_request(ssh_session, ssh_channel, const char* term, int columns, int rows, int, int,
                   void* userdata) {
  Session& s = *session_of(userdata);
  if (!s.count_request() || s.started || s.pty) return -1;
  const size_t term_len = std::strlen(term);
  if (term_len < 1 || term_len > kMaxTermName) return -1;
  Size size{static_cast<uint32_t>(std::max(columns, 0)), static_cast<uint32_t>(std::max(rows, 0))};
  if (!size.valid()) return -1;
  s.size = size;
  s.pty = true;
  return 0;
}

int on_shell_request(ssh_session, ssh_channel, void* userdata) {
  Session& s = *session_of(userdata);
  if (!s.count_request()) return -1;
  return s.start("") ? 0 : -1;
}

int on_exec_request(ssh_session, ssh_channel, const char* command, void* userdata) {
  Session& s = *session_of(userdata);
  if (!s.count_request()) return -1;
  const size_t len = std::strlen(command);
  if (len < 1 || len > kMaxCommand) return -1;
  return s.start(std::string_view(command, len)) ? 0 : -1;
}

int on_window_change(ssh_session, ssh_channel, int columns, int rows, int, int, void* userdata) {
  Session& s = *session_of(userdata);
  if (!s.count_request() || !s.pty) return -1;
  Size size{static_cast<uint32_t>(std::max(columns, 0)), static_cast<uint32_t>(std::max(rows, 0))};
  if (!size.valid()) return -1;
  s.size = size;
  if (s.process) return s.process->resize(size) ? 0 : -1;
  return 0;
}

int on_env_request(ssh_session, ssh_channel, const char*, const char*, void* userdata) {
  ignore_result(session_of(userdata)->count_request(),
                "the request is refused either way; the count only ends a flood");
  return -1;
}

int on_subsystem_request(ssh_session, ssh_channel, const char*, void* userdata) {
  ignore_result(session_of(userdata)->count_request(),
                "the request is refused either way; the count only ends a flood");
  return -1;
}

void on_channel_close(ssh_session, ssh_channel, void* userdata) {
  session_of(userdata)->ending = true;
}

Connection* connection_of(void* userdata) { return static_cast<Connection*>(userdata); }

int on_auth_pubkey(ssh_session, const char* user, ssh_key key, char signature_state,
                   void* userdata) {
  Connection& c = *connection_of(userdata);
  auto offered = public_key_of(key);
  const bool allowed = !c.server.ctx.done() && std::strcmp(user, detail::kUser) == 0 && offered &&
                       *offered == *c.server.config.authorized_key;
  if (allowed && signature_state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  if (allowed && signature_state == SSH_PUBLICKEY_STATE_VALID) {
    c.authenticated = true;
    return SSH_AUTH_SUCCESS;
  }
  // kErrAuthDenied: the library answers with a failure naming public key as the only method.
  if (++c.auth_failures >= kMaxAuthFailures) c.disconnect = true;
  return SSH_AUTH_DENIED;
}

ssh_channel on_channel_open(ssh_session session, void* userdata) {
  Connection& c = *connection_of(userdata);
  if (++c.channel_opens > kMaxChannelOpens) {
    c.disconnect = true;
    return nullptr;
  }
  if (!c.authenticated) return nullptr;
  bool expected = false;
  if (!c.server.active.compare_exchange_strong(expected, true)) return nullptr;
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) {
    c.server.active.store(false);
    return nullptr;
  }
  c.term = std::make_unique<Session>(c, ch);
  Session& s = *c.term;
  ssh_callbacks_init(&s.callbacks);
  s.callbacks.userdata = &s;
  s.callbacks.channel_pty_request_function = on_pty_request;
  s.callbacks.channel_shell_request_function = on_shell_request;
  s.callbacks.channel_exec_request_function = on_exec_request;
  s.callbacks.channel_pty_window_change_function = on_window_change;
  s.callbacks.channel_env_request_function = on_env_request;
  s.callbacks.channel_subsystem_request_function = on_subsystem_request;
  s.callbacks.channel_close_function = on_channel_close;
  ssh_set_channel_callbacks(ch, &s.callbacks);
  return ch;
}

// Everything the callbacks above do not take: channels of other types, global requests, other
// channel requests and authentication methods. Returning 1 has the library refuse it.
int on_message(ssh_session, ssh_message msg, void* userdata) {
  Connection& c = *connection_of(userdata);
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_CHANNEL_OPEN:
      if (++c.channel_opens > kMaxChannelOpens) c.disconnect = true;
      return 1;
    case SSH_REQUEST_GLOBAL:
      if (!c.global_window.allow(c.server.now())) c.disconnect = true;
      return 1;
    case SSH_REQUEST_CHANNEL:
      if (c.term && ssh_message_channel_request_channel(msg) == c.term->channel) {
        ignore_result(c.term->count_request(),
                      "the request is refused either way; the count only ends a flood");
      }
      return 1;
    case SSH_REQUEST_AUTH:
      if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE &&
          ++c.auth_failures >= kMaxAuthFailures) {
        c.disconnect = true;
      }
      ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
      return 1;
    default:
      return 1;
  }
}

int on_wake(socket_t, int, void* userdata) {
  connection_of(userdata)->wake.clear();
  return 0;
}

int on_process_ready(socket_t, int, void*) { return 0; }  // service() reads after every poll

// Polls the process's descriptor while the loop has room for what it reads. Only outside a poll
// round, as libssh walks its descriptors then.
void Connection::watch_output(bool on) {
  Session& s = *term;
  if (on == s.output_watched) return;
  const int fd = s.process->ready_fd();
  if (on && ssh_event_add_fd(event, fd, POLLIN, on_process_ready, nullptr) != SSH_OK) {
    s.ending = true;
    return;
  }
  if (!on)
    ignore_result(ssh_event_remove_fd(event, fd),
                  "libssh's own clean-up; nothing can be done about its failure here");
  s.output_watched = on;
}

// How much process output may go to libssh now. Whatever the client's window says, libssh keeps
// what the socket does not take in memory: once kMaxUnsentOutput of it waits, nothing more is
// written (and so nothing more read from the process) until libssh has sent all it holds.
size_t Connection::output_room(ssh_channel ch) {
  if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) == 0) unsent = 0;
  if (unsent >= kMaxUnsentOutput) return 0;
  return std::min<size_t>(ssh_channel_window_size(ch), kMaxUnsentOutput - unsent);
}

// Writes what was read as the client's window and the unsent bound allow, then reads again while
// there is room; false when the session had to end.
bool Connection::serve_output_directly() {
  Session& s = *term;
  int chunks = 0;
  while (chunks < kOutputChunksPerPass) {
    while (s.read_begin < s.read_end) {
      const size_t room = output_room(s.channel);
      if (room == 0) {
        s.hold_output();
        return true;
      }
      int n = ssh_channel_write(s.channel, s.read_buf.data() + s.read_begin,
                                static_cast<uint32_t>(std::min(room, s.read_end - s.read_begin)));
      if (n == SSH_ERROR) {
        end_session();
        return false;
      }
      if (n <= 0) return true;
      unsent += static_cast<size_t>(n);
      s.read_begin += static_cast<size_t>(n);
    }
    s.output_waiting.store(false);
    if (s.output_end) break;
    auto n = s.process->read_now(s.read_buf.span());
    if (!n) {
      s.output_end = n.error().is(kErrEndOfInput) ? ok() : fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (!server.take_budget(*n)) {
      s.output_end = fail(kErrLimit);
      break;
    }
    ByteView chunk = s.read_buf.view().first(*n);
    s.output_busy.store(true);
    if (server.config.output_observer) server.config.output_observer(chunk);
    s.read_begin = 0;
    s.read_end = *n;
    ++chunks;
  }
  // A full pass: the loop looks at the client and comes straight back, as nothing else may wake
  // it (the terminal is not watched while a chunk waits here).
  if (chunks == kOutputChunksPerPass) wake.set();
  if (s.output_end && s.read_begin == s.read_end && !s.output_end_told) {
    s.output_end_told = true;
    ignore_result(s.output_done.try_push(*s.output_end),
                  "the output's end is told once, to a queue of one");
  }
  return true;
}

void Connection::end_session() {
  Session& s = *term;
  if (s.output_watched) {
    ignore_result(ssh_event_remove_fd(event, s.process->ready_fd()),
                  "libssh's own clean-up; nothing can be done about its failure here");
    s.output_watched = false;
  }
  s.cancel();
  s.output.end();
  s.input.close();
  if (s.channel != nullptr) {
    ssh_remove_channel_callbacks(s.channel, &s.callbacks);
    if (ssh_channel_is_open(s.channel))
      ignore_result(ssh_channel_close(s.channel),
                    "libssh's own clean-up; nothing can be done about its failure here");
    ssh_channel_free(s.channel);
    s.channel = nullptr;
  }
  if (s.process) {
    if (auto closed = s.process->close(); !closed) server.record_error(closed.error());
  }
  s.input_task.join();
  s.output_task.join();
  term.reset();
  server.active.store(false);
}

void Connection::service() {
  if (!term) return;
  Session& s = *term;
  if (s.ending || s.ctx.done() || (!s.started && server.now() >= s.start_by)) {
    end_session();
    return;
  }
  if (!s.started) return;

  // Client to process, while the input task has room.
  while (!s.input_done && s.input.size() < s.input.capacity()) {
    uint8_t buf[kCopyBuffer];
    int n = ssh_channel_read_nonblocking(s.channel, buf, sizeof buf, 0);
    if (n > 0) {
      if (!server.take_budget(static_cast<size_t>(n))) {
        secure_wipe(buf, sizeof buf);
        end_session();
        return;
      }
      if (server.config.input_observer) server.config.input_observer(static_cast<size_t>(n));
      ByteView chunk(buf, static_cast<size_t>(n));
      // Straight to the terminal unless earlier input still waits for the input task.
      if (s.direct && s.input_queued.load() == 0) {
        auto w = s.process->write_now(chunk);
        if (!w) {
          secure_wipe(buf, sizeof buf);
          end_session();
          return;
        }
        chunk = chunk.subspan(*w);
      }
      if (!chunk.empty()) {
        s.input_queued.fetch_add(1);
        ignore_result(s.input.try_push(SecretBytes(chunk)),
                      "the loop reads only while the queue has room");
      }
      secure_wipe(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(s.channel))) {
      s.input_done = true;  // the process keeps running
      s.input.close();
    } else if (n == SSH_ERROR) {
      end_session();
      return;
    }
    break;
  }

  // Process to client, as the client's window and the unsent bound allow; a chunk that waits
  // holds the output task back.
  if (s.direct) {
    if (!serve_output_directly()) return;
    watch_output(!s.output_end && s.read_begin == s.read_end);
  }
  for (ByteView p = s.output.pending(); !p.empty(); p = s.output.pending()) {
    const size_t room = output_room(s.channel);
    if (room == 0) {
      s.hold_output();
      break;
    }
    int n = ssh_channel_write(s.channel, p.data(), static_cast<uint32_t>(std::min(room, p.size())));
    if (n == SSH_ERROR) {
      s.output.end(Error(kErrClosed));
      end_session();
      return;
    }
    if (n <= 0) break;
    unsent += static_cast<size_t>(n);
    s.output.advance(static_cast<size_t>(n));
  }
  if (!s.direct && s.output.pending().empty()) s.output_waiting.store(false);

  std::optional<ProcessResult> result;
  {
    std::lock_guard lock(s.result_mu);
    result = std::move(s.result);
    s.result.reset();
  }
  if (result) {
    if (result->error) server.record_error(*result->error);
    const uint32_t status = (result->error && result->code == 0) ? 255 : result->code;
    ignore_result(ssh_channel_request_send_exit_status(s.channel, static_cast<int>(status)),
                  "libssh's own clean-up; nothing can be done about its failure here");
    ignore_result(ssh_channel_send_eof(s.channel),
                  "libssh's own clean-up; nothing can be done about its failure here");
    end_session();
  }
}

int loop_timeout_ms(const Connection& c) {
  int ms = 1000;
  if (c.term && !c.term->started) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.term->start_by - c.server.now());
    ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, ms));
  }
  return ms;
}

}  // namespace

void Server::Impl::run_connection(UniqueFd raw) {
  const int fd = raw.get();
  Connection c(*this);
  auto [cctx, ccancel] = Context::with_cancel(ctx);
  c.ctx = cctx;
  c.cancel = ccancel;
  AfterFunc raw_hook = c.ctx.after_func([fd, &c] {
    ::shutdown(fd, SHUT_RDWR);
    c.wake.set();
  });
  auto [hctx, hcancel] =
      Context::with_timeout(c.ctx, config.timings.handshake, *config.timings.clock);
  CancelOnExit end_handshake(hcancel);
  AfterFunc handshake_hook = hctx.after_func([fd] { ::shutdown(fd, SHUT_RDWR); });
  bool handshake_over = false;

  // libssh closes the descriptor it is given; ours stays valid for the hooks until the end. Not
  // blocking: libssh's flush would otherwise wait in send() for a client that does not read,
  // and the loop with it.
  UniqueFd for_libssh(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) for_libssh.reset();
  ssh_session session = ssh_new();
  ssh_event event = nullptr;
  int rc = SSH_ERROR;
  if (session != nullptr && for_libssh.valid()) {
    std::lock_guard lock(bind_mu);
    rc = ssh_bind_accept_fd(bind, session, for_libssh.get());
  }
  if (rc == SSH_OK) {
    ignore_result(for_libssh.release(),
                  "libssh owns the socket now and closes it with the session");
    c.session = session;
    ssh_callbacks_init(&c.server_callbacks);
    c.server_callbacks.userdata = &c;
    c.server_callbacks.auth_pubkey_function = on_auth_pubkey;
    c.server_callbacks.channel_open_request_session_function = on_channel_open;
    ssh_set_server_callbacks(session, &c.server_callbacks);
    ssh_set_message_callback(session, on_message, &c);
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
    rc = ssh_handle_key_exchange(session);
  }
  if (rc == SSH_OK) {
    ssh_set_blocking(session, 0);
    event = ssh_event_new();
    c.event = event;
    if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK ||
        ssh_event_add_fd(event, c.wake.fd(), POLLIN, on_wake, &c) != SSH_OK) {
      rc = SSH_ERROR;
    }
  }
  while (rc == SSH_OK) {
    if (c.authenticated && !handshake_over) {
      handshake_over = true;
      if (!handshake_hook.stop()) break;  // the deadline came first
    }
    if (c.disconnect || c.ctx.done() || (!c.authenticated && hctx.done())) break;
    if (ssh_event_dopoll(event, loop_timeout_ms(c)) == SSH_ERROR &&
        (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      break;
    }
    c.service();
    if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
  }
  c.cancel();
  if (c.term) c.end_session();
  if (event != nullptr) {
    ignore_result(ssh_event_remove_fd(event, c.wake.fd()),
                  "libssh's own clean-up; nothing can be done about its failure here");
    if (rc == SSH_OK || c.session)
      ignore_result(ssh_event_remove_session(event, session),
                    "libssh's own clean-up; nothing can be done about its failure here");
    ssh_event_free(event);
  }
  handshake_hook.stop();
  raw_hook.stop();
  if (session != nullptr) {
    if (c.session) ssh_disconnect(session);
    ssh_free(session);
  }
}

void Server::Impl::accept_loop() {
  for (;;) {
    auto ready = wait_fd(listener.get(), POLLIN, accept_wake);
    if (!ready || !*ready) break;
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    // Every local user can see the port and reach it: only our own user's connections may take
    // a slot, so that no other user's idle ones keep the session's own dial out.
    if (loopback_peer_owner(conn.get()) != ::geteuid()) continue;
    // A full server closes the connection before any SSH byte.
    if (connections_open.fetch_add(1) >= kMaxConnections) {
      connections_open.fetch_sub(1);
      continue;
    }
    platform::set_no_delay(conn.get());  // each keystroke's echo goes out at once
    auto owned = std::make_shared<UniqueFd>(std::move(conn));
    connections.spawn([this, owned] {
      run_connection(std::move(*owned));
      connections_open.fetch_sub(1);
    });
  }
  cancel();
  listener.reset();
  connections.join();
  done.set();
}

Result<std::shared_ptr<Server>> Server::start(const Context& ctx, ServerConfig config) {
  if (config.port < 0 || config.port > 65535 || !config.host_key || !config.authorized_key ||
      !config.backend || config.timings.clock == nullptr) {
    return fail(kErrArguments);
  }
  if (!config.unlimited_bytes && (config.max_bytes < 1 || config.max_bytes > kMaxServerBytes)) {
    return fail(kErrArguments);
  }
  if (auto left = ctx.time_left()) {
    if (*left <= std::chrono::nanoseconds::zero() || *left > kMaxLifetime) {
      return fail(kErrArguments);
    }
  } else if (!config.unbounded || !ctx.can_end()) {
    return fail(kErrArguments);
  }
  if (config.host_key->public_key().type() != kKeyTypeEd25519 ||
      config.authorized_key->type() != kKeyTypeEd25519) {
    return fail(kErrArguments);
  }
  CADREM_TRY(ctx.check());
  ensure_libssh();

  auto impl = std::make_shared<Impl>();
  impl->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) return fail(kErrPortUnavailable);
  int one = 1;
  ignore_result(::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one),
                "without it a port just left in TIME_WAIT cannot be taken again; the bind says so");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(config.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(impl->listener.get(), 16) < 0 ||
      ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return fail(kErrPortUnavailable);
  }
  impl->port = ntohs(addr.sin_port);

  impl->bind = ssh_bind_new();
  ssh_key host = ssh_key_dup(static_cast<ssh_key>(config.host_key->native()));
  bool no = false;
  if (impl->bind == nullptr || host == nullptr ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, host) != SSH_OK) {
    if (host != nullptr) ssh_key_free(host);
    return fail(kErrKeyInvalid);
  }
  const std::pair<ssh_bind_options_e, const char*> options[] = {
      {SSH_BIND_OPTIONS_BANNER, "Cadrem"},
      {SSH_BIND_OPTIONS_KEY_EXCHANGE, detail::kKeyExchanges},
      {SSH_BIND_OPTIONS_CIPHERS_C_S, detail::kCiphers},
      {SSH_BIND_OPTIONS_CIPHERS_S_C, detail::kCiphers},
      {SSH_BIND_OPTIONS_HMAC_C_S, detail::kMacs},
      {SSH_BIND_OPTIONS_HMAC_S_C, detail::kMacs},
      {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, detail::kHostKeyTypes},
      {SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, detail::kHostKeyTypes},
  };
  for (const auto& [option, value] : options) {
    if (ssh_bind_options_set(impl->bind, option, value) != SSH_OK) {
      return fail(kErrSystem, "SSH server option");
    }
  }

  impl->remaining.store(config.max_bytes);
  impl->config = std::move(config);
  auto [sctx, scancel] = Context::with_cancel(ctx);
  impl->ctx = sctx;
  impl->cancel = scancel;
  Impl* raw = impl.get();
  impl->accept_hook = impl->ctx.after_func([raw] { raw->accept_wake.set(); });
  impl->accept_thread.spawn([raw] { raw->accept_loop(); });
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  ignore_result(close(), "the caller that wanted the error asked for it");
  impl_->accept_thread.join();
  impl_->accept_hook.stop();
}

std::string Server::addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

const Waitable& Server::done() const { return impl_->done; }

Status Server::close() {
  std::call_once(impl_->stop_once, [this] {
    impl_->cancel();
    impl_->accept_wake.set();
  });
  impl_->done.wait();
  std::lock_guard lock(impl_->err_mu);
  if (impl_->err) return fail(*impl_->err);
  return ok();
}

}  // namespace cadrem::sshterminal
