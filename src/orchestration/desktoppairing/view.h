// What the page polls of one pairing: the pairing view, and the pairing snapshot that embeds
// the connection's snapshot. Phases are enums inside; their text exists only in the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::desktoppairing {

using desktopconnection::Action;
using Mode = desktopconnection::Feature;

enum class PairingPhase { kWaiting, kWords, kConfirming, kConnected, kClosed, kFailed };

// A phase of the view; kWords carries the words exchange's own phase ("words-" + its text).
struct ViewPhase {
  PairingPhase kind = PairingPhase::kWaiting;
  shortpairing::Phase words = shortpairing::Phase::kIdle;

  static ViewPhase of(PairingPhase k) { return {k, shortpairing::Phase::kIdle}; }
  static ViewPhase words_phase(shortpairing::Phase p) { return {PairingPhase::kWords, p}; }
  bool is(PairingPhase k) const { return kind == k; }
  bool words_exhausted() const {
    return kind == PairingPhase::kWords && words == shortpairing::Phase::kExhausted;
  }
  friend bool operator==(const ViewPhase&, const ViewPhase&) = default;
};
std::string phase_text(const ViewPhase& p);

struct View {
  std::optional<WallTime> verification_deadline;  // none: written as the zero time
  int64_t attempts_remaining = 0;
  std::optional<WallTime> expires_at;
  int64_t remaining_seconds = 0;
  std::string link;
  std::string words;
  std::vector<std::string> qr;  // data URLs; written as null when empty
  ViewPhase phase;
  std::string code;
  std::string error;
  bool can_retry = false;
};
void write_json(json::Writer& w, const View& v);

struct Snapshot {
  desktopconnection::Snapshot connection;
  View pairing;
  std::string saved_id;                             // left out when empty
  std::optional<int64_t> authorization_expires_at;  // left out when none
};
void write_json(json::Writer& w, const Snapshot& s);
std::string to_json(const Snapshot& s);

// What is kept of an ended pairing: identity, phases and errors, the redacted custody, a
// telemetry total, the activation time and the video byte counts; nothing the peer or the user
// typed.
Snapshot redact_terminal_snapshot(const Snapshot& s);

}  // namespace cadrem::desktoppairing
