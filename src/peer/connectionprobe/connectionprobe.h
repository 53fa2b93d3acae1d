// Measures a direct peer connection on request: round-trip latency and jitter, or upload and
// download throughput. One side measures (Session::measure), the other answers (serve); each
// measurement runs over a stream channel of its own with a small binary frame protocol, and
// both sides re-check through the caller's callback that the connection may still be measured.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::connectionprobe {

inline constexpr std::string_view kErrSessionInvalid = "CONNECTION_PROBE_SESSION_INVALID";
inline constexpr std::string_view kErrContextInvalid = "CONNECTION_PROBE_CONTEXT_INVALID";
inline constexpr std::string_view kErrPeerInvalid = "CONNECTION_PROBE_PEER_INVALID";
inline constexpr std::string_view kErrKindInvalid = "CONNECTION_PROBE_KIND_INVALID";
inline constexpr std::string_view kErrAuthorizerRequired = "CONNECTION_PROBE_AUTHORIZER_REQUIRED";
inline constexpr std::string_view kErrUnauthorized = "CONNECTION_PROBE_UNAUTHORIZED";
inline constexpr std::string_view kErrDirectRequired = "CONNECTION_PROBE_DIRECT_REQUIRED";
inline constexpr std::string_view kErrBusy = "CONNECTION_PROBE_BUSY";
inline constexpr std::string_view kErrCooldown = "CONNECTION_PROBE_COOLDOWN";
inline constexpr std::string_view kErrRandomId = "CONNECTION_PROBE_RANDOM_ID";
inline constexpr std::string_view kErrUnsupported = "CONNECTION_PROBE_UNSUPPORTED";
inline constexpr std::string_view kErrTimeout = "CONNECTION_PROBE_TIMEOUT";
inline constexpr std::string_view kErrCanceled = "CONNECTION_PROBE_CANCELED";
inline constexpr std::string_view kErrRemoteClosed = "CONNECTION_PROBE_REMOTE_CLOSED";
inline constexpr std::string_view kErrProtocol = "CONNECTION_PROBE_PROTOCOL";
inline constexpr std::string_view kErrRejected = "CONNECTION_PROBE_REJECTED";
// What the connection orchestration's callback gives outside the "active" phase.
inline constexpr std::string_view kErrNotActive = "CONNECTION_PROBE_NOT_ACTIVE";

inline constexpr std::string_view kKindLatency = "latency";
inline constexpr std::string_view kKindThroughput = "throughput";

inline constexpr std::chrono::seconds kMeasureDeadline{20};
inline constexpr std::chrono::seconds kRequestDeadline{20};
inline constexpr std::chrono::seconds kCooldown{10};
inline constexpr std::chrono::seconds kRefusalBudget{1};
inline constexpr std::chrono::milliseconds kAuthorizationReuse{50};
inline constexpr int kLatencySamples = 8;
inline constexpr size_t kNonceSize = 32;
inline constexpr uint32_t kThroughputBytes = 2'097'152;
inline constexpr uint32_t kPayloadPerFrame = 16'379;
inline constexpr uint32_t kMaxDataFrames = 129;
inline constexpr uint32_t kWindow = 16;
inline constexpr size_t kMaxFrame = 16'384;
inline constexpr size_t kMaxErrorMessage = 255;

// One measurement. A failed one is all zero.
struct Result {
  std::string kind;
  std::string path;
  int samples = 0;
  double rtt_ms = 0;
  double jitter_ms = 0;
  uint64_t sent_bytes = 0;
  uint64_t received_bytes = 0;
  double upload_mbps = 0;
  double download_mbps = 0;
  int64_t duration_ms = 0;
  WallTime checked_at{};
};

// Keys "kind", "path", "samples", "rttMs", "jitterMs", "sentBytes", "receivedBytes",
// "uploadMbps", "downloadMbps", "durationMs", "checkedAt" (RFC 3339 in UTC).
void write_json(json::Writer& w, const Result& r);
std::string to_json(const Result& r);

// No error means the probe may go on.
using Authorize = std::function<Status()>;

// The measuring side of one connection: one measurement at a time, then 10 s of rest. The rest
// and the results' time stamps are on `clock`; deadlines and budgets on `steady`.
class Session {
 public:
  Session(const Clock& clock, const SteadyClock& steady) : clock_(clock), steady_(steady) {}

  // `kind` is "latency" or "throughput", exactly.
  cadrem::Result<Result> measure(const Context& ctx, const std::shared_ptr<webrtcpeer::Peer>& peer,
                                 std::string_view kind, const Authorize& authorize);
  // Cancels the running measurement, if any.
  Status cancel();
  bool busy() const;
  std::chrono::nanoseconds cooldown_remaining() const;

 private:
  cadrem::Result<Result> run(const Context& ctx, webrtcpeer::Peer& peer, uint8_t kind,
                             const Authorize& authorize);

  const Clock& clock_;
  const SteadyClock& steady_;
  mutable Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  Canceler cancel_ GUARDED_BY(mu_);
  std::shared_ptr<webrtcpeer::StreamChannel> stream_ GUARDED_BY(mu_);
  WallTime cooldown_until_ GUARDED_BY(mu_){};
};

// The answering side: serves one probe request per incoming stream channel until the context
// ends or the peer closes. Every stream channel the peer accepts meanwhile is taken as a probe.
Status serve(const Context& ctx, const std::shared_ptr<webrtcpeer::Peer>& peer,
             const Authorize& authorize, const Clock& clock, const SteadyClock& steady);

// ---- the arithmetic of the results ----
struct Latency {
  double rtt_ms;
  double jitter_ms;
};
// Mean round trip and mean change between consecutive round trips, in whole nanoseconds.
Latency latency_of(std::span<const std::chrono::nanoseconds> round_trips);
// Payload bits over seconds, in millions; 0 for a duration that is not positive.
double megabits_per_second(uint64_t bytes, std::chrono::nanoseconds d);
// Rounded up: 1 ns is 1 ms.
int64_t elapsed_milliseconds(std::chrono::nanoseconds d);

}  // namespace cadrem::connectionprobe
