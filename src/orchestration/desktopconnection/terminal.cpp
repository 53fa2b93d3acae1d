#include "orchestration/desktopconnection/terminal.h"

#include <atomic>
#include <utility>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/screen.h"
#include "terminal/sshterminal/account.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/terminalsession/session.h"

namespace cadrem::desktopconnection {
namespace {

// A JSON object with "Columns" and "Rows"; other members are ignored, a repeated one is not.
Result<sshterminal::Size> decode_size(std::string_view value) {
  json::Reader r(value);
  std::optional<int64_t> columns, rows;
  auto invalid = [] { return fail(kErrTerminalSizeInvalid); };
  if (!r.begin_object()) return invalid();
  for (;;) {
    auto key = r.next_key();
    if (!key) return invalid();
    if (!*key) break;
    std::optional<int64_t>* slot = **key == "Columns" ? &columns
                                   : **key == "Rows"  ? &rows
                                                      : nullptr;
    if (!slot) {
      if (!r.skip()) return invalid();
      continue;
    }
    auto v = r.int64();
    if (!v || slot->has_value()) return invalid();
    *slot = *v;
  }
  if (!r.finish() || !columns || !rows) return invalid();
  auto side_ok = [](int64_t v) { return v >= 1 && v <= sshterminal::kMaxTerminalSide; };
  if (!side_ok(*columns) || !side_ok(*rows)) return invalid();
  return sshterminal::Size{static_cast<uint32_t>(*columns), static_cast<uint32_t>(*rows)};
}

}  // namespace

void TerminalOps::set_up_locked(Connection& c, terminalsession::Options options,
                                std::string shell) {
  auto t = std::make_shared<TerminalState>();
  t->view = std::make_shared<TerminalView>(c.ctx_);
  t->options = std::move(options);
  t->shell = std::move(shell);
  c.network()->terminal = std::move(t);
}

Result<TerminalOutput> TerminalOps::read(Connection& c, uint64_t after) {
  std::shared_ptr<TerminalView> view;
  bool provider = false;
  {
    MutexLock lock(c.mu_);
    if (c.terminal()) view = c.terminal()->view;
    provider = c.view_.action == Action::kProvide;
  }
  if (!view) return fail(kErrTerminalNotAvailable);
  return view->read_output(after, provider);
}

Status TerminalOps::input(Connection& c, InputKind kind, std::string_view value) {
  std::shared_ptr<TerminalView> view;
  {
    MutexLock lock(c.mu_);
    const bool joiner_active = c.view_.action == Action::kJoin && c.view_.phase == Phase::kActive;
    if (c.terminal() && joiner_active) view = c.terminal()->view;
  }
  if (!view) return fail(kErrTerminalNotActive);
  if (value.size() > kMaxTerminalInputValue) return fail(kErrTerminalInputTooLarge);
  if (kind == InputKind::kTerminalData) {
    std::optional<Bytes> data = base64_decode(value);
    if (!data || data->empty() || data->size() > kMaxTerminalChunk)
      return fail(kErrTerminalInputInvalid);
    return view->offer_input(std::move(*data));
  }
  CADREM_ASSIGN(sshterminal::Size size, decode_size(value));
  view->replace_size(size);
  return ok();
}

Status TerminalOps::deny(Connection& c) {
  MutexLock lock(c.mu_);
  if (!c.view_.terminal || !c.terminal() || c.view_.phase != Phase::kApproval)
    return fail(kErrInputState);
  c.view_.phase = Phase::kConnecting;
  c.terminal()->reject->set();
  return ok();
}

Status TerminalOps::select_ssh_join(Connection& c, bool terminal) {
  MutexLock lock(c.mu_);
  if (c.feature_ != Feature::kSsh || c.view_.action != Action::kJoin || !c.network() ||
      c.payload_run_done_ || c.view_.phase == Phase::kClosed ||
      (c.terminal() && c.terminal()->run_started))
    return fail(kErrSshProfileInvalid);
  c.run_kind_ = terminal ? RunKind::kTerminal : RunKind::kNetwork;
  if (terminal) {
    if (!c.terminal()) set_up_locked(c, terminalsession::Options{}, std::string(kAutoShell));
    c.terminal()->shell = std::string(kAutoShell);
    c.terminal()->reject = std::make_shared<Event>();
    c.view_.terminal = terminalsession::Consent{};
    c.view_.network.reset();
    return ok();
  }
  if (c.terminal())
    ignore_result(c.terminal()->view->close(),
                  "the terminal's own end is what the connection reports");
  c.network()->terminal.reset();
  c.view_.terminal.reset();
  c.view_.network = std::vector<networksession::Mapping>{};
  return ok();
}

Status TerminalOps::run(Connection& c, const Context& ctx, std::shared_ptr<MessageChannel> channel,
                        std::function<void()> ready, const NetworkDeps& deps) {
  // Claim the run and take its options; the credential leaves the record.
  std::shared_ptr<Event> run_done;
  std::shared_ptr<TerminalView> view;
  std::shared_ptr<Event> reject;
  terminalsession::Options options;
  std::string shell;
  bool provider = false;
  {
    MutexLock lock(c.mu_);
    if (!channel || !c.terminal() || !c.view_.terminal || !c.network() ||
        c.view_.phase == Phase::kClosed || c.payload_run_done_ || c.terminal()->run_started)
      return fail(kErrTerminalSessionInvalid);
    c.terminal()->run_started = true;
    run_done = std::make_shared<Event>();
    c.payload_run_done_ = run_done;
    provider = c.view_.action == Action::kProvide;
    options = c.terminal()->options;
    // The credential serves this run only.
    secure_wipe(c.terminal()->options.credential.data(), c.terminal()->options.credential.size());
    c.terminal()->options.credential.clear();
    shell = c.terminal()->shell;
    view = c.terminal()->view;
    reject = c.terminal()->reject;
  }
  // The run ends with the connection.
  auto [run_ctx, run_cancel] = Context::with_cancel(ctx);
  const Context run_context = run_ctx;
  AfterFunc link = c.ctx_.after_func([cancel = run_cancel] { cancel(); });
  std::shared_ptr<sshterminal::Backend> backend;

  Status result = [&]() -> Status {
    // The provider's shell or SSH back-end.
    if (provider) {
      auto resolved = sshterminal::resolve_backend(shell, options.directory, options.credential,
                                                   options.account_id, /*consume=*/true);
      secure_wipe(options.credential.data(), options.credential.size());
      if (!resolved) return fail(resolved.error());
      backend = std::move(*resolved);
    }
    // The session's configuration.
    terminalsession::Config config;
    config.port = options.port;
    config.minutes = options.minutes;
    config.note = options.note;
    config.provider = provider;
    config.backend = backend;
    if (!provider) {
      config.input = view.get();
      config.output = view.get();
    } else {
      config.output_observer = [view](ByteView b) { view->observe(b); };
    }
    config.timings.clock = &deps.clock;
    config.timings.wall = &deps.wall;
    config.updated = [&c, &deps](const terminalsession::Consent& consent) {
      MutexLock lock(c.mu_);
      c.view_.terminal = consent;
      if (consent.expires_at && !c.terminal_end_)
        c.terminal_end_ = deps.clock.now() + std::chrono::seconds(consent.remaining_seconds);
    };
    config.approve = [&c, &deps, reject](const Context& actx,
                                         const terminalsession::Consent& consent) -> Status {
      {
        MutexLock lock(c.mu_);
        if (c.view_.phase == Phase::kClosed) return fail(kContextCanceled);
        c.view_.terminal = consent;
        c.view_.phase = Phase::kApproval;
      }
      return NetworkOps::wait_approval(c, actx, deps.clock, reject);
    };
    config.ready = [&c, ready] {
      {
        MutexLock lock(c.mu_);
        if (c.view_.phase != Phase::kClosed) {
          c.network()->invite.stop();
          c.view_.phase = Phase::kActive;
        }
      }
      if (ready) ready();
    };
    return terminalsession::run(run_context, *channel, config);
  }();

  // 2., in its order.
  backend.reset();  // a consumed account's helper ends with its back-end
  ignore_result(link.stop(), "the hook goes either way; it may already have run");
  run_cancel();
  ignore_result(channel->close(), "the session's end is the result");
  ignore_result(view->close(), "the session's end is the result");
  run_done->set();
  return result;
}

Status terminal_end(Status result, bool ready) {
  // The terminal session reports the viewer's orderly close as its end of input (joined with
  // how the SSH server closed), the provider's normal end.
  const bool ended = !result && (result.error().is(kErrEndOfStream) ||
                                 result.error().is(sshterminal::kErrEndOfInput));
  if (!ready && (result || ended)) {
    if (result) return fail(kErrClosedBeforeReady);
    return fail_wrap(kErrClosedBeforeReady, result.error());
  }
  if (ready && ended) return ok();
  return result;
}

Result<RunEnd> TerminalOps::run_for_pairing(Connection& c, const Context& ctx,
                                            std::shared_ptr<MessageChannel> channel,
                                            const RunHooks& hooks, const RunDeps& deps) {
  std::atomic<bool> became_ready{false};
  Status run = TerminalOps::run(
      c, ctx, std::move(channel),
      [&] {
        became_ready = true;
        if (hooks.ready) hooks.ready();
      },
      NetworkDeps{deps.clock, deps.wall});
  CADREM_TRY(terminal_end(std::move(run), became_ready));
  return RunEnd::kClosed;
}

Result<TerminalOutput> Manager::read_terminal(std::string_view id, uint64_t after) {
  CADREM_ASSIGN(auto record, connection(id));
  return TerminalOps::read(*record, after);
}

Status Manager::run_terminal(const Context& ctx, std::string_view id,
                             std::shared_ptr<MessageChannel> channel, std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  return TerminalOps::run(*record, ctx, std::move(channel), std::move(ready),
                          NetworkDeps{clock_, wall_});
}

Status Manager::select_ssh_join(std::string_view id, bool terminal) {
  CADREM_ASSIGN(auto record, connection(id));
  return TerminalOps::select_ssh_join(*record, terminal);
}

}  // namespace cadrem::desktopconnection
