/*
 * Runs the terminal side of a connection: one claimed session over a message channel, along with
 * the page's reads, typed input, size changes, denial and the joiner's choice of mode. The
 * record's lock c_.mu() guards the shared state; the read and input paths copy the view pointer
 * out under it and use the view after releasing it. A joiner's choice of mode has to come before
 * run_terminal, which claims the record. During the run, callbacks from the session move the
 * snapshot to approval and then to active, and the end records the byte counts. The Manager
 * methods find a record by id and forward to its NetworkRun.
 */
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
  // Left empty until a member is read, which is how a missing side and a repeated one are both
  // told apart from a real number.
  std::optional<int64_t> columns, rows;
  auto invalid = [] { return fail(kErrTerminalSizeInvalid); };
  if (!r.begin_object()) return invalid();
  for (;;) {
    auto key = r.next_key();
    if (!key) return invalid();
    // An empty key without an error marks the end of the object.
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
  // finish() comes before the sides are used, so text left after the object makes the whole value
  // invalid.
  if (!r.finish() || !columns || !rows) return invalid();
  auto side_ok = [](int64_t v) { return v >= 1 && v <= sshterminal::kMaxTerminalSide; };
  // The range check also makes the narrowing casts below exact: {"Columns":80,"Rows":0} fails
  // here, and no negative number reaches uint32_t.
  if (!side_ok(*columns) || !side_ok(*rows)) return invalid();
  return sshterminal::Size{static_cast<uint32_t>(*columns), static_cast<uint32_t>(*rows)};
}

}  // namespace

// The caller holds the record's lock. The view is tied to the connection's context, so it ends
// with the connection even if no run ever starts.
void NetworkRun::set_up_terminal_locked(terminalsession::Options options, std::string shell) {
  auto t = std::make_shared<TerminalState>();
  t->view = std::make_shared<TerminalView>(c_.context());
  t->options = std::move(options);
  t->shell = std::move(shell);
  terminal_ = std::move(t);
}

// Takes a shared pointer under the record's lock and reads after releasing it, because the view
// has its own locks and the two must not nest. The pointer also keeps the view alive if the mode
// is changed meanwhile.
Result<TerminalOutput> NetworkRun::read_terminal(uint64_t after) {
  std::shared_ptr<TerminalView> view;
  bool provider = false;
  {
    MutexLock lock(c_.mu());
    if (terminal_) view = terminal_->view;
    provider = c_.view().action == Action::kProvide;
  }
  if (!view) return fail(kErrTerminalNotAvailable);
  return view->read_output(after, provider);
}

// Accepts input only from a joiner whose session is active; that is checked before the value is
// looked at. Any kind other than terminal data is decoded as a size.
Status NetworkRun::terminal_input(InputKind kind, std::string_view value) {
  std::shared_ptr<TerminalView> view;
  {
    MutexLock lock(c_.mu());
    const Snapshot& v = c_.view();
    const bool joiner_active = v.action == Action::kJoin && v.phase == Phase::kActive;
    if (terminal_ && joiner_active) view = terminal_->view;
  }
  if (!view) return fail(kErrTerminalNotActive);
  // Bounds the encoded text before decoding. 4097 bytes encode to 5464 characters, which pass
  // here, so the decoded length needs its own check below.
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

// Works only while approval is pending. The phase leaves kApproval before the event is set, so a
// second denial gets the input-state error; the event is the one the approve callback handed to
// wait_approval.
Status NetworkRun::deny() {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  if (!v.terminal || !terminal_ || v.phase != Phase::kApproval) return fail(kErrInputState);
  v.phase = Phase::kConnecting;
  terminal_->reject->set();
  return ok();
}

// Switches an SSH joiner between terminal and network mode before a run is claimed. Exactly one of
// the snapshot's terminal and network parts is left set, in step with mode_.
Status NetworkRun::select_ssh_join(bool terminal) {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  if (c_.feature() != Feature::kSsh || v.action != Action::kJoin || c_.payload_run_locked() ||
      v.phase == Phase::kClosed || (terminal_ && terminal_->run_started))
    return fail(kErrSshProfileInvalid);
  mode_ = terminal ? RunKind::kTerminal : RunKind::kNetwork;
  if (terminal) {
    if (!terminal_) set_up_terminal_locked(terminalsession::Options{}, std::string(kAutoShell));
    terminal_->shell = std::string(kAutoShell);
    // A fresh event, so the run that follows waits on one that nobody has set.
    terminal_->reject = std::make_shared<Event>();
    v.terminal = terminalsession::Consent{};
    v.network.reset();
    return ok();
  }
  if (terminal_)
    ignore_result(terminal_->view->close(),
                  "the terminal's own end is what the connection reports");
  terminal_.reset();
  v.terminal.reset();
  v.network = std::vector<networksession::Mapping>{};
  return ok();
}

// Claims the record, runs the session on the calling thread until it ends, then cleans up in a
// fixed order. A refused claim returns before the channel is touched, so a second call cannot
// disturb the session that holds it.
Status NetworkRun::run_terminal(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                                std::function<void()> ready, const NetworkDeps& deps) {
  // Claim the run and take its options; the credential leaves the record.
  std::shared_ptr<Event> run_done;
  std::shared_ptr<TerminalView> view;
  std::shared_ptr<Event> reject;
  terminalsession::Options options;
  std::string shell;
  bool provider = false;
  {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    if (!channel || !terminal_ || !v.terminal || v.phase == Phase::kClosed ||
        c_.payload_run_locked() || terminal_->run_started)
      return fail(kErrTerminalSessionInvalid);
    // Set under the same lock as the check above, so of two simultaneous callers only one gets
    // through. Nothing in this function clears it when the run ends.
    terminal_->run_started = true;
    run_done = std::make_shared<Event>();
    c_.payload_run_locked() = run_done;
    provider = v.action == Action::kProvide;
    // Copied before the record's credential is wiped; from here the local copy is the one to use
    // and to wipe.
    options = terminal_->options;
    // The credential serves this run only.
    secure_wipe(terminal_->options.credential.data(), terminal_->options.credential.size());
    terminal_->options.credential.clear();
    shell = terminal_->shell;
    view = terminal_->view;
    reject = terminal_->reject;
  }
  // The run ends with the connection.
  auto [run_ctx, run_cancel] = Context::with_cancel(ctx);
  const Context run_context = run_ctx;
  // The run context derives from the caller's ctx alone; this hook adds the connection's own
  // context as a second reason to cancel.
  AfterFunc link = c_.context().after_func([cancel = run_cancel] { cancel(); });
  // Declared outside the lambda so that it outlives the session and can be released first in the
  // clean-up.
  std::shared_ptr<sshterminal::Backend> backend;
  // The peer's input a provider's shell took: it reaches the shell without the view.
  auto provider_input = std::make_shared<std::atomic<uint64_t>>(0);

  // Wrapped in a lambda so that an early return, such as a back-end that cannot be resolved, still
  // passes through the clean-up below.
  Status result = [&]() -> Status {
    // The provider's shell or SSH back-end.
    if (provider) {
      auto resolved = sshterminal::resolve_backend(shell, options.directory, options.credential,
                                                   options.account_id, /*consume=*/true);
      // Wiped before the result is checked, so the failure path does not leave the credential
      // behind either.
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
    // The joiner's view is the session's real input and output, so a full buffer holds the session
    // back. The provider's view only observes, and a page that stops reading never stalls the
    // shell.
    if (!provider) {
      config.input = view.get();
      config.output = view.get();
    } else {
      config.output_observer = [view](ByteView b) { view->observe(b); };
      config.input_observer = [provider_input](size_t n) { provider_input->fetch_add(n); };
    }
    config.timings.clock = &deps.clock;
    config.timings.wall = &deps.wall;
    config.updated = [this, &deps](const terminalsession::Consent& consent) {
      MutexLock lock(c_.mu());
      c_.view().terminal = consent;
      // The end is fixed by the first consent that carries an expiry; later updates change the
      // snapshot but not this time.
      if (consent.expires_at && !terminal_end_)
        terminal_end_ = deps.clock.now() + std::chrono::seconds(consent.remaining_seconds);
    };
    config.approve = [this, &deps, reject](const Context& actx,
                                           const terminalsession::Consent& consent) -> Status {
      {
        MutexLock lock(c_.mu());
        Snapshot& v = c_.view();
        if (v.phase == Phase::kClosed) return fail(kContextCanceled);
        v.terminal = consent;
        v.phase = Phase::kApproval;
      }
      // Waits with the record's lock released, since deny() needs that lock to set the event.
      return wait_approval(actx, deps.clock, reject);
    };
    config.ready = [this, &deps, ready] {
      {
        MutexLock lock(c_.mu());
        // A connection closed in the meantime stays closed instead of turning active again.
        if (c_.view().phase != Phase::kClosed) {
          invite_.stop();
          c_.view().phase = Phase::kActive;
          if (!c_.view().active_since) c_.view().active_since = deps.wall.now();
        }
      }
      // Called without the lock, so the hook may call back into the record.
      if (ready) ready();
    };
    return terminalsession::run(run_context, *channel, config);
  }();

  // The end, in its order.
  backend.reset();  // a consumed account's helper ends with its back-end
  ignore_result(link.stop(), "the hook goes either way; it may already have run");
  run_cancel();
  ignore_result(channel->close(), "the session's end is the result");
  // Closing releases anyone blocked on the view. Output already buffered can still be fetched, as
  // read_output does not look at the closed flag.
  ignore_result(view->close(), "the session's end is the result");
  {
    // What the session moved, for the history: the output and input through the view, or for a
    // provider the shell's output and the peer's input.
    const uint64_t output = view->output_bytes();
    // A provider's session never calls the view's read(), so its input is counted by the observer
    // instead.
    const uint64_t input = provider ? provider_input->load() : view->input_bytes();
    MutexLock lock(c_.mu());
    // With 500 bytes of shell output and 20 typed, the provider records 500 sent and 20 received,
    // and the joiner the reverse.
    c_.view().payload_sent_bytes = provider ? output : input;
    c_.view().payload_received_bytes = provider ? input : output;
  }
  // Set last, so whoever waits on the event finds the channel closed and the counts written.
  run_done->set();
  return result;
}

// Turns a session's result into the connection's. An end of input after ready is success; an end
// or a success before ready becomes kErrClosedBeforeReady; any other error passes through
// unchanged.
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

// Runs the session with a ready hook that also notes that readiness was reached, which
// terminal_end needs to judge the result. The hook captures locals by reference, which holds
// because run_terminal returns only after the session has ended.
Result<RunEnd> NetworkRun::run_terminal_for_pairing(const Context& ctx,
                                                    std::shared_ptr<MessageChannel> channel,
                                                    const RunHooks& hooks, const RunDeps& deps) {
  std::atomic<bool> became_ready{false};
  Status run = run_terminal(
      ctx, std::move(channel),
      [&] {
        // Recorded before the caller's hook runs, so the flag is already true whatever that hook
        // does.
        became_ready = true;
        if (hooks.ready) hooks.ready();
      },
      NetworkDeps{deps.clock, deps.wall});
  CADREM_TRY(terminal_end(std::move(run), became_ready));
  return RunEnd::kClosed;
}

Result<TerminalOutput> Manager::read_terminal(std::string_view id, uint64_t after) {
  CADREM_ASSIGN(auto record, connection(id));
  // Null when the record holds another kind of run, which is then reported as having no terminal.
  auto* network = record->run_as<NetworkRun>();
  if (!network) return fail(kErrTerminalNotAvailable);
  return network->read_terminal(after);
}

Status Manager::run_terminal(const Context& ctx, std::string_view id,
                             std::shared_ptr<MessageChannel> channel, std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  auto* network = record->run_as<NetworkRun>();
  if (!network) return fail(kErrTerminalSessionInvalid);
  return network->run_terminal(ctx, std::move(channel), std::move(ready),
                               NetworkDeps{clock_, wall_});
}

Status Manager::select_ssh_join(std::string_view id, bool terminal) {
  CADREM_ASSIGN(auto record, connection(id));
  auto* network = record->run_as<NetworkRun>();
  if (!network) return fail(kErrSshProfileInvalid);
  return network->select_ssh_join(terminal);
}

}  // namespace cadrem::desktopconnection
