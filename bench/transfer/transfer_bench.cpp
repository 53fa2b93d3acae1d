// File transfer on loopback, all in one run: the engine over the in-memory channel pair, two
// managers over a real link (with the payload channel's own throughput beside it), and the
// baselines scp and rsync over an sshd of the benchmark's own and a plain TCP file copy. The
// link's receiving end runs in a process of its own, as on the other device (peer_process.h).
// A 1 GiB file, and 20 files of 50 MiB with one session each (TRANSFER_BENCH_MIB scales both).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/encoding.h"
#include "core/random.h"
#include "loopback_link.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/payload/channel.h"
#include "peer/rtc/engine.h"
#include "peer_process.h"
#include "service.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/manager.h"
#include "transfer/filetransfer/receiver.h"
#include "transfer/filetransfer/sender.h"
#include "transfer/filetransfer/testing/ftpair.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace cadrem::filetransfer;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

namespace {

constexpr double kMB = 1e6;

double secs_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}
double child_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  uint64_t bytes = 0;
  double seconds = 0;       // accept to commit
  double hash_seconds = 0;  // the sender's preparation, timed apart
  double cpu = 0;           // both sides, this process and its children
  double first_byte = 0;    // seconds from accept to the first data byte
  double peer_rss = 0;      // the receiving process's peak RSS after it, MiB (managers only)
  double mb_s() const { return double(bytes) / kMB / seconds; }
  double cpu_per_gib() const { return cpu / (double(bytes) / double(1ull << 30)); }
};

void add(Run& total, const Run& r) {
  total.bytes += r.bytes;
  total.seconds += r.seconds;
  total.hash_seconds += r.hash_seconds;
  total.cpu += r.cpu;
  total.first_byte = total.first_byte == 0 ? r.first_byte : total.first_byte;
}

void report(const char* what, const Run& r) {
  std::printf("%-34s %8.1f MB/s  hash %6.2f s  cpu %5.2f s/GiB  first byte %6.1f ms\n", what,
              r.mb_s(), r.hash_seconds, r.cpu_per_gib(), r.first_byte * 1e3);
}

int run_command(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool same_content(const std::string& a, const std::string& b) {
  return run_command({"cmp", "-s", a, b}) == 0;
}

// ---- (a) the engine over the in-memory pair ----

Run engine_run(const std::string& src, const std::string& target,
               const testing::FtPairOptions& options = {}, testing::FtPairResult* out = nullptr) {
  Run r;
  auto t0 = Steady::now();
  auto offer = testing::prepare(src);
  if (!offer) die("prepare: " + offer.error().text());
  r.hash_seconds = secs_since(t0);
  testing::FtPairOptions o = options;
  o.keep_progress = false;
  std::atomic<bool> first{false};
  Steady::time_point start;
  double first_at = 0;
  auto watch = o.on_receiver_message;
  o.on_receiver_message = [&](ByteView m) {
    if (!first.load() && m.size() > 2 && m[0] == kFrameMagic && m[2] == kFrameData) {
      first_at = secs_since(start);
      first.store(true);
    }
    if (watch) watch(m);
  };
  const double cpu0 = cpu_seconds();
  start = Steady::now();
  auto res = testing::run_ftpair(Context(), src, target, *offer, o);
  r.seconds = secs_since(start);
  r.cpu = cpu_seconds() - cpu0;
  r.first_byte = first_at;
  if (!res) die("ftpair: " + res.error().text());
  r.bytes = res->data_bytes;
  if (out) *out = std::move(*res);
  return r;
}

// What one 8 MiB checkpoint costs: the partial file flushed and the journal replaced.
double checkpoint_cost(const std::string& dir) {
  std::string src = dir + "/ck.src";
  testing::write_pattern(src, 8 * kCheckpointInterval);
  auto offer = testing::prepare(src);
  if (!offer) die("prepare");
  std::string target = dir + "/ck.bin";
  auto cp = open_checkpoint(Context(), target, nullptr, *offer);
  if (!cp) die("checkpoint: " + cp.error().text());
  std::vector<uint8_t> block(kCheckpointInterval, 0x11);
  double total = 0;
  int fd = ::open(src.c_str(), O_RDONLY);
  for (int i = 1; i <= 8; ++i) {
    if (::read(fd, block.data(), block.size()) != ssize_t(block.size())) die("read");
    if (!(*cp)->file()->write(block)) die("write");
    // The digest's value is not what is measured; the journal only needs one of the right form.
    auto t0 = Steady::now();
    if (!(*cp)->save(uint64_t(i) * kCheckpointInterval, std::string(64, 'a'))) die("save");
    total += secs_since(t0);
  }
  ::close(fd);
  (void)(*cp)->discard();
  fsys::remove(src);
  return total / 8;
}

// ---- (b) two managers over a real link ----

// The benchmark is a program of its own: it hands the managers the process's real clocks.
ManagerOptions real_clocks() {
  ManagerOptions o;
  o.clock = &real_steady_clock();
  o.wall = &system_clock();
  return o;
}

webrtcpeer::ControlChannelOptions control_options() {
  return webrtcpeer::ControlChannelOptions{kControlHighWaterBytes, kControlLowWaterBytes};
}

// The payload channel's receiving end: reads `count` messages and, with a window, acknowledges
// as the file receiver does (when it has caught up, at the latest every 8).
void payload_receiver(const Pipe& pipe, const nativepairing::Config& config, ByteView secret,
                      uint64_t count, uint64_t window) {
  auto ctx = Context::with_timeout(Context::background(), 120s, real_steady_clock()).first;
  auto link =
      nativepairing::connect_session_with_options(ctx, config, secret, false, {control_options()});
  if (!link) die("link: " + link.error().text());
  auto ch = payload::Channel::open(ctx, (*link)->peer(), secret, payload::kRoleJoiner,
                                   system_entropy(), real_steady_clock());
  if (!ch) die("payload channel: " + ch.error().text());
  pipe.send("open");
  const double cpu0 = cpu_seconds();
  uint64_t unacked = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!(*ch)->incoming().pop(ctx)) die("payload receive");
    if (!window) continue;
    ++unacked;
    if (i + 1 == count || unacked >= 8 || (*ch)->incoming().size() == 0) {
      Bytes ack(31, 0);
      for (int b = 0; b < 8; ++b) ack[19 + b] = uint8_t((i + 1) >> (56 - 8 * b));
      if (!(*ch)->send(ctx, ack)) die("payload ack");
      unacked = 0;
    }
  }
  pipe.send("done " + std::to_string(cpu_seconds() - cpu0));
  // The sender closes first: its last acknowledgement must not be cut off.
  (void)pipe.receive();
  (void)(*ch)->close();
}

// The receiving manager, in the child: joins, accepts the session's offer into a target and
// reports the transfer's time and this side's CPU.
void receive_file(const Pipe& pipe, Manager& m, const std::string& id, const std::string& target) {
  auto until = Steady::now() + 600s;
  auto wait = [&](auto pred, auto pause) {
    while (!pred()) {
      if (Steady::now() > until) die("manager transfer timed out");
      std::this_thread::sleep_for(pause);
    }
  };
  wait([&] { return !m.offers(id)->empty(); }, 1ms);
  const std::string transfer_id = m.offers(id)->front().transfer_id;
  const double cpu0 = cpu_seconds();
  auto start = Steady::now();
  if (auto ok = m.accept(id, transfer_id, target); !ok) die("accept: " + ok.error().text());
  // Fine polling only until the first data byte: every snapshot also asks the peer for its
  // candidate pair, which a transfer should not pay for a thousand times a second.
  double first_byte = 0;
  wait(
      [&] {
        auto st = m.state(id);
        if (first_byte == 0 && !st->transfers.empty() && st->transfers.front().bytes > 0)
          first_byte = secs_since(start);
        if (st->phase == "failed") die("receive failed: " + st->error);
        return st->phase == "complete";
      },
      first_byte == 0 ? 1ms : 20ms);
  const double seconds = secs_since(start);
  char out[160];
  std::snprintf(out, sizeof out, "%.6f %.6f %.6f %.3f", seconds, first_byte, cpu_seconds() - cpu0,
                peak_rss_mib());
  pipe.send(out);
}

// The child's side of (b): commands "origin URL", "payload SECRET COUNT WINDOW", "join LINK",
// "receive ID TARGET", "stop ID", "quit".
int serve_receiver(const Pipe& pipe) {
  std::optional<nativepairing::Config> config;
  std::unique_ptr<Manager> manager;
  for (;;) {
    const std::string line = pipe.receive();
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp),
                      arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "origin") {
      auto keys = nativepairing::load_keys(Context(), arg);
      if (!keys) die(keys.error().text());
      config = loopback_config(arg, *keys);
      manager = std::make_unique<Manager>(Context(), *config, real_clocks());
      pipe.send("ok");
    } else if (cmd == "payload") {
      char secret[128];
      unsigned long long count = 0, window = 0;
      if (std::sscanf(arg.c_str(), "%127s %llu %llu", secret, &count, &window) != 3) die(line);
      auto bytes = hex_decode(secret);
      if (!bytes) die(line);
      payload_receiver(pipe, *config, *bytes, count, window);
    } else if (cmd == "join") {
      auto j = manager->join(arg);
      if (!j) die("join: " + j.error().text());
      pipe.send(j->id);
    } else if (cmd == "receive") {
      const size_t at = arg.find(' ');
      receive_file(pipe, *manager, arg.substr(0, at), arg.substr(at + 1));
    } else if (cmd == "stop") {
      if (!manager->stop(arg)) die("stop");
      pipe.send("ok");
    } else {
      break;
    }
  }
  manager.reset();
  return 0;
}

struct LinkBench {
  std::string origin;
  rendezvous::IssuerKeys keys;
  const Pipe* peer = nullptr;  // the receiving end

  nativepairing::Config config() const { return loopback_config(origin, keys); }

  // One session per file, each stopped after its transfer.
  Run managers(Manager& a, const std::string& src, const std::string& target) {
    Run r;
    auto s = a.create();
    if (!s) die("create: " + s.error().text());
    const std::string joined = peer->ask("join " + s->invitation);
    auto until = Steady::now() + 600s;
    while (a.state(s->id)->phase != "ready") {
      if (Steady::now() > until) die("manager set-up timed out");
      std::this_thread::sleep_for(1ms);
    }
    auto t0 = Steady::now();
    auto offer = a.choose_source(s->id, src);
    if (!offer) die("choose: " + offer.error().text());
    r.hash_seconds = secs_since(t0);
    const double cpu0 = cpu_seconds();
    const std::string got = peer->ask("receive " + joined + " " + target);
    double peer_cpu = 0;
    if (std::sscanf(got.c_str(), "%lf %lf %lf %lf", &r.seconds, &r.first_byte, &peer_cpu,
                    &r.peer_rss) != 4)
      die("receiver: " + got);
    r.cpu = cpu_seconds() - cpu0 + peer_cpu;
    r.bytes = offer->size;
    if (!a.stop(s->id) || peer->ask("stop " + joined) != "ok") die("stop");
    return r;
  }

  // The payload channel's own rate with its largest messages, on a link like the managers'.
  // With `window`, the sender keeps at most that many messages unacknowledged and the reader
  // acknowledges as the file receiver does (when it has caught up, at the latest every 8): the
  // round trip the transfer protocol pays, without any of the transfer's own work.
  struct Rate {
    double mb_s = 0;
    double cpu_per_gib = 0;  // both ends
    // With a window: the share of the time the sender waited for it, and the acknowledgement's
    // round trip (from the send of the message it covers up to its arrival), microseconds.
    double wait_share = 0, ack_p50_us = 0, ack_p90_us = 0;
  };
  Rate payload_rate(uint64_t window = 0) {
    auto ctx = Context::with_timeout(Context::background(), 120s, real_steady_clock()).first;
    auto secret = random_secret(32);
    const uint64_t count = window ? 20'000 : 40'000;  // about 245 or 490 MB
    peer->send("payload " + hex_encode(secret.view()) + " " + std::to_string(count) + " " +
               std::to_string(window));
    auto la = nativepairing::connect_session_with_options(ctx, config(), secret.view(), true,
                                                          {control_options()});
    if (!la) die("link: " + la.error().text());
    auto pa = payload::Channel::open(ctx, (*la)->peer(), secret.view(), payload::kRoleInitiator,
                                     system_entropy(), real_steady_clock());
    if (!pa) die("payload channel: " + pa.error().text());
    if (peer->receive() != "open") die("payload receiver");
    const Bytes message(payload::kMaxPlaintext, 0x5a);
    std::vector<Steady::time_point> sent_at(window ? count : 0);
    std::vector<double> round_trips;
    double waited = 0;
    const double cpu0 = cpu_seconds();
    auto t0 = Steady::now();
    uint64_t acked = 0;
    // Taken as they come, so that each round trip ends when its acknowledgement arrives; the
    // window frees at the same sends as when they are read only once it is full.
    auto take = [&](const SecretBytes& ack, uint64_t sent) {
      if (ack.size() != 31) die("payload ack receive");
      uint64_t a = 0;
      for (int b = 0; b < 8; ++b) a = (a << 8) | ack[19 + b];
      if (a <= acked || a > sent) die("payload ack out of order");
      acked = a;
      round_trips.push_back(secs_since(sent_at[a - 1]) * 1e6);
    };
    for (uint64_t i = 0; i < count; ++i) {
      while (window) {
        auto ack = (*pa)->incoming().try_pop();
        if (!ack) break;
        take(*ack, i);
      }
      if (window && i - acked >= window) {
        auto w0 = Steady::now();
        while (i - acked >= window) {
          auto ack = (*pa)->incoming().pop(ctx);
          if (!ack) die("payload ack receive");
          take(*ack, i);
        }
        waited += secs_since(w0);
      }
      if (window) sent_at[i] = Steady::now();
      if (!(*pa)->send(ctx, message)) die("payload send");
    }
    const std::string done = peer->receive();
    double peer_cpu = 0;
    if (std::sscanf(done.c_str(), "done %lf", &peer_cpu) != 1) die("payload receiver: " + done);
    const double bytes = double(count) * double(message.size());
    Rate r;
    const double seconds = secs_since(t0);
    r.mb_s = bytes / kMB / seconds;
    r.wait_share = waited / seconds;
    if (!round_trips.empty()) {
      std::sort(round_trips.begin(), round_trips.end());
      r.ack_p50_us = round_trips[round_trips.size() / 2];
      r.ack_p90_us = round_trips[round_trips.size() * 9 / 10];
    }
    r.cpu_per_gib = (cpu_seconds() - cpu0 + peer_cpu) / (bytes / double(1ull << 30));
    (void)(*pa)->close();
    peer->send("closed");
    return r;
  }
};

// ---- (c) baselines ----

// The baseline's sshd, stopped also when the benchmark gives up half-way (die() exits).
pid_t g_sshd = -1;
void stop_sshd() {
  if (g_sshd > 0) {
    kill(g_sshd, SIGTERM);
    waitpid(g_sshd, nullptr, 0);
    g_sshd = -1;
  }
}

struct Sshd {
  std::string dir, key;
  uint16_t port = 0;

  bool start(const std::string& base) {
    dir = base + "/sshd";
    fsys::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    fsys::create_directories("/run/sshd");  // its privilege separation folder
    key = dir + "/user";
    if (run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"}) != 0 ||
        run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0) {
      return false;
    }
    fsys::copy_file(key + ".pub", dir + "/authorized_keys");
    // A free loopback port: bound and released just before sshd takes it.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(ls);
    std::ofstream conf(dir + "/sshd_config");
    conf << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host\n"
         << "AuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir << "/pid\n"
         << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
         << "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    conf.close();
    pid_t pid = fork();
    if (pid == 0) {
      int log = open((dir + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(),
            nullptr);
      _exit(127);
    }
    g_sshd = pid;
    std::atexit(stop_sshd);
    for (int i = 0; i < 200; ++i) {
      if (run_command(ssh_args({"ssh", "-p", std::to_string(port), "127.0.0.1", "true"})) == 0) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream log(dir + "/sshd.log");
    std::fprintf(stderr, "sshd: %s\n",
                 std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return false;
  }
  std::vector<std::string> ssh_args(std::vector<std::string> head) const {
    std::vector<std::string> opts = {"-i", key,
                                     "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes",
                                     "-o", "LogLevel=ERROR"};
    head.insert(head.begin() + 1, opts.begin(), opts.end());
    return head;
  }
  std::string ssh_command() const {
    std::string cmd = "ssh -p " + std::to_string(port);
    for (const auto& o : ssh_args({"ssh"})) {
      if (o != "ssh") cmd += " " + o;
    }
    return cmd;
  }
  ~Sshd() { stop_sshd(); }
};

Run command_copy(const std::vector<std::string>& argv, const std::string& src,
                 const std::string& target) {
  Run r;
  const double cpu0 = cpu_seconds() + child_cpu_seconds();
  auto t0 = Steady::now();
  if (run_command(argv) != 0) die("baseline failed: " + argv[0]);
  r.seconds = secs_since(t0);
  r.cpu = cpu_seconds() + child_cpu_seconds() - cpu0;
  r.bytes = fsys::file_size(src);
  if (!same_content(src, target)) die("baseline copy differs: " + argv[0]);
  fsys::remove(target);
  return r;
}

// A plain TCP copy: the file read into one socket end and written out of the other.
Run tcp_copy(const std::string& src, const std::string& target) {
  Run r;
  auto [c, s] = tcp_pair();
  const double cpu0 = cpu_seconds();
  auto t0 = Steady::now();
  std::thread reader([&, s = s] {
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), size_t(n)) != n) die("tcp copy write");
    }
    ::fsync(out);
    ::close(out);
  });
  int in = ::open(src.c_str(), O_RDONLY);
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(c, buf.data() + off, size_t(n - off));
      if (w <= 0) die("tcp copy send");
      off += w;
    }
  }
  ::close(in);
  shutdown(c, SHUT_WR);
  reader.join();
  r.seconds = secs_since(t0);
  r.cpu = cpu_seconds() - cpu0;
  r.bytes = fsys::file_size(src);
  ::close(c);
  ::close(s);
  if (!same_content(src, target)) die("tcp copy differs");
  fsys::remove(target);
  return r;
}

// (b): the payload channel's own rate is measured before and after the managers, so that a
// change of the machine's load during the run weighs on both sides of the ratio alike.
struct PartB {
  Run big, small;
  double payload_before = 0, payload_after = 0;
  LinkBench::Rate windowed;  // with the transfer's window and acknowledgements
  double payload_cpu = 0;    // s/GiB, both ends
  // Peak RSS (MiB) of the sending and the receiving process after the small files and after the
  // big one.
  double rss_small = 0, rss_big = 0, peer_rss_small = 0, peer_rss_big = 0;
  double payload() const { return (payload_before + payload_after) / 2; }
};

PartB managers_and_payload(const Pipe& peer, const std::string& dir, const std::string& big,
                           const std::vector<std::string>& smalls, bool big_only = false,
                           bool payload_only = false) {
  auto svc = start_loopback_service(dir);
  LinkBench lb;
  lb.origin = "http://127.0.0.1:" + std::to_string(svc->port());
  auto keys = nativepairing::load_keys(Context(), lb.origin);
  if (!keys) die(keys.error().text());
  lb.keys = *keys;
  lb.peer = &peer;
  if (peer.ask("origin " + lb.origin) != "ok") die("receiver process");
  PartB b;
  if (payload_only) {
    // The payload channel alone and windowed, again and again: each pair's ratio is taken on
    // the same machine load.
    const char* reps_env = std::getenv("TRANSFER_BENCH_REPS");
    const int reps = reps_env ? std::max(1, std::atoi(reps_env)) : 3;
    for (int i = 0; i < reps; ++i) {
      auto u = lb.payload_rate();
      auto w = lb.payload_rate(kSendWindow);
      std::printf(
          "payload channel %6.1f MB/s %5.2f s/GiB; windowed %6.1f MB/s %5.2f s/GiB, waited "
          "%3.0f%%, ack p50 %4.0f us p90 %4.0f us; ratio %.2f\n",
          u.mb_s, u.cpu_per_gib, w.mb_s, w.cpu_per_gib, w.wait_share * 100, w.ack_p50_us,
          w.ack_p90_us, w.mb_s / u.mb_s);
      std::fflush(stdout);
    }
    peer.send("quit");
    svc->stop();
    return b;
  }
  if (!big_only) {
    auto before = lb.payload_rate();
    auto windowed = lb.payload_rate(kSendWindow);
    b.payload_before = before.mb_s;
    b.payload_cpu = before.cpu_per_gib;
    b.windowed = windowed;
  }
  {
    Manager ma(Context(), lb.config(), real_clocks());
    for (size_t i = 0; i < (big_only ? 0 : smalls.size()); ++i) {
      std::string t = dir + "/in/m-small-" + std::to_string(i);
      Run r = lb.managers(ma, smalls[i], t);
      add(b.small, r);
      b.peer_rss_small = r.peer_rss;
      fsys::remove(t);
    }
    b.rss_small = peak_rss_mib();
    b.big = lb.managers(ma, big, dir + "/in/m-big");
    b.rss_big = peak_rss_mib();
    b.peer_rss_big = b.big.peer_rss;
    if (!same_content(big, dir + "/in/m-big")) die("manager copy differs");
    fsys::remove(dir + "/in/m-big");
  }
  if (!big_only) b.payload_after = lb.payload_rate().mb_s;
  peer.send("quit");
  svc->stop();
  return b;
}

void report_b(const PartB& b) {
  report("(b) managers, 1 big file", b.big);
  report("(b) managers, small files", b.small);
  std::printf("%-34s %8.1f MB/s  cpu %5.2f s/GiB (%.1f before the managers, %.1f after)\n",
              "(b) payload channel alone", b.payload(), b.payload_cpu, b.payload_before,
              b.payload_after);
  std::printf(
      "%-34s %8.1f MB/s  cpu %5.2f s/GiB (the sender's window, acknowledged as the receiver "
      "does)\n",
      "(b) payload channel, windowed", b.windowed.mb_s, b.windowed.cpu_per_gib);
  std::printf("%-34s %8.0f%% of the time; acknowledgement round trip p50 %.0f us, p90 %.0f us\n",
              "    the sender waited for its window", b.windowed.wait_share * 100,
              b.windowed.ack_p50_us, b.windowed.ack_p90_us);
}

void report_b_ratio(const PartB& b) {
  std::printf("ratio managers / payload      %.2f (target >= 0.90)\n", b.big.mb_s() / b.payload());
  std::printf("ratio managers / windowed     %.2f\n", b.big.mb_s() / b.windowed.mb_s);
  std::printf(
      "managers' peak RSS: sender %.0f MiB after the small files, %.0f after the big one; "
      "receiver %.0f and %.0f\n",
      b.rss_small, b.rss_big, b.peer_rss_small, b.peer_rss_big);
  std::printf(
      "ratio managers' RSS big/small %.2f sender, %.2f receiver (target: does not grow "
      "with the size)\n",
      b.rss_big / b.rss_small, b.peer_rss_big / b.peer_rss_small);
}

}  // namespace

int main() {
  uint64_t big_mib = 1024, small_mib = 50, small_count = 20;
  if (const char* scale = std::getenv("TRANSFER_BENCH_MIB")) {
    big_mib = std::strtoull(scale, nullptr, 10);
    small_mib = std::max<uint64_t>(1, big_mib / 20);
  }
  const uint64_t mib = 1ull << 20;
  testing::TempHome home;  // HOME too, so the target locks are the benchmark's
  const std::string dir = home.root();
  const std::string big = dir + "/src/big.bin";
  testing::write_pattern(big, big_mib * mib, 7);
  std::vector<std::string> smalls;
  for (uint64_t i = 0; i < small_count; ++i) {
    smalls.push_back(dir + "/src/small-" + std::to_string(i) + ".bin");
    testing::write_pattern(smalls.back(), small_mib * mib, uint32_t(100 + i));
  }
  fsys::create_directories(dir + "/in");
  // Forked before any thread of this process exists.
  PeerProcess peer(serve_receiver);
  // TRANSFER_BENCH_ONLY=b runs the managers and the payload channel alone; =managers only the
  // managers with the big file (for profiling them); =payload only the payload channel, alone
  // and windowed, TRANSFER_BENCH_REPS times (3).
  const char* only = std::getenv("TRANSFER_BENCH_ONLY");
  const bool only_managers = only && std::string(only) == "managers";
  const bool only_payload = only && std::string(only) == "payload";
  const bool only_b = only && (std::string(only) == "b" || only_managers || only_payload);
  std::printf("file transfer: 1 x %llu MiB and %llu x %llu MiB on loopback\n",
              (unsigned long long)big_mib, (unsigned long long)small_count,
              (unsigned long long)small_mib);

  if (only_b) {
    PartB b = managers_and_payload(peer.pipe(), dir, big, smalls, only_managers, only_payload);
    if (only_payload) return 0;
    if (only_managers) {
      report("(b) managers, 1 big file", b.big);
      return 0;
    }
    report_b(b);
    report_b_ratio(b);
    return 0;
  }

  // (a) the engine, the small files first so that the peak memory after them is the baseline.
  Run engine_small;
  for (size_t i = 0; i < smalls.size(); ++i) {
    std::string t = dir + "/in/e-small-" + std::to_string(i);
    add(engine_small, engine_run(smalls[i], t));
    fsys::remove(t);
  }
  const double rss_small = peak_rss_mib();
  Run engine_big = engine_run(big, dir + "/in/e-big");
  const double rss_big = peak_rss_mib();
  if (!same_content(big, dir + "/in/e-big")) die("engine copy differs");
  fsys::remove(dir + "/in/e-big");

  // A cut at 30 % and the resumption in a new transfer.
  testing::FtPairOptions cut;
  cut.cut_after = big_mib * mib * 3 / 10;
  testing::FtPairResult first, second;
  (void)engine_run(big, dir + "/in/e-cut", cut, &first);
  (void)engine_run(big, dir + "/in/e-cut", {}, &second);
  if (!same_content(big, dir + "/in/e-cut")) die("resumed copy differs");
  fsys::remove(dir + "/in/e-cut");
  const uint64_t resent = first.data_bytes + second.data_bytes - big_mib * mib;
  const uint64_t resend_bound = kCheckpointInterval + uint64_t(kSendWindow) * kMaxChunkBytes;
  const double checkpoint = checkpoint_cost(dir);

  // (b) two managers over a real link through an in-process service.
  const PartB part_b = managers_and_payload(peer.pipe(), dir, big, smalls);
  if (peer.wait() != 0) die("receiver process failed");

  // (c) the baselines.
  Sshd sshd;
  if (!sshd.start(dir)) die("sshd did not start (is openssh-server installed? make bench)");
  const std::string port = std::to_string(sshd.port);
  Run scp = command_copy(
      sshd.ssh_args({"scp", "-q", "-P", port, big, "127.0.0.1:" + dir + "/in/scp.bin"}), big,
      dir + "/in/scp.bin");
  Run rsync = command_copy({"rsync", "-q", "--whole-file", "-e", sshd.ssh_command(), big,
                            "127.0.0.1:" + dir + "/in/rsync.bin"},
                           big, dir + "/in/rsync.bin");
  Run tcp = tcp_copy(big, dir + "/in/tcp.bin");

  report("(a) engine, 1 big file", engine_big);
  report("(a) engine, small files", engine_small);
  report_b(part_b);
  report("(c) scp (client cpu)", scp);
  report("(c) rsync (client cpu)", rsync);
  report("(c) plain TCP copy", tcp);
  std::printf("checkpoint every 8 MiB: %.2f ms each\n", checkpoint * 1e3);
  std::printf("resume after a cut at 30%%: %llu bytes sent again (bound %llu)\n",
              (unsigned long long)resent, (unsigned long long)resend_bound);
  std::printf("peak RSS: %.0f MiB after the small files, %.0f MiB after the big one\n", rss_small,
              rss_big);

  const double a_vs_scp = engine_big.mb_s() / scp.mb_s();
  std::printf("ratio engine / scp            %.2f (target >= 1.00)\n", a_vs_scp);
  std::printf("ratio engine / rsync          %.2f\n", engine_big.mb_s() / rsync.mb_s());
  std::printf("ratio engine / TCP copy       %.2f\n", engine_big.mb_s() / tcp.mb_s());
  report_b_ratio(part_b);
  std::printf("ratio managers / scp          %.2f (target >= 0.80)\n",
              part_b.big.mb_s() / scp.mb_s());
  std::printf("ratio payload / scp           %.2f (the payload channel's own ceiling)\n",
              part_b.payload() / scp.mb_s());
  std::printf("ratio resent / bound          %.2f (target <= 1.00)\n",
              double(resent) / double(resend_bound));
  std::printf("ratio peak RSS big / small    %.2f (target: does not grow with the size)\n",
              rss_big / rss_small);
  return 0;
}
