#include "terminal/networksession/monitor.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/rfc3339.h"
#include "core/utf8.h"

namespace cadrem::networksession {

namespace {
std::string time_text(const std::optional<WallTime>& t) {
  return t ? format_rfc3339(*t, Rfc3339Zone::kLocal) : std::string(kZeroTime);
}

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), b.begin(),
                    [](char c, uint8_t x) { return static_cast<uint8_t>(c) == x; });
}

// The protocol a chunk's first bytes name, if one whose content stays private.
std::string_view protocol_of(ByteView chunk) {
  if (starts_with(chunk, "SSH-")) return "ssh";
  if (chunk.size() >= 3 && chunk[0] == 0x16 && chunk[1] == 0x03 && chunk[2] <= 0x04) return "tls";
  return {};
}

// A beginning of the stream too short to tell: "SSH-" or a TLS record header, cut short.
bool undecided_preface(ByteView b) {
  if (b.size() < 4 && std::string_view("SSH-").starts_with(as_chars(b))) return true;
  return b.size() < 3 && !b.empty() && b[0] == 0x16 && (b.size() == 1 || b[1] == 0x03);
}

// A map as an object, left out when empty.
template <typename Map>
void write_map(json::Writer& w, std::string_view key, const Map& m) {
  if (m.empty()) return;
  w.key(key).begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}

bool valid_utf8(ByteView b) { return utf8_valid(as_chars(b)); }

// The incomplete start of one UTF-8 character: a lead byte and fewer continuations than it needs.
bool incomplete_char(ByteView tail) {
  const uint8_t lead = tail[0];
  size_t need = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    need = 4;
  if (need == 0 || tail.size() >= need) return false;
  return std::all_of(tail.begin() + 1, tail.end(), [](uint8_t c) { return (c & 0xC0) == 0x80; });
}
}  // namespace

bool readable_content(ByteView chunk) {
  if (chunk.empty() || !valid_utf8(chunk)) return false;
  std::string_view s = as_chars(chunk);
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8_decode(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
    if (cp == '\n' || cp == '\r' || cp == '\t' || cp == ' ') continue;
    if ((U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) == 0) return false;
  }
  return true;
}

void write_json(json::Writer& w, const Telemetry& t) {
  w.begin_object()
      .member("ratesReady", t.rates_ready)
      .member("endedAt", time_text(t.ended_at))
      .member("startedAt", time_text(t.started_at));
  w.key("ports").begin_object();
  for (const auto& [target, p] : t.ports) {
    w.key(target).begin_object();
    w.key("sendRate").number_double(p.send_rate);
    w.key("receiveRate").number_double(p.receive_rate);
    w.member("sent", p.sent)
        .member("received", p.received)
        .member("connections", p.connections)
        .end_object();
  }
  w.end_object().key("events").begin_array();
  for (const auto& e : t.events) {
    w.begin_object()
        .member("sequence", e.sequence)
        .member("time", time_text(e.time))
        .member("target", e.target)
        .member("kind", e.kind)
        .end_object();
  }
  w.end_array().member("dropped", t.dropped);
  write_map(w, "contentEnabled", t.content_enabled);
  write_map(w, "contentFiltered", t.content_filtered);
  write_map(w, "contentUnavailable", t.content_unavailable);
  if (!t.content_samples.empty()) {
    w.key("contentSamples").begin_array();
    for (const auto& s : t.content_samples) {
      w.begin_object()
          .member("sequence", s.sequence)
          .member("time", time_text(s.time))
          .member("target", s.target)
          .member("sent", s.sent)
          .member("text", s.text.chars())
          .end_object();
    }
    w.end_array();
  }
  if (t.content_dropped != 0) w.member("contentDropped", t.content_dropped);
  w.end_object();
}

Monitor::Monitor(const Clock& wall, const SteadyClock& steady) : wall_(wall), steady_(steady) {}

void Monitor::start() {
  std::lock_guard l(mu_);
  value_.started_at = wall_.now();
  sampled_ = steady_.now();
  previous_.clear();
}

void Monitor::event_locked(const std::string& target, const std::string& kind) {
  ++sequence_;
  value_.ports.try_emplace(target);
  if (value_.events.size() >= kMaxEvents) {
    value_.events.erase(value_.events.begin());
    ++value_.dropped;
  }
  value_.events.push_back({sequence_, wall_.now(), target, kind});
}

void Monitor::event(const std::string& target, const std::string& kind) {
  std::lock_guard l(mu_);
  event_locked(target, kind);
}

void Monitor::connection(const std::string& target, int64_t delta) {
  {
    std::lock_guard l(mu_);
    value_.ports[target].connections += delta;
  }
  event(target, delta < 0 ? "stream-closed" : "stream-opened");
}

void Monitor::bytes(const std::string& target, bool sent, int64_t n) {
  if (n <= 0) return;
  std::lock_guard l(mu_);
  auto& p = value_.ports[target];
  (sent ? p.sent : p.received) += static_cast<uint64_t>(n);
}

void Monitor::clear_samples_locked(const std::string& target) {
  // Erasing destroys the sample, and its text is wiped with it.
  std::erase_if(samples_, [&](const ContentSample& s) { return s.target == target; });
}

void Monitor::observe(const std::string& target, bool sent, ByteView chunk) {
  std::lock_guard l(mu_);
  if (chunk.empty() || ended_) return;
  auto on = value_.content_enabled.find(target);
  if (on == value_.content_enabled.end() || !on->second) return;
  if (auto proto = protocol_of(chunk); !proto.empty()) {
    value_.content_unavailable[target] = std::string(proto);
    clear_samples_locked(target);
  }
  if (value_.content_unavailable.contains(target)) return;
  if (!readable_content(chunk)) {
    ++value_.content_filtered[target];
    value_.content_unavailable[target] = "nontext";
    clear_samples_locked(target);
    return;
  }
  ByteView text = chunk.first(std::min(chunk.size(), kMaxSampleBytes));
  while (!text.empty() && !valid_utf8(text)) text = text.first(text.size() - 1);
  ++sequence_;
  if (samples_.size() >= kMaxSamples) {
    samples_.pop_front();
    ++value_.content_dropped;
  }
  samples_.push_back({sequence_, wall_.now(), target, sent, SecretBytes(text)});
}

void Monitor::set_content_preview(const std::string& target, bool enabled) {
  std::lock_guard l(mu_);
  if (ended_) return;
  if (enabled) {
    value_.content_enabled[target] = true;
    return;
  }
  value_.content_enabled.erase(target);
  value_.content_filtered.erase(target);
  clear_samples_locked(target);
}

bool Monitor::content_preview_enabled(const std::string& target) const {
  std::lock_guard l(mu_);
  auto it = value_.content_enabled.find(target);
  return it != value_.content_enabled.end() && it->second;
}

void Monitor::sample_rates_locked() {
  if (ended_) return;
  const SteadyTime now = steady_.now();
  if (!sampled_) {
    sampled_ = now;
    previous_ = value_.ports;
    return;
  }
  const double elapsed = std::chrono::duration<double>(now - *sampled_).count();
  if (elapsed < 1.0) return;
  for (auto& [target, p] : value_.ports) {
    const PortStats before = previous_.contains(target) ? previous_[target] : PortStats{};
    p.send_rate = static_cast<double>(p.sent - before.sent) / elapsed;
    p.receive_rate = static_cast<double>(p.received - before.received) / elapsed;
  }
  previous_ = value_.ports;
  sampled_ = now;
  value_.rates_ready = true;
}

Telemetry Monitor::snapshot() {
  std::lock_guard l(mu_);
  sample_rates_locked();
  Telemetry out;
  out.rates_ready = value_.rates_ready;
  out.ended_at = value_.ended_at;
  out.started_at = value_.started_at;
  out.ports = value_.ports;
  out.events = value_.events;
  out.dropped = value_.dropped;
  out.content_enabled = value_.content_enabled;
  out.content_filtered = value_.content_filtered;
  out.content_unavailable = value_.content_unavailable;
  for (const auto& s : samples_) {
    out.content_samples.push_back({s.sequence, s.time, s.target, s.sent, s.text.clone()});
  }
  out.content_dropped = value_.content_dropped;
  return out;
}

void Monitor::end() {
  std::lock_guard l(mu_);
  if (ended_) return;
  ended_ = true;
  value_.ended_at = wall_.now();
  samples_.clear();
  value_.content_enabled.clear();
  value_.content_unavailable.clear();
  for (auto& [target, p] : value_.ports) p.send_rate = p.receive_rate = 0;
  value_.rates_ready = true;
}

Status MeteredWriter::write(ByteView p) {
  Status st = sink_(p);
  const size_t n = st ? p.size() : 0;
  if (!monitor_) return st;
  monitor_->bytes(target_, sent_, static_cast<int64_t>(n));
  if (n == 0 || !monitor_->content_preview_enabled(target_)) return st;
  SecretBytes data;
  if (!preface_checked_) {
    data.append(preface_);
    data.append(p.first(n));
    preface_.clear();
    if (undecided_preface(data)) {
      preface_ = std::move(data);
      return st;
    }
    preface_checked_ = true;
  } else {
    data.append(p.first(n));
  }
  if (!pending_.empty()) {
    SecretBytes joined = std::move(pending_);
    joined.append(data);
    data = std::move(joined);
    pending_.clear();
  }
  if (valid_utf8(data)) {
    monitor_->observe(target_, sent_, data);
    return st;
  }
  for (size_t tail = 1; tail <= 3 && tail <= data.size(); ++tail) {
    ByteView head = data.view().first(data.size() - tail);
    ByteView rest = data.view().last(tail);
    if (valid_utf8(head) && incomplete_char(rest)) {
      pending_ = SecretBytes(rest);
      monitor_->observe(target_, sent_, head);
      return st;
    }
  }
  monitor_->observe(target_, sent_, data);
  return st;
}

}  // namespace cadrem::networksession
