// The client's libssh session runs on the calling thread's event loop; the input and resize
// tasks hand it their bytes and sizes, except that the input task writes a keystroke into the
// session itself while the loop waits (the two take turns on a lock), so that no wake-up of the
// loop comes between the key and the wire. As in the server, shutting the raw socket down ends
// any libssh call blocked on it when the run or the handshake runs out.
#include "terminal/sshterminal/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "platform/net/tcp.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/libssh_init.h"
#include "terminal/sshterminal/loop_io.h"

namespace cadrem::sshterminal {
namespace {

using detail::Handoff;
using namespace std::chrono_literals;

constexpr size_t kInputBuffer = 4096;
constexpr size_t kOutputBuffer = 16384;

struct ClientState {
  WakeFd wake;
  std::atomic<bool> input_ended{false};
  std::atomic<bool> cut{false};
  std::mutex resize_mu;
  std::optional<Size> resize;
  std::optional<uint32_t> exit_status;
  bool channel_closed = false;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ClientState*>(userdata)->exit_status = static_cast<uint32_t>(status);
}

void on_close(ssh_session, ssh_channel, void* userdata) {
  static_cast<ClientState*>(userdata)->channel_closed = true;
}

int on_client_wake(socket_t, int, void* userdata) {
  static_cast<ClientState*>(userdata)->wake.clear();
  return 0;
}

Error ssh_failure(std::string_view code, ssh_session s) { return Error(code, ssh_get_error(s)); }

// Owns what connect makes and puts it back in the order the session was built.
struct Cleanup {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  ssh_event event = nullptr;
  int wake_fd = -1;
  ~Cleanup() {
    if (event != nullptr) {
      if (wake_fd >= 0)
        ignore_result(ssh_event_remove_fd(event, wake_fd),
                      "libssh's own clean-up; nothing can be done about its failure here");
      ignore_result(ssh_event_remove_session(event, session),
                    "libssh's own clean-up; nothing can be done about its failure here");
      ssh_event_free(event);
    }
    if (channel != nullptr) {
      if (ssh_channel_is_open(channel))
        ignore_result(ssh_channel_close(channel),
                      "libssh's own clean-up; nothing can be done about its failure here");
      ssh_channel_free(channel);
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

}  // namespace

Status connect(const Context& ctx, const ClientConfig& config) {
  CADREM_ASSIGN(const uint32_t status, run_session(ctx, config));
  if (status == 0) return ok();
  return fail(std::string(kErrRemoteExit) + "_" + std::to_string(status));
}

Result<uint32_t> run_session(const Context& ctx, const ClientConfig& config) {
  if (!config.identity || !config.host_key || config.input == nullptr || config.output == nullptr ||
      config.error_output == nullptr || config.clock == nullptr) {
    return fail(kErrArguments);
  }
  CADREM_TRY(ctx.check());
  ensure_libssh();
  auto [run, cancel_run] = Context::with_cancel(ctx);
  CancelOnExit end_run(cancel_run);

  Result<UniqueFd> dialled =
      config.dial ? config.dial(run) : platform::dial_tcp(run, config.address, 10s);
  if (!dialled) return fail(dialled.error());
  UniqueFd conn = std::move(*dialled);
  const int fd = conn.get();
  ClientState st;
  AfterFunc raw_hook = run.after_func([fd, &st] {
    ::shutdown(fd, SHUT_RDWR);
    st.wake.set();
  });
  struct StopHook {
    AfterFunc& h;
    ~StopHook() { h.stop(); }
  } stop_raw{raw_hook};
  auto [handshake, end_handshake] =
      Context::with_timeout(run, config.handshake_timeout, *config.clock);
  CancelOnExit end_hs(end_handshake);
  AfterFunc handshake_hook = handshake.after_func([fd] { ::shutdown(fd, SHUT_RDWR); });
  StopHook stop_hs{handshake_hook};

  Cleanup c;
  c.session = ssh_new();
  if (c.session == nullptr) return fail(kErrSystem, "ssh_new");
  // libssh closes the descriptor it is given; ours stays valid for the hooks until the end.
  int for_libssh = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (for_libssh < 0) return fail(system_error("dup"));
  std::string host = config.address;
  if (auto hp = platform::split_host_port(config.address)) host = hp->first;
  if (host.empty()) host = "cadrem-terminal";
  bool no = false;
  long timeout = std::max<long>(1, static_cast<long>(config.handshake_timeout.count() / 1000));
  ssh_options_set(c.session, SSH_OPTIONS_FD, &for_libssh);
  const std::pair<ssh_options_e, const void*> options[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_HOST, host.c_str()},
      {SSH_OPTIONS_USER, detail::kUser},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_HOSTKEYS, detail::kHostKeyTypes},
      {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, detail::kHostKeyTypes},
      {SSH_OPTIONS_KEY_EXCHANGE, detail::kKeyExchanges},
      {SSH_OPTIONS_CIPHERS_C_S, detail::kCiphers},
      {SSH_OPTIONS_CIPHERS_S_C, detail::kCiphers},
      {SSH_OPTIONS_HMAC_C_S, detail::kMacs},
      {SSH_OPTIONS_HMAC_S_C, detail::kMacs},
      {SSH_OPTIONS_COMPRESSION, "no"},
      {SSH_OPTIONS_TIMEOUT, &timeout},
  };
  for (const auto& [option, value] : options) {
    if (ssh_options_set(c.session, option, value) != SSH_OK) {
      return fail(ssh_failure(kErrHandshakeFailed, c.session));
    }
  }
  if (ssh_connect(c.session) != SSH_OK) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(ssh_failure(kErrHandshakeFailed, c.session));
  }
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(c.session, &server_key) != SSH_OK) {
    return fail(ssh_failure(kErrHandshakeFailed, c.session));
  }
  auto offered = public_key_of(server_key);
  ssh_key_free(server_key);
  if (!offered || *offered != *config.host_key) return fail(kErrHostKeyMismatch);
  if (ssh_userauth_publickey(c.session, nullptr, static_cast<ssh_key>(config.identity->native())) !=
      SSH_AUTH_SUCCESS) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(ssh_failure(kErrAuthFailed, c.session));
  }
  if (!handshake_hook.stop()) return fail(kErrHandshakeFailed, "time-out");

  c.channel = ssh_channel_new(c.session);
  if (c.channel == nullptr || ssh_channel_open_session(c.channel) != SSH_OK) {
    return fail(ssh_failure(kErrSessionFailed, c.session));
  }
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &st;
  callbacks.channel_exit_status_function = on_exit_status;
  callbacks.channel_close_function = on_close;
  ssh_set_channel_callbacks(c.channel, &callbacks);
  struct RemoveCallbacks {
    ssh_channel ch;
    ssh_channel_callbacks cb;
    ~RemoveCallbacks() { ssh_remove_channel_callbacks(ch, cb); }
  } remove_callbacks{c.channel, &callbacks};

  auto* view = dynamic_cast<TerminalView*>(config.input);
  const bool interactive = config.command.empty();
  if (view != nullptr) CADREM_TRY(view->interactive(true));
  struct ViewOff {
    TerminalView* v;
    ~ViewOff() {
      if (v) ignore_result(v->interactive(false), "the session is over either way");
    }
  } view_off{view};

  if (!interactive) {
    if (ssh_channel_request_exec(c.channel, config.command.c_str()) != SSH_OK) {
      return fail(ssh_failure(kErrSessionFailed, c.session));
    }
  } else {
    Size size = kDefaultSize;
    if (view != nullptr && view->size().valid()) size = view->size();
    if (ssh_channel_request_pty_size(c.channel, "xterm-256color", static_cast<int>(size.columns),
                                     static_cast<int>(size.rows)) != SSH_OK ||
        ssh_channel_request_shell(c.channel) != SSH_OK) {
      return fail(ssh_failure(kErrSessionFailed, c.session));
    }
  }

  CADREM_ASSIGN(CancellableInput input, cancellable_input(run, config.input));
  ssh_set_blocking(c.session, 0);
  c.event = ssh_event_new();
  if (c.event == nullptr || ssh_event_add_session(c.event, c.session) != SSH_OK ||
      ssh_event_add_fd(c.event, st.wake.fd(), POLLIN, on_client_wake, &st) != SSH_OK) {
    input.close();
    return fail(kErrSystem, "ssh event");
  }
  c.wake_fd = st.wake.fd();

  std::mutex ssh_mu;  // whoever holds it may use the session
  Handoff to_remote(st.wake);
  // Straight into the session when the loop waits and the window has room; what is left goes
  // through the loop, which is then the only writer until it has taken it.
  auto send = [&](ByteView chunk) -> Status {
    if (std::unique_lock lock(ssh_mu, std::try_to_lock); lock.owns_lock()) {
      const uint32_t window = ssh_channel_window_size(c.channel);
      const int n =
          window == 0
              ? 0
              : ssh_channel_write(c.channel, chunk.data(),
                                  static_cast<uint32_t>(std::min<size_t>(window, chunk.size())));
      if (n > 0) chunk = chunk.subspan(static_cast<size_t>(n));
      // What libssh could not send yet goes out when the loop polls the socket writable.
      if ((ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0) st.wake.set();
    }
    if (chunk.empty()) return ok();
    return to_remote.put(run, chunk);
  };
  TaskGroup input_task;
  input_task.spawn([&] {
    SecretBytes buf(kInputBuffer);
    while (!run.done()) {
      auto n = input.reader->read(buf.span());
      if (!n) break;
      ByteView chunk = buf.view().first(*n);
      if (interactive) {
        auto cut = std::find(chunk.begin(), chunk.end(), kCutByte);
        if (cut != chunk.end()) {
          auto before = chunk.first(static_cast<size_t>(cut - chunk.begin()));
          if (!before.empty()) ignore_result(send(before), "the cut ends it anyway");
          st.cut.store(true);
          st.wake.set();
          break;
        }
      }
      if (!send(chunk)) break;
    }
    st.input_ended.store(true);
    st.wake.set();
  });
  TaskGroup resize_task;
  if (interactive && view != nullptr) {
    resize_task.spawn([&] {
      for (;;) {
        auto next = view->resize_events().pop(run);
        if (!next) return;
        if (!next->valid()) continue;
        std::lock_guard lock(st.resize_mu);
        st.resize = *next;
        st.wake.set();
      }
    });
  }

  bool eof_sent = false;
  std::optional<Error> failure;
  SecretBytes out(kOutputBuffer);
  std::unique_lock session_lock(ssh_mu);
  // The handshake may have read output already: the first round looks before it waits.
  bool idle = false;
  while (!run.done()) {
    if (idle) {
      // Waits on the socket without the session, which the input task may use meanwhile.
      const bool out_pending = (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0;
      pollfd p[2] = {{fd, static_cast<short>(POLLIN | (out_pending ? POLLOUT : 0)), 0},
                     {st.wake.fd(), POLLIN, 0}};
      session_lock.unlock();
      ignore_result(::poll(p, 2, 1000), "woken or not, the loop looks at the session again");
      session_lock.lock();
    }
    ignore_result(ssh_event_dopoll(c.event, 0), "an error shows in the session's status below");
    bool progress = true;
    while (progress && !failure) {
      progress = false;
      for (int is_stderr : {0, 1}) {
        int n = ssh_channel_read_nonblocking(c.channel, out.data(), kOutputBuffer, is_stderr);
        if (n > 0) {
          Writer* w = is_stderr ? config.error_output : config.output;
          if (auto wr = w->write(out.view().first(static_cast<size_t>(n))); !wr) {
            failure = wr.error();
          }
          progress = true;
        }
      }
    }
    if (failure) break;
    for (ByteView p = to_remote.pending(); !p.empty(); p = to_remote.pending()) {
      uint32_t window = ssh_channel_window_size(c.channel);
      if (window == 0) break;
      int n = ssh_channel_write(c.channel, p.data(),
                                static_cast<uint32_t>(std::min<size_t>(window, p.size())));
      if (n <= 0) {
        to_remote.end(Error(kErrClosed));
        break;
      }
      to_remote.advance(static_cast<size_t>(n));
    }
    if (st.cut.load() && to_remote.pending().empty()) {
      ssh_set_blocking(c.session, 1);
      ignore_result(ssh_blocking_flush(c.session, 2000), "what came before the cut goes out");
      cancel_run();
      break;
    }
    if (st.input_ended.load() && !eof_sent && to_remote.pending().empty()) {
      ignore_result(ssh_channel_send_eof(c.channel),
                    "libssh's own clean-up; nothing can be done about its failure here");
      eof_sent = true;
    }
    {
      std::lock_guard lock(st.resize_mu);
      if (st.resize) {
        ignore_result(ssh_channel_change_pty_size(c.channel, static_cast<int>(st.resize->columns),
                                                  static_cast<int>(st.resize->rows)),
                      "libssh's own clean-up; nothing can be done about its failure here");
        st.resize.reset();
      }
    }
    if (st.channel_closed || ssh_channel_is_closed(c.channel) ||
        (ssh_get_status(c.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      break;
    }
    // Looking takes in what has come, the exit status or the close among them: then the next
    // round reads it before it checks again, and the loop waits only when nothing came.
    idle = ssh_channel_poll(c.channel, 0) <= 0 && ssh_channel_poll(c.channel, 1) <= 0 &&
           !st.channel_closed && !ssh_channel_is_closed(c.channel) &&
           (ssh_get_status(c.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }
  session_lock.unlock();
  // Whether the caller's context ended the session is read before the run ends: ending it shuts
  // the socket down, and what that sets off at the other end of the socket (a relay that then
  // closes and cancels the caller's context) must not turn a session that ended by itself, with
  // its exit status, into a cancelled one.
  const std::optional<Error> ended_by_caller = ctx.err();
  cancel_run();
  input.close();
  to_remote.end();
  input_task.join();
  resize_task.join();

  if (ended_by_caller) return fail(*ended_by_caller);
  if (failure) return fail(*failure);
  if (st.exit_status) return *st.exit_status;
  return fail(kErrExitStatusMissing);
}

}  // namespace cadrem::sshterminal
