/*
 * Turns the text of the /proc/net tables into Port rows, joins them to processes through socket
 * inodes, and tests ports by connecting to them or by listening on them. inventory runs parse
 * first and then socket_owners; rows of that shape go to probe or probe_inventory, which share
 * probe_endpoint and, once connected, identify_service. The search for free ports is a separate
 * path, where check_availability and scan_availability both rely on check_port. Parallel workers
 * need no lock for results, because each writes a different slot of a vector that already has its
 * final size. Cancelling a connection or port check mostly shows up as a status in the result,
 * while inventory returns an error.
 */
#include "terminal/portcheck/portcheck.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "core/json.h"
#include "core/queue.h"
#include "core/rfc3339.h"
#include "core/task_group.h"
#include "platform/net/tcp.h"

namespace cadrem::portcheck {
namespace {

using namespace std::chrono_literals;

constexpr auto kInventoryBound = 8s;
constexpr auto kConnectTimeout = 1500ms;
constexpr auto kGreetingWait = 250ms;
// Caps the whole greeting, not one read: a server that sends this much without a newline is
// reported as plain "tcp".
constexpr size_t kGreetingBytes = 1024;
constexpr size_t kMaxLine = 65536;

std::string now_text(const Clock& wall) {
  return format_rfc3339(wall.now(), Rfc3339Zone::kUtc, Rfc3339Fraction::kSeconds);
}

// /proc/net's TCP states (include/net/tcp_states.h).
std::string tcp_state(unsigned code) {
  // Indexed by the state code, so 1 gives ESTABLISHED and 6 gives TIME_WAIT. The empty first entry
  // and LISTEN are never returned, but they keep the later names at their right index.
  static const char* const kNames[] = {
      "",      "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT",
      "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV"};
  if (code == 0x0A) return "listening";
  if (code < std::size(kNames) && code != 0) return kNames[code];
  return "UNKNOWN";
}

// Accepts the text only if all of it is hex and the value fits T. With a uint16_t, "1F90" gives
// 8080, while "10000" is out of range and "1F9x" leaves a character over; both fail.
template <typename T>
bool parse_hex(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit word is printed in the
// host's byte order.
bool parse_endpoint(std::string_view field, bool v6, std::string& address, uint16_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || !parse_hex(field.substr(colon + 1), port)) return false;
  std::string_view hex = field.substr(0, colon);
  // The exact length also bounds the loop below: one word for IPv4 or four for IPv6, so the copies
  // stay within the 16 bytes.
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    if (!parse_hex(hex.substr(w * 8, 8), word)) return false;
    // On a little-endian host "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00 00
    // 01, which inet_ntop prints as 127.0.0.1. The port needs no such step, since it is printed as
    // a plain number.
    std::memcpy(bytes + w * 4, &word, 4);  // back to the bytes as they were in memory
  }
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return false;
  address = text;
  return true;
}

std::string scope_of(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return "loopback";
    if (v4.s_addr == 0) return "all";
    return "interface";
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return "loopback";
    if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return "loopback";
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "all";
  }
  return "interface";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Socket inodes to the processes holding them, as far as /proc lets us look.
std::map<uint64_t, uint32_t> socket_owners(const Context& ctx, Status& status) {
  std::map<uint64_t, uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* e = ::readdir(proc)) {
    // On cancellation the map is only partly filled; the reason goes out through status, which the
    // caller must check before using the map.
    if (auto c = ctx.check(); !c) {
      status = c;
      break;
    }
    uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Process directories are the entries whose name is entirely a number; "self" or "net" is
    // passed over here.
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // not ours to read
    while (dirent* f = ::readdir(fds)) {
      char link[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      uint64_t inode = 0;
      // The prefix takes 8 characters and the bracket 1: "socket:[12345]" has 14, so 5 digits are
      // taken from position 8.
      std::string_view digits = target.substr(8, target.size() - 9);
      auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      // emplace keeps the first entry, so a socket shared by several processes, as after a fork,
      // is credited to whichever of them the directory listing gave first.
      if (ec2 == std::errc() && e2 == digits.data() + digits.size()) owners.emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

// A connection that can't be made is still a successful Result, with the reason in detail. Only an
// address that is neither IPv4 nor IPv6 text returns an error.
Result<ProbeResult> probe_endpoint(const Context& ctx, const Port& row, const Clock& wall) {
  in_addr v4;
  in6_addr v6;
  std::string host = row.address;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == 0) host = "127.0.0.1";  // a socket on every address answers on loopback
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) host = "::1";
  } else {
    return fail(kErrAddressInvalid, row.address);
  }
  ProbeResult r;
  r.address = platform::join_host_port(host, row.port);
  r.checked_at = now_text(wall);
  r.status = "reachable";
  auto conn = platform::dial_tcp(ctx, r.address, kConnectTimeout);
  if (!conn) {
    // The connect timeout alone leaves ctx running and gives "failed"; "cancelled" means the
    // caller's context had ended.
    r.status = ctx.done() ? "cancelled" : "failed";
    r.detail = conn.error().text();
    return r;
  }
  r.service = identify_service(ctx, conn->get());
  return r;
}

}  // namespace

std::string port_json(const Port& p) {
  json::Writer w;
  w.begin_object()
      .member("protocol", p.protocol)
      .member("address", p.address)
      .member("port", p.port)
      .member("pid", p.pid)
      .member("process", p.process)
      .member("state", p.state)
      .member("scope", p.scope)
      .member("listening", p.listening)
      .end_object();
  return w.str();
}

void write_json(json::Writer& w, const ProbeResult& x) {
  w.begin_object();
  if (!x.service.empty()) w.member("service", x.service);
  // detail is written even when empty, unlike in the Availability overload, which leaves it out.
  w.member("address", x.address)
      .member("status", x.status)
      .member("detail", x.detail)
      .member("checkedAt", x.checked_at)
      .end_object();
}

void write_json(json::Writer& w, const Availability& a) {
  w.begin_object().member("port", a.port).member("address", a.address).member("status", a.status);
  if (!a.detail.empty()) w.member("detail", a.detail);
  w.member("checkedAt", a.checked_at).end_object();
}

std::string report_json(const Report& r) {
  json::Writer w;
  w.begin_object().member("capturedAt", r.captured_at).key("ports").begin_array();
  for (const Port& p : r.ports) w.raw(port_json(p));
  w.end_array().member("external", r.external);
  // A report without probes or availability checks omits those keys altogether, whereas "ports" is
  // present even as an empty array.
  if (!r.observations.empty()) {
    w.key("observations").begin_array();
    for (const Observation& o : r.observations) {
      w.begin_object().key("port").raw(port_json(o.port)).key("result");
      write_json(w, o.result);
      w.end_object();
    }
    w.end_array();
  }
  if (!r.availability.empty()) {
    w.key("availability").begin_array();
    for (const Availability& a : r.availability) write_json(w, a);
    w.end_array();
  }
  w.end_object();
  return w.str();
}

std::vector<Port> parse(const std::vector<ProcTable>& tables) {
  std::vector<Port> rows;
  // The inode is part of the key, so two live sockets sharing one address and port both stay.
  // Sockets already detached from a process, such as those in TIME_WAIT, have inode 0 and collapse
  // to one row per address, port and state.
  std::set<std::tuple<std::string, std::string, uint16_t, uint64_t, std::string>> seen;
  for (const ProcTable& t : tables) {
    const bool tcp = t.protocol == "tcp" || t.protocol == "tcp6";
    const bool v6 = t.protocol == "tcp6" || t.protocol == "udp6";
    if (!tcp && t.protocol != "udp" && t.protocol != "udp6") continue;
    std::istringstream lines(t.text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > kMaxLine) break;
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
      if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
      Port p;
      uint16_t remote_port = 0;
      std::string remote;
      unsigned state = 0;
      // The remote endpoint is parsed only to reject malformed lines; its value isn't kept.
      if (!parse_endpoint(f[1], v6, p.address, p.port) ||
          !parse_endpoint(f[2], v6, remote, remote_port) || !parse_hex(f[3], state) ||
          std::from_chars(f[9].data(), f[9].data() + f[9].size(), p.inode).ec != std::errc()) {
        continue;
      }
      p.protocol = tcp ? "TCP" : "UDP";
      p.state = tcp ? tcp_state(state) : "bound";
      // UDP has no listening state, so each bound UDP socket counts as listening.
      p.listening = !tcp || state == 0x0A;
      p.scope = scope_of(p.address);
      if (!seen.emplace(p.protocol, p.address, p.port, p.inode, p.state).second) continue;
      rows.push_back(std::move(p));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Port& a, const Port& b) {
    return std::tie(a.port, a.protocol, a.address) < std::tie(b.port, b.protocol, b.address);
  });
  return rows;
}

Result<Report> inventory(const Context& ctx, const Environment& env) {
  auto [bounded, cancel] = Context::with_timeout(ctx, kInventoryBound, env.steady);
  CancelOnExit end(cancel);
  std::vector<ProcTable> tables;
  for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
    std::string text = read_file(std::string("/proc/net/") + proto);
    // The IPv4 tables carry a header line even with no sockets, so empty text means the read
    // failed. The IPv6 tables can be absent when IPv6 is off, and are then just empty.
    if (text.empty() && (std::string_view(proto) == "tcp" || std::string_view(proto) == "udp")) {
      return fail(kErrInventory, std::string("/proc/net/") + proto);
    }
    tables.push_back({proto, std::move(text)});
  }
  Report r;
  r.captured_at = now_text(env.wall);
  r.ports = parse(tables);
  Status status = ok();
  auto owners = socket_owners(bounded, status);
  // Checked before the owners are used, so that a scan cut short by the time bound doesn't pass
  // for a complete one.
  CADREM_TRY(status);
  std::map<uint32_t, std::string> names;
  for (Port& p : r.ports) {
    CADREM_TRY(bounded.check());
    auto owner = owners.find(p.inode);
    // A socket with no known owner stays in the report with pid 0 and an empty process name.
    if (owner == owners.end()) continue;
    p.pid = owner->second;
    // The name is looked up once per pid. A failed readlink leaves the empty string in the map, so
    // it isn't tried again for that process's other sockets.
    auto [it, fresh] = names.try_emplace(p.pid);
    if (fresh) {
      char exe[4096];
      ssize_t n =
          ::readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0) {
        std::string_view path(exe, static_cast<size_t>(n));
        // "/usr/sbin/sshd" becomes "sshd". With no slash, rfind gives npos, and npos + 1 wraps to
        // 0, which keeps the whole text.
        it->second = std::string(path.substr(path.rfind('/') + 1));
      }
    }
    p.process = it->second;
  }
  return r;
}

Result<ProbeResult> probe(const Context& ctx, const Port& row, const std::vector<Port>& current,
                          const Environment& env) {
  // The pid must match as well, so a port since taken over by another process counts as no longer
  // listening.
  auto same = [&](const Port& p) {
    return p.protocol == row.protocol && p.address == row.address && p.port == row.port &&
           p.pid == row.pid && p.listening;
  };
  // This comes before the UDP test, so a UDP row that has vanished is reported as gone, not as
  // unsuitable for probing.
  if (std::none_of(current.begin(), current.end(), same)) return fail(kErrNoLongerListening);
  if (row.protocol == "UDP") return fail(kErrUdpProbe);
  return probe_endpoint(ctx, row, env.wall);
}

std::string identify_service(const Context& ctx, int fd) {
  // Lets cancellation interrupt the wait in wait_fd. The hook refers to this object, so it must be
  // declared after it and be stopped before it goes away.
  platform::WakeFd ended;
  AfterFunc hook = ctx.after_func([&ended] { ended.set(); });
  // poll's timeout is real time, so the bound on the greeting is counted on the real clock.
  const auto now = [] { return std::chrono::steady_clock::now(); };  // real clock: poll's timeout
  auto until = now() + kGreetingWait;
  // A caller's deadline can only shorten the wait: with 100 ms left, the greeting gets 100 ms and
  // not 250.
  if (auto left = ctx.time_left()) until = std::min(until, now() + *left);
  std::string line;
  bool complete = false;
  while (line.size() < kGreetingBytes) {
    // Recomputed on every pass, so a server that trickles bytes can't extend the total. The cast
    // rounds down, so under 1 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now());
    if (left.count() <= 0) break;
    auto ready = platform::wait_fd(fd, POLLIN, ended, static_cast<int>(left.count()));
    if (!ready || !*ready) break;
    char buf[kGreetingBytes];
    // Asks only for the room left under the cap, which the loop condition keeps above zero.
    // MSG_DONTWAIT prevents blocking if the data is gone after poll reported it; the EAGAIN case
    // then waits again.
    ssize_t n = ::recv(fd, buf, kGreetingBytes - line.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl + 1);
      complete = true;
      break;
    }
  }
  hook.stop();
  // The line must have ended: "SSH-2.0-x" followed by a close or a timeout is "tcp". A server that
  // sends some other line first is also "tcp", since reading stops at the first newline.
  return complete && line.starts_with("SSH-2.0-") ? "ssh" : "tcp";
}

std::vector<Observation> probe_inventory(const Context& ctx, const std::vector<Port>& rows,
                                         const Environment& env) {
  std::vector<Port> jobs;
  std::set<std::tuple<std::string, std::string, uint16_t, uint32_t>> seen;
  for (const Port& p : rows) {
    if (p.protocol != "TCP" || !p.listening || p.port == 0) continue;
    if (!seen.emplace(p.protocol, p.address, p.port, p.pid).second) continue;
    jobs.push_back(p);
  }
  std::vector<Observation> out;
  // Fills a slot for each job up front, in the order of rows. A job never handed to a worker keeps
  // "cancelled" with an empty time, and the workers can write by index because the vector no
  // longer grows.
  for (const Port& p : jobs) out.push_back({p, ProbeResult{"", "", "cancelled", "", ""}});
  if (jobs.empty()) return out;
  Queue<size_t> work(1);
  TaskGroup workers;
  // No more workers than jobs: 3 jobs start 3 workers, 40 start 16.
  const int n = std::min<int>(kProbeWorkers, static_cast<int>(jobs.size()));
  for (int i = 0; i < n; ++i) {
    workers.spawn([&] {
      for (;;) {
        // Pops with a fresh context, not ctx, so cancellation doesn't end a worker here; it leaves
        // when pop yields nothing, which is why the queue must be closed before join.
        auto index = work.pop(Context());
        if (!index) return;
        ProbeResult r{"", "", "cancelled", "", now_text(env.wall)};
        // A job taken after cancellation isn't dialled; it stays "cancelled", but with the time at
        // which it was taken.
        if (!ctx.done()) {
          auto probed = probe_endpoint(ctx, jobs[*index], env.wall);
          r = probed ? std::move(*probed)
                     : ProbeResult{"", "", "unverified", probed.error().text(), ""};
        }
        out[*index].result = std::move(r);
      }
    });
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ctx.done() || !work.push(ctx, i)) break;
  }
  work.close();
  workers.join();
  return out;
}

namespace {

Availability check_port(const Context& ctx, uint16_t port, const Clock& wall) {
  Availability a;
  a.port = port;
  a.status = "unverified";
  a.checked_at = now_text(wall);
  if (ctx.done()) return a;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken. With it,
  // Linux can let two sockets bind the same port while neither listens, so listen is needed to
  // settle whether the port is free.
  if (fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd.get(), 1) == 0) {
    a.status = "available";
  } else {
    // Saved at once, since later calls may change errno. The chain stops at its first failure, so
    // this is that call's error: EADDRINUSE gives "occupied", while EACCES on a privileged port
    // gives "unavailable".
    const int err = errno;
    a.status = err == EADDRINUSE ? "occupied" : "unavailable";
    a.detail = std::strerror(err);
  }
  // Cancellation during the check overrides its outcome, and "unverified" tells the scan not to
  // count this port.
  if (ctx.done()) {
    a.status = "unverified";
    a.detail.clear();
  }
  return a;
}

}  // namespace

Result<std::vector<Availability>> check_availability(const Context& ctx,
                                                     const std::vector<int>& ports,
                                                     const Environment& env) {
  // Counts the list as given, before duplicates are dropped, so 65 copies of one port are refused.
  if (ports.size() > kMaxCandidates) return fail(kErrTooManyCandidates);
  // The whole list is checked before any socket is opened, so one bad entry rejects it all. The
  // cast to uint16_t below relies on this range: 65537 would otherwise become port 1.
  for (int p : ports) {
    if (p < 1 || p > 65535) return fail(kErrInvalidCandidate);
  }
  std::vector<Availability> out;
  std::set<int> seen;
  for (int p : ports) {
    if (seen.insert(p).second) out.push_back(check_port(ctx, static_cast<uint16_t>(p), env.wall));
  }
  return out;
}

// Workers take the ports in order from one counter and write only their own slots; the caller's
// task reports the progress.
std::vector<Availability> scan_availability(const Context& ctx,
                                            const std::function<void(int)>& progress,
                                            const Environment& env) {
  constexpr int kLast = 65535;
  std::vector<Availability> out(kLast);
  // Port p lives in slot p - 1. Ports that cancellation keeps from being checked hold on to this
  // "unverified" and an empty time.
  for (int p = 1; p <= kLast; ++p) {
    out[p - 1].port = static_cast<uint16_t>(p);
    out[p - 1].status = "unverified";
  }
  std::atomic<int> next{1}, counted{0};
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  TaskGroup workers;
  for (int i = 0; i < kScanWorkers; ++i) {
    workers.spawn([&] {
      // fetch_add hands each port to exactly one worker. The counter passes kLast by at most one
      // step per worker, far from overflow.
      for (int p = next.fetch_add(1); p <= kLast && !ctx.done(); p = next.fetch_add(1)) {
        Availability a = check_port(ctx, static_cast<uint16_t>(p), env.wall);
        const bool checked = a.status != "unverified";
        out[p - 1] = std::move(a);
        if (checked && (counted.fetch_add(1) + 1) % kScanProgressStep == 0) {
          // The count rises before the lock is taken, and the waiter tests it under the same lock.
          // It therefore either sees the new count or is already asleep when notified, so no
          // wake-up is lost.
          std::lock_guard lock(m);
          cv.notify_one();
        }
      }
      std::lock_guard lock(m);
      ++finished;
      cv.notify_one();
    });
  }
  int reported = 0;
  for (;;) {
    bool all_done;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] {
        return finished == kScanWorkers || counted.load() >= reported + kScanProgressStep;
      });
      all_done = finished == kScanWorkers;
    }
    // Runs without the lock, so a slow callback doesn't hold up the workers. If the count has
    // jumped from 0 to 300, this reports 128 and then 256, skipping no step.
    while (counted.load() >= reported + kScanProgressStep) {
      reported += kScanProgressStep;
      if (progress) progress(reported);
    }
    // Tested after the loop above, so steps reached just before the last worker finished are still
    // reported.
    if (all_done) break;
  }
  workers.join();
  // A full scan ends between steps: 511 steps make 65,408, and this call brings the total to
  // 65,535. After cancellation it gives the number actually checked.
  if (progress) progress(counted.load());
  return out;
}

}  // namespace cadrem::portcheck
