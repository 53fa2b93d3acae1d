// The service under load, run as its own process on loopback: key-document requests (the
// baseline: the cheapest answer it gives), admissions (a credential and the signed dial into a
// room), rooms (two members meet, hear "ready" and leave), and its memory after the room churn.
// Every figure is a ratio against the key-document requests of the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/context.h"
#include "core/random.h"
#include "issuer.h"
#include "peer/rendezvous/admission.h"
#include "peer/signaling/signaling.h"
#include "testing/raw_client.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;
using service::testing::RawConn;
using service::testing::ServiceChild;

namespace {

// Each thread runs its operations back to back, so at most eight are in flight and the rates are
// throughput at that concurrency, not under an open-ended arrival rate.
constexpr int kClients = 8;
constexpr auto kWindow = 3s;

struct Rate {
  double per_second = 0;
  double p99_ms = 0;
  uint64_t count = 0;
};

// Runs `once` on kClients threads for the window; each call is one operation, timed.
template <typename Op>
Rate measure(Op once) {
  // Each thread appends only to its own inner vector and the outer one is never resized while they
  // run, so the timings need no lock; the joins come before any of them is read.
  std::vector<std::vector<double>> times(kClients);
  std::atomic<bool> failed{false};
  const auto t0 = Steady::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // All threads call the same `once` object at the same time, so whatever it captures must
    // tolerate concurrent use. The index is captured by value because the loop variable changes
    // while threads start.
    threads.emplace_back([&, i] {
      // The deadline is looked at only between operations: one begun just before it runs to its
      // end and is counted. A failure in one thread stops the others after their current
      // operation.
      while (Steady::now() - t0 < kWindow && !failed) {
        const auto s = Steady::now();
        if (!once()) {
          failed = true;
          return;
        }
        times[i].push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) die("an operation failed");
  // The real elapsed time, including the overrun of the last operations, is the divisor: 3000
  // operations over 3.2 s give 937.5 per second, not 1000.
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Rate r;
  r.count = all.size();
  r.per_second = double(all.size()) / secs;
  // The percentile is taken over the merged, sorted timings of all threads. With 1000 samples it
  // is index 990; with 50 it is index 49, the slowest one.
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// A new random room for each operation keeps concurrent threads from meeting in each other's
// rooms.
std::string fresh_room() { return *signaling::derive_room_id(random_bytes(32)); }

// The load stands for many clients, each from an address of its own (127.1.0.0/16), so the
// service's per-address admission rate does not cap it.
std::string next_source() {
  static std::atomic<uint32_t> n{0};
  const uint32_t i = n++ % 65536;
  return "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

}  // namespace

int main() {
  ServiceChild svc;
  if (!svc.running()) die("the service did not start");
  const uint16_t port = svc.port();
  auto key = service::IssuerKey::load_or_create(svc.key_file());
  if (!key) die(key.error().text());
  const rendezvous::IssuerKeys keys{
      {key->key_id(), Bytes(key->public_key().begin(), key->public_key().end())}};
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // Gets the credential, then opens the connection with it, so both are in the timed operation.
  // Null means either step failed; otherwise the caller owns the connection and must hold it for
  // as long as the member should stay in the room.
  auto dial = [&](const std::string& room, uint32_t role) -> std::unique_ptr<RawConn> {
    auto h = rendezvous::acquire_admission(Context(), origin, room, role, keys, system_clock(),
                                           system_entropy());
    if (!h) return nullptr;
    auto c = RawConn::connect(port, 0, next_source());
    if (!c || c->upgrade("/api/rendezvous/" + room,
                         {{std::string(rendezvous::kHeaderRole), h->role},
                          {std::string(rendezvous::kHeaderCredential), h->credential},
                          {std::string(rendezvous::kHeaderProof), h->proof},
                          {std::string(rendezvous::kHeaderProofNonce), h->proof_nonce}}) != 101) {
      return nullptr;
    }
    return c;
  };
  // Reads past text frames that carry another state, so a creator can be asked for "ready"
  // straight away. A failed read or any non-text frame counts as failure. The match is on exact
  // bytes, with no space after the colon.
  auto hear = [](RawConn& c, std::string_view state) {
    const std::string want = "\"state\":\"" + std::string(state) + "\"";
    for (;;) {
      auto f = c.read_frame();
      if (!f || f->opcode != 0x1) return false;
      if (f->payload.find(want) != std::string::npos) return true;
    }
  };

  const Rate keydocs = measure([&] {
    auto a = service::testing::http_get(port, "/.well-known/cadrem-native-keys.json");
    return a && a->status == 200;
  });
  // Taken after the baseline, so what those requests left in memory is part of the starting size
  // and not put down to the rooms.
  const size_t rss_start = svc.rss_kib();

  // The connection is destroyed before the lambda returns, so its teardown is timed too.
  const Rate admissions = measure([&] {
    auto c = dial(fresh_room(), 1);
    return c && hear(*c, "waiting");
  });

  // One operation holds two full dials, so its ratio to the baseline covers about twice the
  // admission work. The joiner dials only once the creator is connected, and both stay connected
  // until each has heard "ready".
  const Rate rooms = measure([&] {
    const std::string room = fresh_room();
    auto creator = dial(room, 1);
    auto joiner = creator ? dial(room, 2) : nullptr;
    return joiner && hear(*creator, "ready") && hear(*joiner, "ready");
  });
  // Let the last members' closes finish.
  std::this_thread::sleep_for(3s);
  const size_t rss_after = svc.rss_kib();

  std::printf(
      "%d clients, %lld s each\n", kClients,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()));
  std::printf("%-40s %10s %10s %10s\n", "", "per s", "p99 ms", "count");
  std::printf("%-40s %10.0f %10.2f %10llu\n", "key-document requests (baseline)",
              keydocs.per_second, keydocs.p99_ms, static_cast<unsigned long long>(keydocs.count));
  std::printf("%-40s %10.0f %10.2f %10llu\n", "admissions (credential + dial)",
              admissions.per_second, admissions.p99_ms,
              static_cast<unsigned long long>(admissions.count));
  std::printf("%-40s %10.0f %10.2f %10llu\n", "rooms (two members meet)", rooms.per_second,
              rooms.p99_ms, static_cast<unsigned long long>(rooms.count));
  // The first figure compares rates, where higher is better; the one in brackets compares
  // latencies, where higher is slower.
  std::printf("admissions / key documents:   %.3f (p99 %.2f x)\n",
              admissions.per_second / keydocs.per_second, admissions.p99_ms / keydocs.p99_ms);
  std::printf("rooms / key documents:        %.3f (p99 %.2f x)\n",
              rooms.per_second / keydocs.per_second, rooms.p99_ms / keydocs.p99_ms);
  std::printf(
      "memory after the churn:       %.2f x its size after the baseline (%zu KiB -> %zu KiB)\n",
      rss_start ? double(rss_after) / double(rss_start) : 0.0, rss_start, rss_after);
  if (!svc.alive()) die("the service ended during the run");
  return 0;
}
