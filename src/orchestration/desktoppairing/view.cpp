/*
 * Turns the state of a pairing into the JSON a page reads, and reduces an ended pairing to the
 * little that is kept. to_json starts a writer and passes it down: the snapshot writes the
 * connection's members and the nested view, and the view writes its times and its phase text.
 * redact_terminal_snapshot yields another Snapshot, so its result goes through the same writers.
 */
#include "orchestration/desktoppairing/view.h"

#include <limits>

#include "core/rfc3339.h"

namespace cadrem::desktoppairing {
namespace {

void write_time(json::Writer& w, const std::optional<WallTime>& t) {
  if (!t) {
    w.string(kZeroTime);
  } else {
    w.string(format_rfc3339(*t, Rfc3339Zone::kLocal));
  }
}

// The comparison is made by subtraction because a + b could wrap. With b = 5 and a = max - 1, a is
// greater than max - 5, so the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// p.words counts only under kWords; with the other kinds it is ignored.
std::string phase_text(const ViewPhase& p) {
  switch (p.kind) {
    case PairingPhase::kWaiting:
      return "waiting";
    case PairingPhase::kWords:
      return "words-" + std::string(shortpairing::phase_text(p.words));
    case PairingPhase::kConfirming:
      return "confirming";
    case PairingPhase::kConnected:
      return "connected";
    case PairingPhase::kClosed:
      return "closed";
    case PairingPhase::kFailed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

void write_json(json::Writer& w, const View& v) {
  w.begin_object();
  w.key("verificationDeadline");
  write_time(w, v.verification_deadline);
  w.member("attemptsRemaining", v.attempts_remaining);
  w.key("expiresAt");
  write_time(w, v.expires_at);
  w.member("remainingSeconds", v.remaining_seconds).member("link", v.link).member("words", v.words);
  w.key("qr");
  if (v.qr.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& q : v.qr) w.string(q);
    w.end_array();
  }
  w.member("phase", phase_text(v.phase))
      .member("code", v.code)
      .member("error", v.error)
      .member("canRetry", v.can_retry);
  w.end_object();
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  // The connection's members go straight into this object, beside "pairing", so the two must not
  // use the same key.
  desktopconnection::write_members(w, s.connection);
  w.key("pairing");
  write_json(w, s.pairing);
  if (!s.saved_id.empty()) w.member("savedId", s.saved_id);
  if (s.authorization_expires_at) w.member("authorizationExpiresAt", *s.authorization_expires_at);
  w.end_object();
}

std::string to_json(const Snapshot& s) {
  json::Writer w;
  write_json(w, s);
  return w.str();
}

Snapshot redact_terminal_snapshot(const Snapshot& s) {
  // Works as an allow-list: out starts with defaults, and a field not copied below stays at its
  // default. A field added to Snapshot is therefore dropped until it is named here.
  Snapshot out;
  out.connection.id = s.connection.id;
  out.connection.feature = s.connection.feature;
  out.connection.action = s.connection.action;
  out.connection.phase = s.connection.phase;
  out.connection.error = s.connection.error;
  out.pairing.phase = s.pairing.phase;
  out.pairing.error = s.pairing.error;
  out.connection.input_custody = remoteinput::redact_custody_snapshot(s.connection.input_custody);
  out.connection.active_since = s.connection.active_since;
  out.connection.payload_sent_bytes = s.connection.payload_sent_bytes;
  out.connection.payload_received_bytes = s.connection.payload_received_bytes;
  if (const auto& t = s.connection.network_telemetry) {
    // A new object is filled because the source is shared and its port map is keyed by target. Two
    // ports that sent 10 and 5 become one "total" entry with 15, and the targets are gone.
    auto kept = std::make_shared<networksession::Telemetry>();
    kept->started_at = t->started_at;
    kept->ended_at = t->ended_at;
    networksession::PortStats total;
    for (const auto& [target, port] : t->ports) {
      total.sent = saturating_add(total.sent, port.sent);
      total.received = saturating_add(total.received, port.received);
    }
    kept->ports.emplace("total", total);
    out.connection.network_telemetry = std::move(kept);
  }
  return out;
}

}  // namespace cadrem::desktoppairing
