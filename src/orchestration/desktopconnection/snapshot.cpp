/*
 * Turns a Snapshot or a page of terminal output into JSON, and maps the feature, action and phase
 * enums to their texts; features and actions also parse back. to_json starts a writer and calls
 * write_json, which for a Snapshot puts braces around write_members. Parts held as text, such as
 * authority and events, are spliced in raw, so they must already be complete JSON values. No
 * function here keeps state between calls.
 */
#include "orchestration/desktopconnection/snapshot.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/encoding.h"

namespace cadrem::desktopconnection {
namespace {

// Both directions read this one table, so a feature's text and its parsing can't drift apart. A
// new enumerator needs a row here, or feature_text returns "" for it.
constexpr std::array<std::pair<Feature, std::string_view>, 5> kFeatures{{
    {Feature::kSsh, "ssh"},
    {Feature::kTunnel, "tunnel"},
    {Feature::kCollaboration, "collaboration"},
    {Feature::kScreen, "screen"},
    {Feature::kRemote, "remote"},
}};

}  // namespace

std::string_view feature_text(Feature f) {
  for (const auto& [v, t] : kFeatures)
    if (v == f) return t;
  return "";
}

// The match is exact: "ssh" parses, "SSH" gives nullopt.
std::optional<Feature> parse_feature(std::string_view text) {
  for (const auto& [v, t] : kFeatures)
    if (t == text) return v;
  return std::nullopt;
}

std::string_view action_text(Action a) { return a == Action::kProvide ? "provide" : "join"; }

std::optional<Action> parse_action(std::string_view text) {
  if (text == "provide") return Action::kProvide;
  if (text == "join") return Action::kJoin;
  return std::nullopt;
}

std::string_view phase_text(Phase p) {
  // There is no default case, so a compiler with switch warnings on can point out a phase left
  // without a text.
  switch (p) {
    case Phase::kStarting:
      return "starting";
    case Phase::kInvitation:
      return "invitation";
    case Phase::kAnswer:
      return "answer";
    case Phase::kApproval:
      return "approval";
    case Phase::kConnecting:
      return "connecting";
    case Phase::kActive:
      return "active";
    case Phase::kClosed:
      return "closed";
    case Phase::kFailed:
      return "failed";
  }
  return "";
}

void write_members(json::Writer& w, const Snapshot& s) {
  if (s.input_custody)
    w.key("inputCustody").raw(remoteinput::marshal_custody_snapshot(*s.input_custody));
  if (s.network_config) {
    w.key("networkConfig");
    networkconfig::write_json(w, *s.network_config);
  }
  if (s.network_telemetry) {
    w.key("networkTelemetry");
    networksession::write_json(w, *s.network_telemetry);
  }
  if (s.terminal) w.key("terminal").raw(terminalsession::consent_json(*s.terminal));
  if (s.network && !s.network->empty()) {
    w.key("network").begin_array();
    for (const auto& m : *s.network) {
      w.begin_object()
          .member("target", m.target)
          .member("local", m.local)
          .member("status", m.status)
          .end_object();
    }
    w.end_array();
  }
  if (s.screen) {
    w.key("screen");
    write_json(w, *s.screen);
  }
  // Unlike the optional parts above, this key is written even without a value, as null.
  w.key("authority");
  if (s.authority) {
    w.raw(*s.authority);
  } else {
    w.null();
  }
  w.member("id", s.id)
      .member("feature", feature_text(s.feature))
      .member("action", action_text(s.action))
      .member("phase", phase_text(s.phase))
      .member("invitation", s.invitation)
      .member("answer", s.answer)
      .member("consent", s.consent);
  w.key("events").begin_array();
  for (const auto& e : s.events) w.raw(e);
  w.end_array();
  w.member("error", s.error);
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  write_members(w, s);
  w.end_object();
}

std::string to_json(const Snapshot& s) {
  json::Writer w;
  write_json(w, s);
  return w.str();
}

void write_json(json::Writer& w, const TerminalOutput& o) {
  // Terminal output can be arbitrary bytes, which a JSON string can't hold as they are, hence
  // base64.
  w.begin_object().member("data", base64_encode(o.data)).member("next", o.next);
  if (o.skipped != 0) w.member("skipped", o.skipped);
  w.end_object();
}

std::string to_json(const TerminalOutput& o) {
  json::Writer w;
  write_json(w, o);
  return w.str();
}

int64_t remaining_whole_seconds(SteadyTime end, SteadyTime now) {
  // The cast below cuts toward zero: 1.9 s left gives 1 and 0.4 s left gives 0, so a result of 0
  // alone doesn't prove that the end has passed.
  if (end <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
}

}  // namespace cadrem::desktopconnection
