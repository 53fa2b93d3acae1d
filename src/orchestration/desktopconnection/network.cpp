/*
 * Runs the network and terminal kinds of connection, from the parsed start to the closed record.
 * The maker's functions fill the first snapshot and build a Connection that owns a NetworkRun;
 * start then spawns a task that waits for the connection's context to end and closes the record.
 * Meanwhile run_network drives a session whose callbacks move the phase through approval to
 * active, while user inputs arrive on other threads and release the waits. The record's lock
 * guards the state they share, and it is released before waiting for an approval.
 */
#include "orchestration/desktopconnection/network.h"

#include <utility>
#include <vector>

#include "core/ignore.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"
#include "terminal/networkconfig/records.h"
#include "terminal/networksession/errors.h"
#include "terminal/networksession/selection.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopconnection {
namespace {

constexpr std::string_view kErrContentPreviewInvalid = "NETWORK_CONTENT_PREVIEW_INVALID";
constexpr std::string_view kErrContentPreviewTarget = "NETWORK_CONTENT_PREVIEW_TARGET_INVALID";
constexpr std::string_view kErrPortInvalid = "NETWORK_PORT_INVALID";

// {"target": text, "enabled": boolean}; a missing "enabled" is false.
Result<std::pair<std::string, bool>> decode_preview(std::string_view value) {
  json::Reader r(value);
  std::optional<std::string> target;
  std::optional<bool> enabled;
  auto invalid = [] { return fail(kErrContentPreviewInvalid); };
  if (!r.begin_object()) return invalid();
  for (;;) {
    auto key = r.next_key();
    if (!key) return invalid();
    if (!*key) break;
    // A key counts only while its value is unset, so a repeated "target" or "enabled" falls
    // through to the refusal below, as an unknown key does.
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
  // The target is required and may not be empty; only "enabled" has a default.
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
    // The range is checked before the cast: 65,536 would otherwise narrow to 0, which asks for an
    // automatic port.
    if (!v || *v < 0 || *v > 65'535) return invalid();
    ports.push_back(static_cast<uint16_t>(*v));
  }
  if (!r.finish()) return invalid();
  return ports;
}

using networksession::Mapping;

constexpr std::string_view kInitialGrantId = "initial-grant";
// The clock's wait needs a limit, so this one is 8,760 hours. Should it ever run out,
// wait_approval reports a cancelled context.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

void wipe(std::string& s) {
  // Overwriting comes before clear, which sets the size to 0 and would leave no bytes to
  // overwrite.
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

// Runs action when the time is up, and only then. The hook fires however the derived context ends,
// so it looks at the reason: a cancelled parent or a stop gives another error and action is
// skipped.
CancelTimer::CancelTimer(const Context& parent, std::chrono::nanoseconds after,
                         const SteadyClock& clock, std::function<void()> action) {
  auto [timer, cancel] = Context::with_timeout(parent, after, clock);
  cancel_ = cancel;
  fn_ = timer.after_func([timer, action = std::move(action)] {
    if (timer.err() && timer.err()->is(kContextDeadlineExceeded)) action();
  });
}

void CancelTimer::stop() {
  // The hook is withdrawn before the context is cancelled, so the cancel does not set it off. If
  // it is already running, stopping comes too late to hold it back.
  ignore_result(fn_.stop(), "withdrawn, or it has run already");
  cancel_();
}

RunKind NetworkRun::kind() {
  MutexLock lock(c_.mu());
  return mode_;
}

Snapshot NetworkRun::view(SteadyTime now) {
  Snapshot out;
  // Raw pointers are enough here: both objects are made once and kept by the run, so they can be
  // used after the lock is released.
  networksession::Control* control = nullptr;
  networksession::Monitor* monitor = nullptr;
  {
    MutexLock lock(c_.mu());
    out = c_.copy_locked();
    // The time left is worked out anew for each view from the stored end, so the snapshot in the
    // record needs no updating as time passes.
    if (out.terminal && terminal_end_)
      out.terminal->remaining_seconds = remaining_whole_seconds(*terminal_end_, now);
    control = control_.get();
    monitor = monitor_.get();
  }
  // The control and the collector have locks of their own, taken after the record's is released.
  // A joiner that chose a terminal keeps its control, but shows only the terminal.
  if (!out.network) return out;
  if (control) out.network_config = control->snapshot();
  if (monitor)
    out.network_telemetry = std::make_shared<const networksession::Telemetry>(monitor->snapshot());
  return out;
}

// Builds the record and its run together. Connection's constructor calls the function given here,
// which notes the run's address, so run is set by the time make_shared returns.
Result<std::shared_ptr<Connection>> NetworkRun::create(Snapshot initial, Context ctx,
                                                       Canceler cancel, Fields fields,
                                                       const NetworkDeps& deps) {
  NetworkRun* run = nullptr;
  auto c = std::make_shared<Connection>(
      std::move(initial), std::move(ctx), std::move(cancel), [&](Connection& record) {
        auto made = std::make_unique<NetworkRun>(
            record, fields.terminal ? RunKind::kTerminal : RunKind::kNetwork);
        run = made.get();
        return made;
      });
  // If the set-up fails, its error is returned and the new record is dropped with c; the caller
  // never sees a half-made connection.
  CADREM_TRY(run->set_up(std::move(fields), deps));
  return c;
}

Status NetworkRun::set_up(Fields fields, const NetworkDeps& deps) {
  MutexLock lock(c_.mu());
  minutes_ = fields.minutes;
  if (fields.terminal) {
    set_up_terminal_locked(std::move(fields.options), std::move(fields.shell));
  } else {
    // A network connection gets its control and monitor at once, so that they can be viewed and,
    // with allow_remote, commanded before any session runs. A terminal one goes without them here.
    ensure_network_locked(deps);
  }
  if (!fields.terminal && fields.allow_remote) {
    networksession::Control& control = *control_;
    const networkconfig::Snapshot now = control.snapshot();
    networkconfig::Request grant;
    grant.id = std::string(kInitialGrantId);
    grant.kind = networkconfig::RequestKind::kGrant;
    // The request repeats the versions and the grant just read and changes only enabled, so it
    // applies to the current state and keeps the grant's other settings.
    grant.version = now.version;
    grant.grant_version = now.grant_version;
    grant.grant = now.grant;
    grant.grant.enabled = true;
    CADREM_TRY(control.command(networkconfig::to_json(grant)));
  }
  // Cancels the connection unless a session becomes active within the invitation time. It is set
  // last, so a refused grant leaves no timer running.
  invite_ = CancelTimer(c_.context(), kNetworkInviteTime, deps.clock, c_.canceler());
  return ok();
}

// Makes whatever is still absent and keeps what is there, so it may be called again at each run.
// The record's lock must be held. The monitor comes first because the control is given a pointer
// to it.
void NetworkRun::ensure_network_locked(const NetworkDeps& deps) {
  if (!monitor_) monitor_ = std::make_unique<networksession::Monitor>(deps.wall, deps.clock);
  if (!control_) {
    const Snapshot& v = c_.view();
    std::vector<std::string> targets;
    if (v.network)
      for (const auto& m : *v.network) targets.push_back(m.target);
    control_ = std::make_unique<networksession::Control>(v.action == Action::kProvide, targets,
                                                         monitor_.get());
  }
}

// Spawns the task that closes the record once the connection's context ends, whether by a stop, an
// expiry or the parent. It does not run the session itself.
Status NetworkRun::start(StartRequest&, const RunDeps&) {
  Status started = c_.tasks().try_spawn([this] {
    c_.context().wait();
    {
      MutexLock lock(c_.mu());
      invite_.stop();
    }
    // The pipe is closed between the two locked parts, with the record's lock free.
    c_.close_pipe();
    {
      MutexLock lock(c_.mu());
      lifetime_.stop();
      lifetime_ = CancelTimer();
      // The phase and the wiped credential are written before mark_done, so whoever waits for the
      // end finds the record already closed.
      c_.view().phase = Phase::kClosed;
      if (terminal_) wipe(terminal_->options.credential);
    }
    c_.mark_done();
  });
  // Without its task nothing would ever end the record: it ends here.
  if (!started) {
    c_.cancel();
    c_.mark_done();
  }
  return started;
}

// Gives the approval without a user's input, with the record's lock held by the caller. For a
// joiner still lacking its port binding it returns success and changes nothing, so success alone
// does not mean approved; the phase tells.
Status NetworkRun::approve_saved_locked() {
  Snapshot& v = c_.view();
  if (!v.network && !v.terminal) return fail(kErrSavedApprovalUnsupported);
  if (v.network && v.action == Action::kJoin) {
    // Each port automatic or kept; the caller tries again while the run has not offered the
    // binding yet.
    if (!configure_ || v.network->empty()) return ok();
    // One 0 for each mapping: two mappings give {0, 0}. If the binding refuses them, the error
    // returns before the phase or the approval is touched.
    CADREM_ASSIGN(auto mappings, configure_(std::vector<uint16_t>(v.network->size(), 0)));
    v.network = std::move(mappings);
  }
  // The phase and the signal change under one hold of the lock. The active callback needs that
  // lock too, so it cannot set kActive first and have it overwritten by kConnecting.
  v.phase = Phase::kConnecting;
  approval_->set();
  return ok();
}

// Blocks until the approval, the optional rejection or the context's end. The record's lock must
// not be held, as the input that approves takes it.
Status NetworkRun::wait_approval(const Context& ctx, const SteadyClock& clock,
                                 std::shared_ptr<Event> reject) {
  // Which one woke the wait is read from the signals themselves below.
  if (reject) {
    ignore_result(clock.wait_for({approval_.get(), reject.get(), &ctx}, kNoLimit),
                  "whichever ended the wait, what follows looks at the state again");
  } else {
    ignore_result(clock.wait_for({approval_.get(), &ctx}, kNoLimit),
                  "whichever ended the wait, what follows looks at the state again");
  }
  // The order decides ties: an approval wins over a rejection or a cancellation that came at the
  // same time, and a rejection wins over a cancellation.
  if (approval_->is_set()) return ok();
  if (reject && reject->is_set()) return fail(sshterminal::kErrConsent);
  if (auto e = ctx.err()) return fail(*e);
  return fail(kContextCanceled);
}

// Carries one session over the channel and blocks until it ends. It claims the record's single run
// slot, passes callbacks that write progress to the record, and afterwards gives everything back
// in a fixed order.
Status NetworkRun::run_network(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                               std::function<void()> ready, const NetworkDeps& deps,
                               const networksession::Settings& settings) {
  // Claim the run and take what it needs from the record.
  std::shared_ptr<Event> run_done;
  bool provider = false;
  std::vector<std::string> targets;
  networksession::Control* control = nullptr;
  networksession::Monitor* monitor = nullptr;
  {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    if (!channel || !v.network || v.phase == Phase::kClosed) return fail(kErrNetworkSessionInvalid);
    // One run at a time: two would share the mappings and the port binding.
    std::shared_ptr<Event>& under_way = c_.payload_run_locked();
    if (under_way && !under_way->is_set())
      return fail(kErrNetworkSessionInvalid, "a run is under way");
    provider = v.action == Action::kProvide;
    // Copied out because the callbacks replace the record's mappings while the session runs.
    for (const auto& m : *v.network) targets.push_back(m.target);
    ensure_network_locked(deps);
    control = control_.get();
    monitor = monitor_.get();
    run_done = std::make_shared<Event>();
    under_way = run_done;
  }
  // The run ends with the connection.
  auto [run_ctx, run_cancel] = Context::with_cancel(ctx);
  const Context run_context = run_ctx;
  // The run's context already follows the caller's; this link makes it follow the connection's as
  // well, so either one ends the session.
  AfterFunc link = c_.context().after_func([cancel = run_cancel] { cancel(); });

  // The session's callbacks.
  networksession::Callbacks cb;
  // A closed record is refused first, or a late callback would put it back into the approval
  // phase. The lock is dropped before the wait, since the approving input needs it.
  cb.approve = [this, &deps, run_context](const std::vector<Mapping>& mappings) -> Status {
    {
      MutexLock lock(c_.mu());
      Snapshot& v = c_.view();
      if (v.phase == Phase::kClosed) return fail(kContextCanceled);
      v.network = mappings;
      v.phase = Phase::kApproval;
      v.consent.clear();
    }
    return wait_approval(run_context, deps.clock);
  };
  cb.setup = [this, &deps, run_context](
                 const std::vector<Mapping>& mappings,
                 const networksession::Callbacks::Configure& configure) -> Status {
    {
      MutexLock lock(c_.mu());
      Snapshot& v = c_.view();
      if (v.phase == Phase::kClosed) return fail(kContextCanceled);
      // Kept so that port inputs and a saved approval can reach the session's binding while this
      // callback waits, and later while the session is active.
      configure_ = configure;
      v.network = mappings;
      v.phase = Phase::kApproval;
    }
    return wait_approval(run_context, deps.clock);
  };
  cb.active = [this, &deps, provider, ready](const std::vector<Mapping>& mappings) {
    {
      MutexLock lock(c_.mu());
      Snapshot& v = c_.view();
      if (v.phase != Phase::kClosed) {
        v.network = mappings;
        // From here on the invitation time no longer ends the connection; a provider's sharing
        // minutes take over, if there are any.
        invite_.stop();
        // With minutes_ at 30, a provider's connection is cancelled 30 minutes after it becomes
        // active; 0 sets no limit. Joiners are not timed here.
        if (provider && minutes_ > 0) {
          lifetime_.stop();
          // The expiry marks the connection and cancels it; it takes no lock.
          lifetime_ = CancelTimer(c_.context(), std::chrono::minutes(minutes_), deps.clock,
                                  [expired = expired_, cancel = c_.canceler()] {
                                    // The mark is set before the cancel, so when the session
                                    // returns because of the cancel, the check at the end already
                                    // finds it.
                                    expired->store(true);
                                    cancel();
                                  });
        }
        v.phase = Phase::kActive;
      }
    }
    // Called with the lock released, so ready may use the record; it is called even if the record
    // closed in the meantime.
    if (ready) ready();
  };
  cb.update = [this](size_t index, const std::string& status) {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    // A status for an index outside the current mappings is dropped.
    if (v.network && index < v.network->size()) (*v.network)[index].status = status;
  };

  // The callbacks hold deps by reference, and run passes a temporary, so they may be used only
  // until this function returns.
  Status result =
      networksession::run_managed(run_context, *channel, feature_text(c_.feature()), provider,
                                  std::move(targets), cb, control, monitor, deps.clock, settings);

  // Release the run's hold on the record and the channel.
  ignore_result(link.stop(), "the hook goes either way; it may already have run");
  {
    MutexLock lock(c_.mu());
    // Clearing it makes later port inputs fail with kErrInputState, where they would otherwise
    // call into a session that has ended.
    configure_ = nullptr;
  }
  ignore_result(channel->close(), "the session's end is the result");
  run_cancel();
  // Frees the slot for the next run, so it comes after the binding is cleared and the channel
  // closed; the next run would otherwise overlap with this clean-up.
  run_done->set();
  // A provider's expiry is an orderly end.
  if (!result && expired_->load()) return fail(networksession::kEndOfStream);
  return result;
}

// Takes the terminal path or the network one by the run's kind, then sorts the outcome: success
// leaves the pairing open, either end-of-stream error closes it in order, and any other error is
// passed on.
Result<RunEnd> NetworkRun::run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                               const RunHooks& hooks, const RunDeps& deps) {
  if (kind() == RunKind::kTerminal)
    return run_terminal_for_pairing(ctx, std::move(channel), hooks, deps);
  Status run =
      run_network(ctx, std::move(channel), hooks.ready, NetworkDeps{deps.clock, deps.wall}, {});
  if (run) return RunEnd::kOpen;
  // The channel's orderly end, or the sharing time's, ends the pairing in order.
  if (run.error().is(networksession::kEndOfStream) || run.error().is(kErrEndOfStream))
    return RunEnd::kClosed;
  return fail(run.error());
}

Status NetworkRun::network_input(InputKind kind, std::string_view value) {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  const Phase phase = v.phase;
  switch (kind) {
    case InputKind::kNetworkConfig: {
      if (phase != Phase::kActive || !control_) return fail(kErrInputState);
      // The control lives as long as the record.
      networksession::Control* control = control_.get();
      // Unlocked before the command, because the control has a lock of its own that is taken only
      // after the record's is released.
      lock.unlock();
      return control->command(value);
    }
    case InputKind::kNetworkContentPreview: {
      if (phase != Phase::kActive || c_.feature() != Feature::kTunnel || !monitor_)
        return fail(kErrInputState);
      CADREM_ASSIGN(auto preview, decode_preview(value));
      bool known = false;
      if (v.network)
        for (const auto& m : *v.network) known = known || m.target == preview.first;
      // The target must match one of the connection's mappings exactly; a preview for anything
      // else is refused before the monitor hears of it.
      if (!known) return fail(kErrContentPreviewTarget);
      networksession::Monitor* monitor = monitor_.get();
      lock.unlock();
      monitor->set_content_preview(preview.first, preview.second);
      return ok();
    }
    case InputKind::kNetworkPorts: {
      // Only a joiner sets ports, both while it is still asked to approve and once it is active.
      // Without a running session there is no binding and the input is refused.
      if ((phase != Phase::kApproval && phase != Phase::kActive) || v.action != Action::kJoin ||
          !configure_)
        return fail(kErrInputState);
      CADREM_ASSIGN(std::vector<uint16_t> ports, decode_ports(value));
      // Under the record's lock: the binding takes no lock of the record.
      CADREM_ASSIGN(auto mappings, configure_(ports));
      // Reached only if both the list and the binding were accepted; on an error the old mappings
      // stay in place.
      v.network = std::move(mappings);
      return ok();
    }
    default:
      return fail(kErrInputState);
  }
}

// Sends each kind of input to its handler. The lock is taken only for the approval, because
// network_input takes it itself and would otherwise lock twice.
Status NetworkRun::input(InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove: {
      MutexLock lock(c_.mu());
      if (!c_.view().network && !c_.view().terminal) return fail(kErrInputState);
      return approve_locked(*approval_);
    }
    case InputKind::kDeny:
      return deny();
    case InputKind::kNetworkConfig:
    case InputKind::kNetworkContentPreview:
    case InputKind::kNetworkPorts:
      return network_input(kind, value);
    case InputKind::kTerminalData:
    case InputKind::kTerminalSize:
      return terminal_input(kind, value);
    default:
      return fail(kErrInputState);
  }
}

namespace {

// Fills the first snapshot from the parsed start. It has to run before make_network, which moves
// the terminal options and shell out of the same request.
void network_view(const StartRequest& start, Snapshot& initial) {
  initial.phase = Phase::kAnswer;
  if (start.run() == RunKind::kTerminal) {
    // The alternative held in parsed has to match run(), as std::get throws on any other.
    const terminalsession::Options& options = std::get<TerminalStart>(start.parsed).options;
    terminalsession::Consent consent;
    consent.provider = start.provider();
    consent.minutes = options.minutes;
    consent.note = options.note;
    initial.terminal = std::move(consent);
  } else {
    std::vector<Mapping> mappings;
    for (const auto& t : std::get<NetworkStart>(start.parsed).selection.targets)
      mappings.push_back({t, "", "waiting"});
    initial.network = std::move(mappings);
  }
}

Result<std::shared_ptr<Connection>> make_network(StartRequest& start, const Snapshot& initial,
                                                 Context ctx, Canceler cancel,
                                                 const RunDeps& deps) {
  NetworkRun::Fields fields;
  fields.terminal = start.run() == RunKind::kTerminal;
  if (fields.terminal) {
    TerminalStart& t = std::get<TerminalStart>(start.parsed);
    fields.options = std::move(t.options);
    fields.shell = std::move(t.shell);
  } else {
    const networksession::Selection& selection = std::get<NetworkStart>(start.parsed).selection;
    // A joiner gets 0, so the sharing time is set and enforced by the provider alone.
    fields.minutes = start.provider() ? selection.minutes : 0;
    fields.allow_remote = selection.allow_remote;
  }
  return NetworkRun::create(initial, std::move(ctx), std::move(cancel), std::move(fields),
                            NetworkDeps{deps.clock, deps.wall});
}

}  // namespace

// The network and terminal row of the makers: the same registration, two runs of one object.
constinit const RunMaker kNetworkMaker = {.kind = RunKind::kNetwork,
                                          .limit = kPayloadConnectionLimit,
                                          .excludes = [](Feature, Feature) { return false; },
                                          .lifetime = std::nullopt,
                                          .view = network_view,
                                          .make = make_network};

// Runs a network session for a record looked up by id. A record whose run is of another type gives
// a null pointer and is refused. The record is held in a local for the whole blocking call, since
// network points into it.
Status Manager::run_network(const Context& ctx, std::string_view id,
                            std::shared_ptr<MessageChannel> channel, std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  auto* network = record->run_as<NetworkRun>();
  if (!network) return fail(kErrNetworkSessionInvalid);
  return network->run_network(ctx, std::move(channel), std::move(ready), NetworkDeps{clock_, wall_},
                              {});
}

}  // namespace cadrem::desktopconnection
