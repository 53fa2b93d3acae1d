// Telemetry of a sharing session: bytes and bridged connections per target, send and receive
// rates, a bounded list of activity events, and an opt-in preview of readable text per target.
//
// The preview holds readable traffic of the other side's connections, which may carry
// credentials: it lives in memory only, in buffers wiped when a sample is dropped or cleared and
// when the session ends, and nothing here logs it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"

namespace cadrem::networksession {

inline constexpr size_t kMaxEvents = 2'000;
inline constexpr size_t kMaxSamples = 128;
inline constexpr size_t kMaxSampleBytes = 512;

struct PortStats {
  double send_rate = 0;  // bytes per second towards the peer
  double receive_rate = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  int64_t connections = 0;
};

struct Activity {
  uint64_t sequence = 0;
  WallTime time;
  std::string target;  // empty for configuration events
  std::string kind;
};

struct ContentSample {
  uint64_t sequence = 0;
  WallTime time;
  std::string target;
  bool sent = false;
  SecretBytes text;  // at most 512 bytes of UTF-8
};

struct Telemetry {
  bool rates_ready = false;
  std::optional<WallTime> ended_at;
  std::optional<WallTime> started_at;
  std::map<std::string, PortStats> ports;
  std::vector<Activity> events;
  uint64_t dropped = 0;
  std::map<std::string, bool> content_enabled;
  std::map<std::string, uint64_t> content_filtered;
  std::map<std::string, std::string> content_unavailable;  // "ssh", "tls" or "nontext"
  std::vector<ContentSample> content_samples;
  uint64_t content_dropped = 0;
};

// Times in RFC 3339 with the local offset; the content members are left out when empty.
void write_json(json::Writer& w, const Telemetry& t);

// Readable: valid UTF-8 of line feeds, carriage returns, tabs, the ASCII space and letters,
// marks, numbers, punctuation and symbols.
bool readable_content(ByteView chunk);

class Monitor {
 public:
  // Both clocks outlive the monitor.
  Monitor(const Clock& wall, const SteadyClock& steady);

  void start();
  void event(const std::string& target, const std::string& kind);
  void connection(const std::string& target, int64_t delta);
  void bytes(const std::string& target, bool sent, int64_t n);
  void observe(const std::string& target, bool sent, ByteView chunk);
  void set_content_preview(const std::string& target, bool enabled);
  bool content_preview_enabled(const std::string& target) const;
  Telemetry snapshot();
  void end();

 private:
  void event_locked(const std::string& target, const std::string& kind);
  void clear_samples_locked(const std::string& target);
  void sample_rates_locked();

  const Clock& wall_;
  const SteadyClock& steady_;
  mutable std::mutex mu_;
  Telemetry value_;
  bool ended_ = false;
  uint64_t sequence_ = 0;
  std::optional<SteadyTime> sampled_;
  std::map<std::string, PortStats> previous_;
  std::deque<ContentSample> samples_;
};

// One direction of one bridged stream: counts what it writes and feeds the preview, holding
// back a split protocol preface (up to 3 bytes) and a split UTF-8 character (up to 3 bytes).
// Used by one copying task only.
class MeteredWriter {
 public:
  using Sink = std::function<Status(ByteView)>;
  // Every monitor operation accepts a missing monitor.
  MeteredWriter(Sink sink, Monitor* monitor, std::string target, bool sent)
      : sink_(std::move(sink)), monitor_(monitor), target_(std::move(target)), sent_(sent) {}
  // The sink's result, unchanged.
  Status write(ByteView p);

 private:
  Sink sink_;
  Monitor* monitor_;
  std::string target_;
  bool sent_;
  SecretBytes pending_;
  SecretBytes preface_;
  bool preface_checked_ = false;
};

}  // namespace cadrem::networksession
