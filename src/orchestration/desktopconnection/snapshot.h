// What the page polls of one connection: its snapshot, with the feature, role and phase as
// enums inside and their texts only in the JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "orchestration/desktopconnection/screen_view.h"
#include "screen/remoteinput/custody.h"
#include "terminal/networkconfig/records.h"
#include "terminal/networksession/monitor.h"
#include "terminal/networksession/session.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopconnection {

enum class Feature { kSsh, kTunnel, kCollaboration, kScreen, kRemote };
enum class Action { kProvide, kJoin };
enum class Phase {
  kStarting,
  kInvitation,
  kAnswer,
  kApproval,
  kConnecting,
  kActive,
  kClosed,
  kFailed
};

std::string_view feature_text(Feature f);
std::string_view action_text(Action a);
std::string_view phase_text(Phase p);
std::optional<Feature> parse_feature(std::string_view text);
std::optional<Action> parse_action(std::string_view text);
// "closed" and "failed" are final.
inline bool phase_final(Phase p) { return p == Phase::kClosed || p == Phase::kFailed; }

struct Snapshot {
  std::optional<remoteinput::CustodySnapshot> input_custody;
  std::optional<networkconfig::Snapshot> network_config;
  // Taken fresh from the monitor by each state read and never changed after: copies of one
  // snapshot may share it.
  std::shared_ptr<const networksession::Telemetry> network_telemetry;
  std::optional<terminalsession::Consent> terminal;  // present for a terminal-mode connection
  // Present (even empty) for a network-mode connection; left out of the JSON when empty.
  std::optional<std::vector<networksession::Mapping>> network;
  std::optional<ScreenView> screen;      // a screen or remote-control connection until it closes
  std::optional<std::string> authority;  // raw JSON of a collaboration session's authority
  // Local only, never in the JSON, and kept after the close for the history: when a screen or
  // terminal connection became active, and the payload bytes it moved, which it has no network
  // telemetry for (a screen's completed frame sends and accepted frames, headers not counted; a
  // terminal's output and input).
  std::optional<WallTime> active_since;
  std::optional<uint64_t> payload_sent_bytes;
  std::optional<uint64_t> payload_received_bytes;
  std::string id;
  Feature feature = Feature::kSsh;
  Action action = Action::kProvide;
  Phase phase = Phase::kStarting;
  std::string invitation;
  std::string answer;
  std::string consent;
  std::vector<std::string> events;  // raw JSON records
  std::string error;
};

// The members in their order, without the braces, so that a record that embeds the snapshot
// can go on after them.
void write_members(json::Writer& w, const Snapshot& s);
void write_json(json::Writer& w, const Snapshot& s);
std::string to_json(const Snapshot& s);

// One page of a terminal's output for the page.
struct TerminalOutput {
  Bytes data;
  uint64_t next = 0;     // the cursor for the next read
  uint64_t skipped = 0;  // bytes the provider's copy dropped before this page; left out when 0
};
void write_json(json::Writer& w, const TerminalOutput& o);
std::string to_json(const TerminalOutput& o);

// Whole seconds from `now` until `end`, cut off, and 0 once it has passed.
int64_t remaining_whole_seconds(SteadyTime end, SteadyTime now);

}  // namespace cadrem::desktopconnection
