// The loopback server against the real OpenSSH client (and a libssh client where OpenSSH cannot
// make the case), with the real shell back-end as an ordinary user.
#include "terminal/sshterminal/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/testing.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/fd.h"
#include "terminal/sshterminal/testing/ssh_fixture.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::sshterminal {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::run_shell;
using testing::SshFixture;

int port_of(const Server& s) { return std::stoi(s.addr().substr(s.addr().rfind(':') + 1)); }

struct NeverStarted final : Backend {
  std::string description() const override { return ""; }
  Result<std::unique_ptr<Process>> start(const Context&, Size, std::string_view) override {
    return fail(kErrUnsupported);
  }
};

UniqueFd dial(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What arrives within `limit`, up to the first line feed or the end.
std::string read_line(int fd, std::chrono::milliseconds limit, bool* eof = nullptr) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Server> start(ServerConfig c = {}) {
    auto backend = new_backend_at("bash", "/tmp");
    EXPECT_TRUE(backend) << backend.error().text();
    if (!c.backend) c.backend = *backend;
    c.host_key = fx.host_key();
    c.authorized_key = fx.client_key();
    if (c.max_bytes == 0) c.unlimited_bytes = true;
    c.unbounded = true;
    if (!c.timings.clock) c.timings.clock = &real_steady_clock();
    auto s = Server::start(ctx, std::move(c));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    fx.pin_host(port_of(**s));
    return *s;
  }
  // The last session may still be closing after its client has gone, and while it holds the one
  // session slot a new channel is refused: by default a command waits for the slot.
  testing::Run ssh(const Server& s, const std::string& extra, const std::string& command,
                   const std::string& user = "cadrem", const std::string& key = "id",
                   bool wait_for_slot = true) {
    const std::string line = fx.ssh_command(port_of(s), extra, command, user, key) + " </dev/null";
    testing::Run r = run_shell(line);
    for (int i = 0; wait_for_slot && i < 50 &&
                    r.output.find("open failed: administratively prohibited") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(100ms);
      r = run_shell(line);
    }
    return r;
  }

  SshFixture fx;
  std::pair<Context, Canceler> made = Context::with_cancel(Context::background());
  Context& ctx = made.first;
  CancelOnExit end{made.second};
};

TEST(ServerConfigTest, RefusedBeforeListening) {
  auto key = generate_key();
  ASSERT_TRUE(key);
  auto base = [&] {
    ServerConfig c;
    c.host_key = *key;
    c.authorized_key = (*key)->public_key();
    c.backend = std::make_shared<NeverStarted>();
    c.unlimited_bytes = true;
    c.timings.clock = &real_steady_clock();
    c.unbounded = true;
    return c;
  };
  auto [live, cancel] = Context::with_cancel(Context::background());
  CancelOnExit end(cancel);
  auto [far, far_cancel] = Context::with_timeout(Context::background(), 73h, real_steady_clock());
  CancelOnExit end_far(far_cancel);
  auto [near, near_cancel] =
      Context::with_timeout(Context::background(), 72h - 1min, real_steady_clock());
  CancelOnExit end_near(near_cancel);
  auto [gone, gone_cancel] = Context::with_cancel(Context::background());
  gone_cancel();
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> change;
    const Context* ctx;
    std::string want;
  } cases[] = {
      {"port 65536", [](ServerConfig& c) { c.port = 65536; }, &live, std::string(kErrArguments)},
      {"port -1", [](ServerConfig& c) { c.port = -1; }, &live, std::string(kErrArguments)},
      {"no backend", [](ServerConfig& c) { c.backend.reset(); }, &live, std::string(kErrArguments)},
      {"no key", [](ServerConfig& c) { c.authorized_key.reset(); }, &live,
       std::string(kErrArguments)},
      {"not ed25519", [](ServerConfig& c) { c.authorized_key->blob[10] = 'x'; }, &live,
       std::string(kErrArguments)},
      {"budget 0", [](ServerConfig& c) { c.unlimited_bytes = false; }, &live,
       std::string(kErrArguments)},
      {"budget over 64 MiB",
       [](ServerConfig& c) {
         c.unlimited_bytes = false;
         c.max_bytes = kMaxServerBytes + 1;
       },
       &live, std::string(kErrArguments)},
      {"73 hours away", [](ServerConfig&) {}, &far, std::string(kErrArguments)},
      {"no deadline, bounded", [](ServerConfig& c) { c.unbounded = false; }, &live,
       std::string(kErrArguments)},
      {"cannot end", [](ServerConfig&) {}, nullptr, std::string(kErrArguments)},
      {"ended", [](ServerConfig&) {}, &gone, "context canceled"},
      {"just within 72 hours", [](ServerConfig& c) { c.unbounded = false; }, &near, "ok"},
      {"budget 64 MiB",
       [](ServerConfig& c) {
         c.unlimited_bytes = false;
         c.max_bytes = kMaxServerBytes;
       },
       &live, "ok"},
  };
  for (const Case& c : cases) {
    ServerConfig config = base();
    c.change(config);
    Context background;
    auto s = Server::start(c.ctx ? *c.ctx : background, std::move(config));
    EXPECT_EQ(code_of(s), c.want) << c.name;
    if (s) {
      EXPECT_EQ((*s)->addr().rfind("127.0.0.1:", 0), 0u);
      EXPECT_GT(port_of(**s), 0);
      EXPECT_TRUE((*s)->close());
    }
  }
}

TEST_F(ServerTest, CommandsExitStatusAndVersion) {
  CADREM_AS_ORDINARY_USER();
  auto s = start();
  ASSERT_TRUE(s);
  UniqueFd raw = dial(port_of(*s));
  EXPECT_EQ(read_line(raw.get(), 10s), "SSH-2.0-Cadrem\r\n");
  raw.reset();

  auto r = ssh(*s, "-T", "echo hello; exit 3");
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("hello"), std::string::npos) << r.output;
  // Without a terminal -tt sends a 0 by 0 pty-req, which is refused.
  r = ssh(*s, "-tt", "true");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("PTY allocation request failed"), std::string::npos) << r.output;
  // Without a pty-req the shell still runs on a terminal, of 80 by 24.
  r = ssh(*s, "-T", "stty size");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("24 80"), std::string::npos) << r.output;
  r = ssh(*s, "-T", std::string(4097, 'x'));
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("exec request failed"), std::string::npos) << r.output;
  EXPECT_EQ(ssh(*s, "-T", ": " + std::string(4094, 'x')).status, 0);
  EXPECT_TRUE(s->close());
}

TEST_F(ServerTest, OnlyTheUserAndKeyAndSessionsAreAccepted) {
  CADREM_AS_ORDINARY_USER();
  auto s = start();
  ASSERT_TRUE(s);
  auto r = ssh(*s, "-T", "true", "root");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
  r = ssh(*s, "-T", "true", "cadrem", "other");
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
  r = ssh(*s, "-W 127.0.0.1:22", "", "cadrem", "id", /*wait_for_slot=*/false);
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("open failed"), std::string::npos) << r.output;
  EXPECT_EQ(ssh(*s, "-T", "true").status, 0);
}

TEST_F(ServerTest, OneSessionAtATime) {
  CADREM_AS_ORDINARY_USER();
  auto s = start();
  ASSERT_TRUE(s);
  FILE* first = ::popen(
      (fx.ssh_command(port_of(*s), "-T", "echo started; sleep 3") + " </dev/null").c_str(), "r");
  ASSERT_NE(first, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, first), nullptr);
  EXPECT_STREQ(line, "started\r\n");  // the terminal turns line feeds into CR LF
  testing::Run second = ssh(*s, "-T", "true", "cadrem", "id", /*wait_for_slot=*/false);
  EXPECT_EQ(second.status, 255) << second.output;
  EXPECT_NE(second.output.find("open failed"), std::string::npos) << second.output;
  EXPECT_EQ(::pclose(first), 0);
  EXPECT_EQ(ssh(*s, "-T", "true").status, 0);
}

TEST_F(ServerTest, FifthConnectionClosedAtOnce) {
  CADREM_AS_ORDINARY_USER();
  auto s = start();
  ASSERT_TRUE(s);
  std::vector<UniqueFd> open;
  for (int i = 0; i < kMaxConnections; ++i) {
    open.push_back(dial(port_of(*s)));
    EXPECT_EQ(read_line(open.back().get(), 10s), "SSH-2.0-Cadrem\r\n");
  }
  UniqueFd fifth = dial(port_of(*s));
  bool eof = false;
  EXPECT_EQ(read_line(fifth.get(), 10s, &eof), "");
  EXPECT_TRUE(eof);
  open.clear();
  // A slot comes free once a connection task has ended, however long a loaded machine takes to
  // end one; until then each try is closed at once.
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       line.empty() && std::chrono::steady_clock::now() < until;) {
    UniqueFd again = dial(port_of(*s));
    line = read_line(again.get(), 10s);
    if (line.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(line, "SSH-2.0-Cadrem\r\n");
}

// Our own connections get in whatever socket they come from: an IPv6 one reaches the IPv4
// listener through its v4-mapped address and is listed in the kernel's other table.
TEST_F(ServerTest, OwnIpv6SocketGetsIn) {
  CADREM_AS_ORDINARY_USER();
  auto s = start();
  ASSERT_TRUE(s);
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port_of(*s)));
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(read_line(fd.get(), 10s), "SSH-2.0-Cadrem\r\n");
}

TEST_F(ServerTest, ByteBudgetStopsTheServer) {
  CADREM_AS_ORDINARY_USER();
  ServerConfig c;
  c.max_bytes = 100;
  auto s = start(std::move(c));
  ASSERT_TRUE(s);
  auto r = ssh(*s, "-T", "head -c 1000 /dev/zero | tr '\\0' x; sleep 5");
  EXPECT_NE(r.status, 0);
  auto closed = s->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kErrLimit);
}

// OpenSSH always asks for a shell or a command; a libssh client can open a channel and wait.
TEST_F(ServerTest, ChannelWithoutRequestCloses) {
  CADREM_AS_ORDINARY_USER();
  ServerConfig c;
  c.timings.start = 1s;
  auto s = start(std::move(c));
  ASSERT_TRUE(s);
  ssh_session session = ssh_new();
  unsigned int port = static_cast<unsigned int>(port_of(*s));
  bool no = false;
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, "cadrem");
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ASSERT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(fx.key_path("id").c_str(), nullptr, nullptr, nullptr, &key),
            SSH_OK);
  ASSERT_EQ(ssh_userauth_publickey(session, nullptr, key), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(session);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  auto begun = std::chrono::steady_clock::now();
  char buf[16];
  EXPECT_EQ(ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20000), 0);
  EXPECT_TRUE(ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
  ssh_channel_free(ch);
  ssh_key_free(key);
  ssh_disconnect(session);
  ssh_free(session);
}

// Output held in memory and given out through the blocking calls alone (no descriptor to poll),
// as a back-end without a terminal of its own serves it. `exited`: the process has ended at once,
// leaving all of it to be read; `pace`: each read takes that long.
class MemoryOutput final : public Process {
 public:
  MemoryOutput(std::shared_ptr<const std::string> data, bool exited,
               std::chrono::milliseconds pace)
      : data_(std::move(data)), exited_(exited), pace_(pace) {}
  Status close() override {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
    return ok();
  }
  Result<size_t> read(std::span<uint8_t> buf) override {
    std::this_thread::sleep_for(pace_);
    std::lock_guard lock(m_);
    if (closed_) return fail(kErrClosed);
    if (offset_ == data_->size()) {
      drained_ = true;
      cv_.notify_all();
      return fail(kErrEndOfInput);
    }
    const size_t n = std::min(buf.size(), data_->size() - offset_);
    std::memcpy(buf.data(), data_->data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status resize(Size) override { return ok(); }
  Exit wait() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return exited_ || drained_ || closed_; });
    return Exit{};
  }
  Result<size_t> write(ByteView data) override { return data.size(); }

 private:
  std::shared_ptr<const std::string> data_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t offset_ = 0;
  const bool exited_;
  const std::chrono::milliseconds pace_;
  bool drained_ = false, closed_ = false;
};

struct MemoryBackend final : Backend {
  std::shared_ptr<const std::string> data;
  bool exited = false;
  std::chrono::milliseconds pace{0};
  std::string description() const override { return "memory"; }
  Result<std::unique_ptr<Process>> start(const Context&, Size, std::string_view) override {
    return std::unique_ptr<Process>(std::make_unique<MemoryOutput>(data, exited, pace));
  }
};

// A process that has exited and whose output comes slowly, to a client that takes all of it at
// once: nothing waits for the client, but the output still moves, for several drains.
TEST_F(ServerTest, OutputThatKeepsComingAfterTheExitIsNotCutShort) {
  CADREM_AS_ORDINARY_USER();
  auto memory = std::make_shared<MemoryBackend>();
  memory->data = std::make_shared<std::string>(64 * 16384, 'x');  // 64 reads
  memory->exited = true;
  memory->pace = 10ms;
  ServerConfig c;
  c.backend = memory;
  c.timings.drain = 150ms;
  auto s = start(std::move(c));
  ASSERT_TRUE(s);
  auto r = ssh(*s, "-T", "cat");
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 200);
  EXPECT_EQ(r.output.size(), memory->data->size());
  EXPECT_TRUE(s->close());
}

size_t third_field(const char* path) {
  std::ifstream in(path);
  size_t a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return c;
}

// A client that opens its window to 2^31-1 and then reads nothing holds the output back: the
// server takes from the process only what its bound and the kernel's buffers hold, and once the
// client reads, every byte arrives in order. Through the terminal's descriptor (the real shell)
// and through the blocking calls, also of a process that has exited with all its output still
// to be read, for much longer than the drain after an exit.
TEST_F(ServerTest, OutputForAClientThatDoesNotReadIsHeldBack) {
  CADREM_AS_ORDINARY_USER();
  constexpr int kClientBuffer = 64 * 1024;
  // Our bound, the server's send buffer at its largest, the client's receive buffer (the
  // kernel doubles what is set) and a chunk or two in flight.
  const size_t bound = kMaxUnsentOutput + third_field("/proc/sys/net/ipv4/tcp_wmem") +
                       4 * kClientBuffer + 2 * 1024 * 1024;
  auto data = std::make_shared<std::string>(bound + 8 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (char& c : *data) {  // no line feed, which the terminal would turn into CR LF
    x = x * 1103515245 + 12345;
    c = alphabet[(x >> 16) % 62];
  }
  const std::string file = fx.dir() + "/output";
  std::ofstream(file, std::ios::binary) << *data;

  struct Case {
    const char* name;
    bool shell, exited;
  };
  for (const Case& k : {Case{"shell", true, false}, Case{"blocking calls", false, false},
                        Case{"blocking calls after the exit", false, true}}) {
    SCOPED_TRACE(k.name);
    std::atomic<size_t> taken{0};
    ServerConfig c;
    if (!k.shell) {
      auto memory = std::make_shared<MemoryBackend>();
      memory->data = data;
      memory->exited = k.exited;
      c.backend = memory;
    }
    c.timings.drain = 300ms;
    c.output_observer = [&](ByteView b) { taken += b.size(); };
    auto s = start(std::move(c));
    ASSERT_TRUE(s);

    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &kClientBuffer, sizeof kClientBuffer),
              0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_of(*s)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ssh_session session = ssh_new();
    int fd = sock.release();  // libssh closes it
    bool no = false;
    ssh_options_set(session, SSH_OPTIONS_FD, &fd);
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_USER, "cadrem");
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ASSERT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
    ssh_key key = nullptr;
    ASSERT_EQ(
        ssh_pki_import_privkey_file(fx.key_path("id").c_str(), nullptr, nullptr, nullptr, &key),
        SSH_OK);
    ASSERT_EQ(ssh_userauth_publickey(session, nullptr, key), SSH_AUTH_SUCCESS);
    ssh_channel ch = ssh_channel_new(session);
    ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
    // Asking for that much at once opens the window that far; nothing has been sent yet.
    std::string buf(1024 * 1024, '\0');
    EXPECT_EQ(ssh_channel_read_timeout(ch, buf.data(), 0x7fffffff, 0, 10), 0);
    ASSERT_EQ(ssh_channel_request_exec(ch, ("cat " + file).c_str()), SSH_OK);

    // Not reading: what the server takes grows until it is held back, and stays there.
    size_t last = 0;
    int still = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         still < 10 && taken.load() <= bound && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      const size_t now = taken.load();
      still = now == last && now > 0 ? still + 1 : 0;
      last = now;
    }
    EXPECT_EQ(still, 10) << "took " << taken.load();
    EXPECT_LE(taken.load(), bound);

    std::string got;
    for (;;) {
      int n = ssh_channel_read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), data->size());
    EXPECT_TRUE(got == *data);
    EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
    ssh_channel_free(ch);
    ssh_key_free(key);
    ssh_disconnect(session);
    ssh_free(session);
    EXPECT_TRUE(s->close());
  }
}

}  // namespace
}  // namespace cadrem::sshterminal
