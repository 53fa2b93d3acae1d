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
    if (!v || *v < 0 || *v > 65'535) return invalid();
    ports.push_back(static_cast<uint16_t>(*v));
  }
  if (!r.finish()) return invalid();
  return ports;
}

using networksession::Mapping;

constexpr std::string_view kInitialGrantId = "initial-grant";
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

void wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

CancelTimer::CancelTimer(const Context& parent, std::chrono::nanoseconds after,
                         const SteadyClock& clock, std::function<void()> action) {
  auto [timer, cancel] = Context::with_timeout(parent, after, clock);
  cancel_ = cancel;
  fn_ = timer.after_func([timer, action = std::move(action)] {
    if (timer.err() && timer.err()->is(kContextDeadlineExceeded)) action();
  });
}

void CancelTimer::stop() {
  ignore_result(fn_.stop(), "withdrawn, or it has run already");
  cancel_();
}

NetworkOps::Live NetworkOps::live_locked(Connection& c) {
  Live live;
  if (!c.network()) return live;
  live.keep = c.network();
  live.control = c.network()->control.get();
  live.monitor = c.network()->monitor.get();
  return live;
}

void NetworkOps::fill_live(const Live& live, Snapshot& out) {
  // A joiner that chose a terminal keeps its control, but shows only the terminal.
  if (!out.network) return;
  if (live.control) out.network_config = live.control->snapshot();
  if (live.monitor) {
    out.network_telemetry =
        std::make_shared<const networksession::Telemetry>(live.monitor->snapshot());
  }
}

Result<std::shared_ptr<Connection>> NetworkOps::create(Snapshot initial, Context ctx,
                                                       Canceler cancel, Fields fields,
                                                       const NetworkDeps& deps) {
  auto c = std::make_shared<Connection>(std::move(initial),
                                        fields.terminal ? RunKind::kTerminal : RunKind::kNetwork,
                                        std::move(ctx), std::move(cancel));
  MutexLock lock(c->mu_);
  c->run_ = std::make_shared<NetworkState>();
  c->network()->minutes = fields.minutes;
  if (fields.terminal) {
    TerminalOps::set_up_locked(*c, std::move(fields.options), std::move(fields.shell));
  } else {
    ensure_network_locked(*c, deps);
  }
  if (!fields.terminal && fields.allow_remote) {
    networksession::Control& control = *c->network()->control;
    const networkconfig::Snapshot now = control.snapshot();
    networkconfig::Request grant;
    grant.id = std::string(kInitialGrantId);
    grant.kind = networkconfig::RequestKind::kGrant;
    grant.version = now.version;
    grant.grant_version = now.grant_version;
    grant.grant = now.grant;
    grant.grant.enabled = true;
    CADREM_TRY(control.command(networkconfig::to_json(grant)));
  }
  c->network()->invite = CancelTimer(c->ctx_, kNetworkInviteTime, deps.clock, c->cancel_);
  return c;
}

void NetworkOps::ensure_network_locked(Connection& c, const NetworkDeps& deps) {
  NetworkState& n = *c.network();
  if (!n.monitor) n.monitor = std::make_unique<networksession::Monitor>(deps.wall, deps.clock);
  if (!n.control) {
    std::vector<std::string> targets;
    if (c.view_.network)
      for (const auto& m : *c.view_.network) targets.push_back(m.target);
    n.control = std::make_unique<networksession::Control>(c.view_.action == Action::kProvide,
                                                          targets, n.monitor.get());
  }
}

Status NetworkOps::start_close_task(Connection& c) {
  Status started = c.tasks_.try_spawn([&c] {
    c.ctx_.wait();
    {
      MutexLock lock(c.mu_);
      c.network()->invite.stop();
    }
    c.input_->close();
    c.input_read_->close();
    {
      MutexLock lock(c.mu_);
      c.network()->lifetime.stop();
      c.network()->lifetime = CancelTimer();
      c.view_.phase = Phase::kClosed;
      if (c.terminal()) wipe(c.terminal()->options.credential);
    }
    c.mark_done();
  });
  // Without its task nothing would ever end the record: it ends here.
  if (!started) {
    c.cancel();
    c.mark_done();
  }
  return started;
}

Result<bool> NetworkOps::bind_for_saved_approval_locked(Connection& c) {
  if (!c.network() || !c.network()->configure || !c.view_.network || c.view_.network->empty())
    return false;
  CADREM_ASSIGN(auto mappings,
                c.network()->configure(std::vector<uint16_t>(c.view_.network->size(), 0)));
  c.view_.network = std::move(mappings);
  return true;
}

Status NetworkOps::wait_approval(Connection& c, const Context& ctx, const SteadyClock& clock,
                                 std::shared_ptr<Event> reject) {
  std::shared_ptr<Event> approval;
  {
    MutexLock lock(c.mu_);
    approval = c.approval();
  }
  // Which one woke the wait is read from the signals themselves below.
  if (reject) {
    ignore_result(clock.wait_for({approval.get(), reject.get(), &ctx}, kNoLimit),
                  "whichever ended the wait, what follows looks at the state again");
  } else {
    ignore_result(clock.wait_for({approval.get(), &ctx}, kNoLimit),
                  "whichever ended the wait, what follows looks at the state again");
  }
  if (approval->is_set()) return ok();
  if (reject && reject->is_set()) return fail(sshterminal::kErrConsent);
  if (auto e = ctx.err()) return fail(*e);
  return fail(kContextCanceled);
}

Status NetworkOps::run(Connection& c, const Context& ctx, std::shared_ptr<MessageChannel> channel,
                       std::function<void()> ready, const NetworkDeps& deps,
                       const networksession::Settings& settings) {
  // Claim the run and take what it needs from the record.
  std::shared_ptr<Event> run_done;
  std::shared_ptr<NetworkState> n;
  bool provider = false;
  std::vector<std::string> targets;
  networksession::Control* control = nullptr;
  networksession::Monitor* monitor = nullptr;
  {
    MutexLock lock(c.mu_);
    if (!channel || !c.view_.network || !c.network() || c.view_.phase == Phase::kClosed)
      return fail(kErrNetworkSessionInvalid);
    // One run at a time: two would share the mappings and the port binding.
    if (c.payload_run_done_ && !c.payload_run_done_->is_set())
      return fail(kErrNetworkSessionInvalid, "a run is under way");
    provider = c.view_.action == Action::kProvide;
    for (const auto& m : *c.view_.network) targets.push_back(m.target);
    ensure_network_locked(c, deps);
    n = c.network();
    control = n->control.get();
    monitor = n->monitor.get();
    run_done = std::make_shared<Event>();
    c.payload_run_done_ = run_done;
  }
  // The run ends with the connection.
  auto [run_ctx, run_cancel] = Context::with_cancel(ctx);
  const Context run_context = run_ctx;
  AfterFunc link = c.ctx_.after_func([cancel = run_cancel] { cancel(); });

  // The session's callbacks.
  networksession::Callbacks cb;
  cb.approve = [&c, &deps, run_context](const std::vector<Mapping>& mappings) -> Status {
    {
      MutexLock lock(c.mu_);
      if (c.view_.phase == Phase::kClosed) return fail(kContextCanceled);
      c.view_.network = mappings;
      c.view_.phase = Phase::kApproval;
      c.view_.consent.clear();
    }
    return wait_approval(c, run_context, deps.clock);
  };
  cb.setup = [&c, &deps, run_context](
                 const std::vector<Mapping>& mappings,
                 const networksession::Callbacks::Configure& configure) -> Status {
    {
      MutexLock lock(c.mu_);
      if (c.view_.phase == Phase::kClosed) return fail(kContextCanceled);
      c.network()->configure = configure;
      c.view_.network = mappings;
      c.view_.phase = Phase::kApproval;
    }
    return wait_approval(c, run_context, deps.clock);
  };
  cb.active = [&c, &deps, provider, ready](const std::vector<Mapping>& mappings) {
    {
      MutexLock lock(c.mu_);
      if (c.view_.phase != Phase::kClosed) {
        NetworkState& s = *c.network();
        c.view_.network = mappings;
        s.invite.stop();
        if (provider && s.minutes > 0) {
          s.lifetime.stop();
          // The expiry marks the connection and cancels it; it takes no lock.
          s.lifetime = CancelTimer(c.ctx_, std::chrono::minutes(s.minutes), deps.clock,
                                   [expired = s.expired, cancel = c.cancel_] {
                                     expired->store(true);
                                     cancel();
                                   });
        }
        c.view_.phase = Phase::kActive;
      }
    }
    if (ready) ready();
  };
  cb.update = [&c](size_t index, const std::string& status) {
    MutexLock lock(c.mu_);
    if (c.view_.network && index < c.view_.network->size())
      (*c.view_.network)[index].status = status;
  };

  Status result =
      networksession::run_managed(run_context, *channel, feature_text(c.feature_), provider,
                                  std::move(targets), cb, control, monitor, deps.clock, settings);

  // Release the run's hold on the record and the channel.
  ignore_result(link.stop(), "the hook goes either way; it may already have run");
  {
    MutexLock lock(c.mu_);
    n->configure = nullptr;
  }
  ignore_result(channel->close(), "the session's end is the result");
  run_cancel();
  run_done->set();
  // A provider's expiry is an orderly end.
  if (!result && n->expired->load()) return fail(networksession::kEndOfStream);
  return result;
}

namespace {

void network_view(const StartRequest& start, Snapshot& initial) {
  initial.phase = Phase::kAnswer;
  if (start.run() == RunKind::kTerminal) {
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
  NetworkOps::Fields fields;
  fields.terminal = start.run() == RunKind::kTerminal;
  if (fields.terminal) {
    TerminalStart& t = std::get<TerminalStart>(start.parsed);
    fields.options = std::move(t.options);
    fields.shell = std::move(t.shell);
  } else {
    const networksession::Selection& selection = std::get<NetworkStart>(start.parsed).selection;
    fields.minutes = start.provider() ? selection.minutes : 0;
    fields.allow_remote = selection.allow_remote;
  }
  return NetworkOps::create(initial, std::move(ctx), std::move(cancel), std::move(fields),
                            NetworkDeps{deps.clock, deps.wall});
}

Status end_network(Connection& c, StartRequest&, const RunDeps&) {
  return NetworkOps::start_close_task(c);
}

Result<RunEnd> run_network(Connection& c, const Context& ctx,
                           std::shared_ptr<MessageChannel> channel, const RunHooks& hooks,
                           const RunDeps& deps) {
  Status run = NetworkOps::run(c, ctx, std::move(channel), hooks.ready,
                               NetworkDeps{deps.clock, deps.wall}, {});
  if (run) return RunEnd::kOpen;
  // The channel's orderly end, or the sharing time's, ends the pairing in order.
  if (run.error().is(networksession::kEndOfStream) || run.error().is(kErrEndOfStream))
    return RunEnd::kClosed;
  return fail(run.error());
}

}  // namespace

Status NetworkOps::input(Connection& c, InputKind kind, std::string_view value) {
  MutexLock lock(c.mu_);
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
      bool known = false;
      if (c.view_.network)
        for (const auto& m : *c.view_.network) known = known || m.target == preview.first;
      if (!known) return fail(kErrContentPreviewTarget);
      networksession::Monitor* monitor = c.network()->monitor.get();
      auto keep = c.network();
      lock.unlock();
      monitor->set_content_preview(preview.first, preview.second);
      return ok();
    }
    case InputKind::kNetworkPorts: {
      if ((phase != Phase::kApproval && phase != Phase::kActive) ||
          c.view_.action != Action::kJoin || !c.network() || !c.network()->configure)
        return fail(kErrInputState);
      CADREM_ASSIGN(std::vector<uint16_t> ports, decode_ports(value));
      // Under the record's lock: the binding takes no lock of the record.
      CADREM_ASSIGN(auto mappings, c.network()->configure(ports));
      c.view_.network = std::move(mappings);
      return ok();
    }
    default:
      return fail(kErrInputState);
  }
}

namespace {

Status network_input(Connection& c, InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove:
      return ScreenOps::approve(c);
    case InputKind::kDeny:
      return TerminalOps::deny(c);
    case InputKind::kNetworkConfig:
    case InputKind::kNetworkContentPreview:
    case InputKind::kNetworkPorts:
      return NetworkOps::input(c, kind, value);
    case InputKind::kTerminalData:
    case InputKind::kTerminalSize:
      return TerminalOps::input(c, kind, value);
    default:
      return fail(kErrInputState);
  }
}

}  // namespace

// The network and terminal rows of the feature table: the same registration, two runs.
constexpr FeatureRun payload_row(RunKind kind, decltype(FeatureRun::run) run) {
  return {.kind = kind,
          .limit = kPayloadConnectionLimit,
          .excludes = [](Feature, Feature) { return false; },
          .lifetime = std::nullopt,
          .view = network_view,
          .make = make_network,
          .end = end_network,
          .run = run,
          .input = network_input};
}
constinit const FeatureRun kNetworkRun = payload_row(RunKind::kNetwork, run_network);
constinit const FeatureRun kTerminalRun =
    payload_row(RunKind::kTerminal, TerminalOps::run_for_pairing);

Status Manager::run_network(const Context& ctx, std::string_view id,
                            std::shared_ptr<MessageChannel> channel, std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  return NetworkOps::run(*record, ctx, std::move(channel), std::move(ready),
                         NetworkDeps{clock_, wall_}, {});
}

}  // namespace cadrem::desktopconnection
