/*
 * Takes one input from the page, a kind and its text, to the connection it is meant for and checks
 * it against that connection's phase, feature and side before acting on it. Manager::input bounds
 * the text and passes it to the handler for the record's run; the functions in runs sort by kind
 * and hand over to ScreenOps, InputOps or TerminalOps. The checks here run under the record's
 * lock, which is released before input goes on to a control, monitor, screen run, hook or pipe. An
 * accepted approval, denial, invitation or answer moves the phase to kConnecting, so a repeat of
 * it gets a state error.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/secret_bytes.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/network.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"
#include "screen/remotesession/input_message.h"
#include "session/share/invitation.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::desktopconnection {
namespace {

// Compared with `>`: 65,536 bytes still pass and 65,537 are refused.
constexpr size_t kMaxInputBytes = 65'536;
constexpr std::string_view kErrContentPreviewInvalid = "NETWORK_CONTENT_PREVIEW_INVALID";
constexpr std::string_view kErrContentPreviewTarget = "NETWORK_CONTENT_PREVIEW_TARGET_INVALID";
constexpr std::string_view kErrPortInvalid = "NETWORK_PORT_INVALID";
constexpr std::string_view kErrInvitationFeatureMismatch = "DESKTOP_INVITATION_FEATURE_MISMATCH";

// Members the value leaves out are zero, as in a fresh record.
Result<screenvideo::Options> decode_options(std::string_view value) {
  screenvideo::Options o;
  json::Reader r(value);
  // The reader's own error is passed on here, whereas decode_preview and decode_ports replace it
  // with one fixed code.
  CADREM_TRY(screenvideo::read_options(r, o, true));
  CADREM_TRY(r.finish());
  return o;
}

// {"target": text, "enabled": boolean}; a missing "enabled" is false.
Result<std::pair<std::string, bool>> decode_preview(std::string_view value) {
  json::Reader r(value);
  std::optional<std::string> target;
  std::optional<bool> enabled;
  auto invalid = [] { return fail(kErrContentPreviewInvalid); };
  if (!r.begin_object()) return invalid();
  for (;;) {
    // Two levels: an empty outer value is a read error, an empty inner one is the end of the
    // object.
    auto key = r.next_key();
    if (!key) return invalid();
    if (!*key) break;
    // The `!target` test sends a repeated member to the last branch, so
    // {"target":"a","target":"b"} is refused just like an unknown member.
    if (**key == "target" && !target) {
      auto v = r.string();
      if (!v) return invalid();
      target = std::move(*v);
    } else if (**key == "enabled" && !enabled) {
      auto v = r.boolean();
      if (!v) return invalid();
      enabled = *v;
    } else {
      return invalid();
    }
  }
  // An absent and an empty target are both refused; {"target":"a"} gives ("a", false).
  if (!r.finish() || !target || target->empty()) return invalid();
  return std::pair<std::string, bool>(std::move(*target), enabled.value_or(false));
}

// A JSON list of integers 0 to 65,535.
Result<std::vector<uint16_t>> decode_ports(std::string_view value) {
  json::Reader r(value);
  std::vector<uint16_t> ports;
  auto invalid = [] { return fail(kErrPortInvalid); };
  if (!r.begin_array()) return invalid();
  for (;;) {
    auto more = r.next_item();
    if (!more) return invalid();
    if (!*more) break;
    auto v = r.int64();
    // The range is checked before the cast, which would otherwise turn 65,536 into 0. Zero itself
    // is accepted, and an empty list gives an empty vector without an error.
    if (!v || *v < 0 || *v > 65'535) return invalid();
    ports.push_back(static_cast<uint16_t>(*v));
  }
  if (!r.finish()) return invalid();
  return ports;
}

}  // namespace

// What the records of network and terminal mode, and of pipe-driven sessions, do with the
// page's input.
class InputOps {
 public:
  static Status deny(Connection& c);
  // "network-config", "network-content-preview" and "network-ports".
  static Status network(Connection& c, InputKind kind, std::string_view value);
  // "approve", "invitation" and "answer" of a pipe-driven session: a line for its console.
  static Status pipe(Connection& c, InputKind kind, std::string_view value, const Clock& wall);

 private:
  // Under the record's lock: the invitation or answer text of a pipe-driven session.
  static Status check_pipe_text_locked(const Connection& c, InputKind kind, std::string_view value,
                                       const Clock& wall);
};

Status InputOps::check_pipe_text_locked(const Connection& c, InputKind kind, std::string_view value,
                                        const Clock& wall) {
  const bool collaboration = c.feature_ == Feature::kCollaboration;
  if (kind == InputKind::kAnswer) {
    if (collaboration) return share::validate_answer(value);
    // Only whether the answer decodes matters here: pipe() sends the console the original text,
    // not the decoded form.
    auto answer = tunnel::decode_answer(value);
    if (!answer) return fail(answer.error());
    return ok();
  }
  if (collaboration) return share::validate_invitation(value, wall.now());
  CADREM_ASSIGN(tunnel::DecodedInvitation decoded, tunnel::decode_invitation(value, wall.now()));
  // Nothing of the secret or the resource outlives the check.
  decoded.secret.wipe();
  decoded.resource.wipe();
  secure_wipe(decoded.invitation.resource.data(), decoded.invitation.resource.size());
  // An "ssh" record wants kFeatureSsh, the other tunnel records kFeatureTcp. The comparison comes
  // after the wiping, so the mismatch return leaves no secret behind either.
  const featurecap::Feature want =
      c.feature_ == Feature::kSsh ? tunnel::kFeatureSsh : tunnel::kFeatureTcp;
  if (decoded.invitation.feature != want) return fail(kErrInvitationFeatureMismatch);
  return ok();
}

// Turns down a terminal that is waiting for approval. Phase change and signal happen under one
// lock, so a later approve or deny finds kConnecting and fails.
Status InputOps::deny(Connection& c) {
  std::lock_guard lock(c.mu_);
  if (!c.view_.terminal || !c.terminal() || c.view_.phase != Phase::kApproval)
    return fail(kErrInputState);
  c.view_.phase = Phase::kConnecting;
  c.terminal()->reject->set();
  return ok();
}

Status InputOps::network(Connection& c, InputKind kind, std::string_view value) {
  std::unique_lock lock(c.mu_);
  const Phase phase = c.view_.phase;
  switch (kind) {
    case InputKind::kNetworkConfig: {
      if (phase != Phase::kActive || !c.network() || !c.network()->control)
        return fail(kErrInputState);
      networksession::Control* control = c.network()->control.get();
      auto keep = c.network();  // the control lives as long as the record's network state
      lock.unlock();
      return control->command(value);
    }
    case InputKind::kNetworkContentPreview: {
      if (phase != Phase::kActive || c.feature_ != Feature::kTunnel || !c.network() ||
          !c.network()->monitor)
        return fail(kErrInputState);
      CADREM_ASSIGN(auto preview, decode_preview(value));
      // The target must equal one already listed in the network view. With no list in the view,
      // `known` stays false and every target is refused.
      bool known = false;
      if (c.view_.network)
        for (const auto& m : *c.view_.network) known = known || m.target == preview.first;
      if (!known) return fail(kErrContentPreviewTarget);
      networksession::Monitor* monitor = c.network()->monitor.get();
      // `monitor` is a raw pointer into this state, so the state has to be held past the unlock,
      // as for the control above.
      auto keep = c.network();
      lock.unlock();
      monitor->set_content_preview(preview.first, preview.second);
      return ok();
    }
    case InputKind::kNetworkPorts: {
      // Unlike the two kinds above, ports are also taken while approval is pending, but only on
      // the joining side.
      if ((phase != Phase::kApproval && phase != Phase::kActive) ||
          c.view_.action != Action::kJoin || !c.network() || !c.network()->configure)
        return fail(kErrInputState);
      CADREM_ASSIGN(std::vector<uint16_t> ports, decode_ports(value));
      // Under the record's lock: the binding takes no lock of the record.
      CADREM_ASSIGN(auto mappings, c.network()->configure(ports));
      // Reached only when configure() succeeded; after a failure the view keeps its earlier
      // mappings.
      c.view_.network = std::move(mappings);
      return ok();
    }
    default:
      return fail(kErrInputState);
  }
}

// Each kind is accepted in its own phase only and becomes one console line: "y" for an approval,
// whose value is ignored, and the unchanged text for an invitation or answer.
Status InputOps::pipe(Connection& c, InputKind kind, std::string_view value, const Clock& wall) {
  std::unique_lock lock(c.mu_);
  const Phase phase = c.view_.phase;
  std::string line;
  if (kind == InputKind::kApprove) {
    if (phase != Phase::kApproval) return fail(kErrInputState);
    c.view_.consent.clear();
    line = "y";
  } else if ((kind == InputKind::kInvitation && phase == Phase::kInvitation) ||
             (kind == InputKind::kAnswer && phase == Phase::kAnswer)) {
    // A refused text returns before the phase changes, so the page can send another one.
    CADREM_TRY(check_pipe_text_locked(c, kind, value, wall));
    line = std::string(value);
  } else {
    return fail(kErrInputState);
  }
  // Last step: the console reads the line; the write waits for it without the lock.
  c.view_.phase = Phase::kConnecting;
  // This copy keeps the write end alive once the lock is gone, whatever becomes of the record
  // meanwhile.
  std::shared_ptr<Pipe::WriteEnd> input = c.input_;
  lock.unlock();
  // The console reads by lines, so the value must hold no line break of its own; Manager::input
  // refuses them for kinds that terminal_input() does not accept.
  line.push_back('\n');
  Status written = input->write(line);
  // The result is kept in `written` first, so the line is wiped whether the write worked or not.
  secure_wipe(line);  // an invitation or answer carries the session's secret
  return written;
}

Status Manager::input(std::string_view id, std::string_view kind_text, std::string_view value) {
  CADREM_ASSIGN(auto record, connection(id));
  const std::optional<InputKind> kind = parse_input_kind(kind_text);
  // An unknown kind goes through the size and line-break check too, so a bad value gives
  // kErrInputInvalid before the kind is reported. Terminal kinds skip the check: their data may
  // hold line breaks.
  if (!kind || !terminal_input(*kind)) {
    if (value.size() > kMaxInputBytes || value.find_first_of("\r\n") != std::string_view::npos)
      return fail(kErrInputInvalid);
    if (!kind) return fail(kErrInputState);
  }
  return feature_run(record->run_kind()).input(*record, *kind, value, run_deps());
}

namespace runs {

// Terminal kinds get a code of their own here, kErrTerminalNotActive, rather than the general
// state error.
Status screen_input(Connection& c, InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove:
      return ScreenOps::approve(c);
    case InputKind::kScreenHdrCapabilities:
    case InputKind::kScreenOptions:
    case InputKind::kRemoteInput:
      return ScreenOps::input(c, kind, value);
    case InputKind::kTerminalData:
    case InputKind::kTerminalSize:
      return fail(kErrTerminalNotActive);
    default:
      return fail(kErrInputState);
  }
}

// Serves terminal and network mode alike. Approval goes through ScreenOps::approve, which also
// accepts records whose view has a network or terminal part.
Status network_input(Connection& c, InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove:
      return ScreenOps::approve(c);
    case InputKind::kDeny:
      return InputOps::deny(c);
    case InputKind::kNetworkConfig:
    case InputKind::kNetworkContentPreview:
    case InputKind::kNetworkPorts:
      return InputOps::network(c, kind, value);
    case InputKind::kTerminalData:
    case InputKind::kTerminalSize:
      return TerminalOps::input(c, kind, value);
    default:
      return fail(kErrInputState);
  }
}

// The only one of the three handlers that uses `deps`: the wall clock is needed to check an
// invitation. A denial ends in the default branch as a state error.
Status console_input(Connection& c, InputKind kind, std::string_view value, const RunDeps& deps) {
  switch (kind) {
    case InputKind::kApprove:
    case InputKind::kInvitation:
    case InputKind::kAnswer:
      return InputOps::pipe(c, kind, value, deps.wall);
    case InputKind::kTerminalData:
    case InputKind::kTerminalSize:
      return fail(kErrTerminalNotActive);
    default:
      return fail(kErrInputState);
  }
}

}  // namespace runs

Status ScreenOps::approve(Connection& c) {
  std::lock_guard lock(c.mu_);
  // Screen and remote records always qualify; records of other features do so only once their view
  // has a network or terminal part.
  const bool payload_mode = c.feature_ == Feature::kScreen || c.feature_ == Feature::kRemote ||
                            c.view_.network || c.view_.terminal;
  const std::shared_ptr<Event> approval = c.approval();
  if (c.view_.phase != Phase::kApproval || !payload_mode || !approval) return fail(kErrInputState);
  // The phase moves before the event is set, both under the lock, so a task woken by the event
  // that then takes the lock no longer sees kApproval.
  c.view_.phase = Phase::kConnecting;
  approval->set();
  return ok();
}

Status ScreenOps::input(Connection& c, InputKind kind, std::string_view value) {
  std::unique_lock lock(c.mu_);
  const bool screen = c.view_.screen.has_value() && c.screen();
  const bool active = c.view_.phase == Phase::kActive;
  const bool provider = c.view_.action == Action::kProvide;
  switch (kind) {
    case InputKind::kScreenHdrCapabilities: {
      if (!screen || !active) return fail(kErrInputState);
      // options_ready_locked() needs the record's lock, so the run is picked before the unlock. A
      // null `run` stands for both no run and one that is not ready.
      auto run =
          c.screen()->run && c.screen()->run->options_ready_locked() ? c.screen()->run : nullptr;
      lock.unlock();
      if (!run || (value != "true" && value != "false")) return fail(kErrHdrCapabilities);
      return run->set_local_hdr(value == "true");
    }
    case InputKind::kScreenOptions: {
      if (!screen) return fail(kErrInputState);
      auto run =
          c.screen()->run && c.screen()->run->options_ready_locked() ? c.screen()->run : nullptr;
      // An active connection with a ready run is configured directly, and an active joiner without
      // one gets kErrOptionsUnsupported. An active provider without a ready run falls through and
      // stores its options below, as it does before it is active.
      if (active && (!provider || run)) {
        lock.unlock();
        if (!run) return fail(kErrOptionsUnsupported);
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        return run->configure(o);
      }
      if (provider && c.view_.phase != Phase::kClosed) {
        // The lock is still held here, since the branch that releases it returns on every path.
        // The view is written only after validation and the HDR check, so refused options leave
        // the old ones in place.
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        CADREM_TRY(o.validate());
        if (o.hdr) return fail(kErrHdrRequiresActive);
        c.view_.screen->options = o;
        return ok();
      }
      return fail(kErrInputState);
    }
    case InputKind::kRemoteInput: {
      // Only the side that does not provide may send remote input, and only while active.
      if (c.feature_ != Feature::kRemote || provider || !active || !c.screen())
        return fail(kErrInputState);
      // The hook is fetched under the lock and called without it. It is tested before decoding, so
      // with no hook even a malformed event reports kErrNotActive.
      auto hook = c.screen()->run ? c.screen()->run->remote_send_locked() : nullptr;
      lock.unlock();
      if (!hook) return fail(remotesession::kErrNotActive);
      CADREM_ASSIGN(remoteinput::Event e, remotesession::decode(as_bytes(value)));
      return hook(e);
    }
    default:
      return fail(kErrInputState);
  }
}

}  // namespace cadrem::desktopconnection
