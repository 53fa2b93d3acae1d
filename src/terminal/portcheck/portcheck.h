// The local machine's ports: which sockets exist and which of our programs owns each (from
// /proc/net), whether a listening TCP socket answers and speaks SSH, and whether a TCP port on
// 127.0.0.1 is free to listen on. Nothing here changes the machine: a probe opens and closes one
// connection, an availability check one listener.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/steady_clock.h"

namespace cadrem::portcheck {

inline constexpr std::string_view kErrNoLongerListening = "PORT_NO_LONGER_LISTENING";
inline constexpr std::string_view kErrUdpProbe = "UDP_APPLICATION_PROBE_REQUIRED";
inline constexpr std::string_view kErrTooManyCandidates = "TOO_MANY_PORT_CANDIDATES";
inline constexpr std::string_view kErrInvalidCandidate = "INVALID_PORT_CANDIDATE";
inline constexpr std::string_view kErrAddressInvalid = "PORT_ADDRESS_INVALID";
inline constexpr std::string_view kErrInventory = "PORT_INVENTORY_FAILED";

inline constexpr size_t kMaxCandidates = 64;
inline constexpr int kProbeWorkers = 16;
inline constexpr int kScanWorkers = 32;
inline constexpr int kScanProgressStep = 128;

// One socket of the inventory.
struct Port {
  std::string protocol;  // "TCP" or "UDP"
  std::string address;   // canonical text, no brackets
  uint16_t port = 0;
  uint32_t pid = 0;
  std::string process;  // the owning program's file name; empty when unknown
  std::string state;    // "listening", "bound" (UDP), or the TCP state's name
  std::string scope;    // "loopback", "all" or "interface"
  bool listening = false;
  uint64_t inode = 0;  // the socket's inode (not shown)
  friend bool operator==(const Port&, const Port&) = default;
};

struct ProbeResult {
  std::string service;  // "ssh" or "tcp", only when reachable
  std::string address;  // host:port dialled, IPv6 in brackets
  std::string status;   // "reachable", "failed", "cancelled" or "unverified"
  std::string detail;
  std::string checked_at;  // RFC 3339, UTC, whole seconds; empty when never probed
};

struct Observation {
  Port port;
  ProbeResult result;
};

struct Availability {
  uint16_t port = 0;
  std::string address = "127.0.0.1";
  std::string status;  // "available", "occupied", "unavailable" or "unverified"
  std::string detail;
  std::string checked_at;
};

struct Report {
  std::string captured_at;
  std::vector<Port> ports;
  std::string external = "not_verified";
  std::vector<Observation> observations;
  std::vector<Availability> availability;
};

// What the checks read the time from: `wall` stamps the results, `steady` bounds the inventory.
// Both outlive the call.
struct Environment {
  const Clock& wall;
  const SteadyClock& steady;
};

std::string port_json(const Port& p);
std::string report_json(const Report& r);
// One probe's result and one availability row as the report writes them.
void write_json(json::Writer& w, const ProbeResult& x);
void write_json(json::Writer& w, const Availability& a);

// One /proc/net table: its protocol ("tcp", "tcp6", "udp" or "udp6") and its text.
struct ProcTable {
  std::string protocol;
  std::string text;
};

// The rows of the tables, without owners, duplicates collapsed, sorted by port, protocol and
// address. Lines that do not parse are skipped.
std::vector<Port> parse(const std::vector<ProcTable>& tables);

// The four tables read now (within 8 s), each row with its owning process where that is one of
// ours (or any, when privileged).
Result<Report> inventory(const Context& ctx, const Environment& env);

// Probes a listening TCP row after checking that it is still in `current`.
Result<ProbeResult> probe(const Context& ctx, const Port& row, const std::vector<Port>& current,
                          const Environment& env);
// "ssh" when the first line the server sends within 250 ms begins with "SSH-2.0-", else "tcp".
std::string identify_service(const Context& ctx, int fd);
// Probes every distinct listening TCP row, 16 at a time.
std::vector<Observation> probe_inventory(const Context& ctx, const std::vector<Port>& rows,
                                         const Environment& env);
// Up to 64 candidate ports, one after another, each once.
Result<std::vector<Availability>> check_availability(const Context& ctx,
                                                     const std::vector<int>& ports,
                                                     const Environment& env);
// Every port from 1 to 65,535, 32 at a time; progress gets the checked count every 128 and at
// the end.
std::vector<Availability> scan_availability(const Context& ctx,
                                            const std::function<void(int)>& progress,
                                            const Environment& env);

}  // namespace cadrem::portcheck
