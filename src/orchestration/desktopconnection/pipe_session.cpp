/*
 * Runs sessions that live in a console: the console reads typed lines from a pipe and reports its
 * progress as events. run_session hosts it on one of the connection's tasks, the event methods
 * turn its reports into the shared snapshot, and input and command write lines to the pipe. The
 * snapshot is guarded by the record's lock, which must not be held during a pipe write, since the
 * write waits for a console that may itself be waiting for that lock in an event. For pairing, the
 * manager polls the snapshot and passes invitation and answer through a courier, using the same
 * state and input calls as other callers.
 */
#include "orchestration/desktopconnection/pipe_session.h"

#include <optional>
#include <string>
#include <utility>

#include "core/ignore.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "orchestration/desktopconnection/commands.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"
#include "session/share/entry.h"
#include "session/share/invitation.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/session.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::desktopconnection {
namespace {

// The member as a string; empty when absent, none when it is there but no string.
std::optional<std::string> string_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (!m) return std::string();
  if (m->type != json::Type::kString) return std::nullopt;
  return m->text;
}

}  // namespace

// Tells whether a console record settles the waiting command. None means that it does not, also
// for text that cannot be parsed, and the command waits on. A v2-bundle-send record with an empty
// reason is a success, one with a reason fails with that reason as its code.
std::optional<Status> command_outcome(std::string_view record) {
  auto v = json::parse(record);
  if (!v || v->type != json::Type::kObject) return std::nullopt;
  auto action = string_member(*v, "action");
  auto kind = string_member(*v, "kind");
  auto reason = string_member(*v, "reason");
  if (!action || !kind || !reason) return std::nullopt;
  // Tested before the action, so a rejected command that names its action is not taken for a
  // success.
  if (*kind == "v2-command-rejected") return Status(fail(*reason));
  if (*kind == "v2-bundle-send") return reason->empty() ? Status(ok()) : Status(fail(*reason));
  if (!action->empty() || *kind == "v2-bundle-canceled") return Status(ok());
  return std::nullopt;
}

// Called by the console while it runs. Phase and text change under one lock, so whoever sees
// kAnswer also finds the invitation in the snapshot.
void ConsoleRun::tunnel_event(tunnel::EventKind kind, std::string_view text) {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  if (v.phase == Phase::kClosed) return;
  switch (kind) {
    case tunnel::EventKind::kConsentPrompt:
      v.phase = Phase::kApproval;
      v.consent = text;
      break;
    case tunnel::EventKind::kInvitation:
      v.phase = Phase::kAnswer;
      v.invitation = text;
      break;
    case tunnel::EventKind::kAnswer:
      v.phase = Phase::kConnecting;
      v.answer = text;
      break;
    case tunnel::EventKind::kActive:
      v.phase = Phase::kActive;
      // Clearing alone would leave the characters in the string's buffer, so they are overwritten
      // first.
      secure_wipe(v.invitation);
      v.invitation.clear();
      v.answer.clear();
      break;
  }
}

void ConsoleRun::share_event(share::EventKind kind, std::string_view value, std::string_view data) {
  // Decoded before the lock: the record is the console's and stays as it is.
  std::optional<Status> outcome;
  if (kind == share::EventKind::kRecord) outcome = command_outcome(data);
  bool over_budget = false;
  {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    if (phase_final(v.phase)) return;
    switch (kind) {
      // Consent is answered at once with "y" instead of being shown, so this path goes straight to
      // kConnecting and never through kApproval.
      case share::EventKind::kApproval:
        v.phase = Phase::kConnecting;
        v.consent.clear();
        // The console waits inside this call and a pipe write waits for its read.
        c_.tasks().spawn([w = c_.pipe_writer()] {
          ignore_result(w->write("y\n"), "a closed pipe means the session is over already");
        });
        break;
      case share::EventKind::kInvitation:
        v.phase = Phase::kAnswer;
        v.invitation = value;
        break;
      case share::EventKind::kAnswer:
        v.phase = Phase::kConnecting;
        v.answer = value;
        break;
      case share::EventKind::kActive:
        v.phase = Phase::kActive;
        secure_wipe(v.invitation);
        v.invitation.clear();
        v.answer.clear();
        v.consent.clear();
        break;
      case share::EventKind::kAuthority:
        v.authority = std::string(data);
        break;
      case share::EventKind::kRecord:
        // No queue is set when no command is waiting, and the outcome is then dropped. It is
        // handed over before the budget check, so a command gets its result even from the record
        // that breaks the budget.
        if (outcome && command_done_)
          ignore_result(command_done_->try_push(std::move(*outcome)),
                        "the waiting command takes the first outcome");
        // The record that would pass a limit is not stored, and the connection fails. With 10
        // bytes of the budget left, a record of 10 bytes still fits and one of 11 does not.
        if (v.events.size() >= kMaxEventRecords || event_bytes_ + data.size() > kMaxEventBytes) {
          v.phase = Phase::kFailed;
          v.error = kErrEventLimit;
          over_budget = true;
        } else {
          event_bytes_ += data.size();
          v.events.emplace_back(data);
        }
        break;
    }
  }
  // Cancelled after the lock is released, so that nothing the cancellation sets off meets it still
  // held.
  if (over_budget) c_.cancel();
}

// Sends one line and waits for the first record that share_event takes for its outcome. The wait
// ends with that outcome, the connection's end or the time limit.
Status ConsoleRun::command(const std::string& line, const SteadyClock& clock) {
  // A second command does not queue up behind the first; it fails at once as busy.
  if (!command_slot_.try_lock()) return fail(kErrCommandBusy);
  MutexLock slot(command_slot_, kAdoptLock);
  auto done = std::make_shared<Queue<Status>>(1);
  {
    MutexLock lock(c_.mu());
    if (c_.feature() != Feature::kCollaboration || c_.view().phase != Phase::kActive)
      return fail(kErrSessionNotActive);
    // Set before the line is written, so that a quick reply already finds the queue.
    command_done_ = done;
  }
  // Removes the queue on each return below, a failed write included. It is declared after the
  // slot's lock and so runs before the slot is free, which keeps it from removing the next
  // command's queue.
  struct Clear {
    ConsoleRun& s;
    ~Clear() { s.clear_command(); }
  } clear{*this};
  CADREM_TRY(c_.pipe_writer()->write(line + "\n"));
  // The result is the index of what happened: 0 is an outcome, 1 the connection's end, and none
  // means that the time ran out.
  auto which = clock.wait_for({done.get(), &c_.done()}, kCommandWait);
  if (which && *which == 0) {
    if (auto outcome = done->try_pop()) return std::move(*outcome);
  }
  if (which) return fail(kErrSessionClosed);
  // A timeout ends the whole connection. Outcomes do not say which command they belong to, so a
  // late one could otherwise be taken for the next command's result.
  c_.cancel();
  return fail(kErrCommandTimeout);
}

// Takes the record's lock itself, so it must not be called with the lock held.
void ConsoleRun::clear_command() {
  MutexLock lock(c_.mu());
  command_done_.reset();
}

// Checks an invitation or answer before it reaches the console. The caller has changed nothing
// yet, so a refused text leaves the phase as it was and a better one can follow.
Status ConsoleRun::check_text_locked(InputKind kind, std::string_view value, const Clock& wall) {
  const bool collaboration = c_.feature() == Feature::kCollaboration;
  if (kind == InputKind::kAnswer) {
    if (collaboration) return share::validate_answer(value);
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
  // Ssh connections need an ssh invitation; any other feature that gets this far is compared with
  // tcp. A valid invitation for the wrong one is refused here, before the console sees it.
  const featurecap::Feature want =
      c_.feature() == Feature::kSsh ? tunnel::kFeatureSsh : tunnel::kFeatureTcp;
  if (decoded.invitation.feature != want) return fail(kErrInvitationFeatureMismatch);
  return ok();
}

// Decides under the lock and writes after it. A kind is accepted in just one phase: approve in
// kApproval, an invitation in kInvitation and an answer in kAnswer.
Status ConsoleRun::input(InputKind kind, std::string_view value, const RunDeps& deps) {
  if (kind != InputKind::kApprove && kind != InputKind::kInvitation && kind != InputKind::kAnswer)
    return not_answered(kind);
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  const Phase phase = v.phase;
  std::string line;
  if (kind == InputKind::kApprove) {
    if (phase != Phase::kApproval) return fail(kErrInputState);
    v.consent.clear();
    line = "y";
  } else if ((kind == InputKind::kInvitation && phase == Phase::kInvitation) ||
             (kind == InputKind::kAnswer && phase == Phase::kAnswer)) {
    CADREM_TRY(check_text_locked(kind, value, deps.wall));
    line = std::string(value);
  } else {
    return fail(kErrInputState);
  }
  // Last step: the console reads the line; the write waits for it without the lock.
  v.phase = Phase::kConnecting;
  // A share of the writer is taken under the lock, so it stays valid once the lock is gone. The
  // phase has already moved, so a repeated input is refused instead of writing a second line.
  std::shared_ptr<Pipe::WriteEnd> input = c_.pipe_writer();
  lock.unlock();
  line.push_back('\n');
  Status written = input->write(line);
  secure_wipe(line);  // an invitation or answer carries the session's secret
  return written;
}

namespace {

// The console's printed text: the connection follows its events, not its output.
class Discard final : public ByteOutput {
 public:
  Status write(std::string_view) override { return ok(); }
};

// A joiner can take its invitation at once. A provider stays in kStarting until the console's
// first event moves it.
void console_view(const StartRequest& start, Snapshot& initial) {
  initial.phase = start.action == Action::kJoin ? Phase::kInvitation : Phase::kStarting;
}

Result<std::shared_ptr<Connection>> make_console(StartRequest&, const Snapshot& initial,
                                                 Context ctx, Canceler cancel, const RunDeps&) {
  // The run refers to its connection, so the connection is given a function that makes the run and
  // calls it with itself.
  return std::make_shared<Connection>(
      initial, std::move(ctx), std::move(cancel),
      [](Connection& c) { return std::make_unique<ConsoleRun>(c); });
}

}  // namespace

// The arguments are moved out of the parsed request, so it serves one start only. The run is also
// the observer, which brings the console's events back to this object.
Status ConsoleRun::start(StartRequest& start, const RunDeps& deps) {
  ConsoleStart& console = std::get<ConsoleStart>(start.parsed);
  ConsoleRequest request;
  request.feature = start.feature;
  request.action = start.action;
  request.args = std::move(console.args);
  request.capability = console.capability;
  request.observer = this;
  Status started = c_.tasks().try_spawn(
      [this, consoles = deps.consoles, request = std::move(request)]() mutable {
        run_session(std::move(consoles), std::move(request));
      });
  // Without a task run_session never runs, so its closing steps are done here; otherwise whoever
  // waits for the connection's end would wait for ever.
  if (!started) {
    {
      MutexLock lock(c_.mu());
      c_.view().phase = Phase::kFailed;
      c_.view().error = started.error().text();
    }
    c_.cancel();
    c_.mark_done();
  }
  return started;
}

void ConsoleRun::run_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request) {
  Discard output;
  // A console that cannot get its threads or sockets fails this connection, not the process.
  Status result = guard_resources([&]() -> Status {
    return consoles ? consoles->run(c_.context(), request, c_.pipe_reader(), output)
                    : Status(fail(kErrFeatureInvalid, "no console"));
  });
  {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    // A final phase set earlier, such as the failure over the event budget, keeps its own error.
    if (!phase_final(v.phase)) {
      // The end of the connection's context (a stop or its 600 s) is a normal end.
      if (result || c_.context().done()) {
        v.phase = Phase::kClosed;
      } else {
        v.phase = Phase::kFailed;
        v.error = result.error().text();
      }
    }
    v.invitation.clear();
    v.answer.clear();
    v.consent.clear();
  }
  c_.canceler()();
  // Marked last, so whoever waits for the end finds the final phase and the cleared texts in the
  // snapshot.
  c_.mark_done();
}

// Uses the channel just to exchange the two pairing texts for a session that is already started.
// The session goes on in its own task after the return, hence kOpen.
Result<RunEnd> ConsoleRun::run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                               const RunHooks& hooks, const RunDeps& deps) {
  auto courier = invitationcourier::Courier::create(channel, hooks.courier_path);
  // pair_with_courier closes the courier when it ends, but it is not reached here, so the channel
  // has to be closed directly.
  if (!courier) {
    ignore_result(channel->close(), "the configuration error is what the pairing reports");
    return fail(courier.error());
  }
  if (hooks.relaying) hooks.relaying();
  CADREM_TRY(deps.manager.pair_with_courier(ctx, c_.id(), std::move(*courier)));
  // Connected as the other runs are once ready, so the pairing no longer expires.
  if (hooks.ready) hooks.ready();
  return RunEnd::kOpen;
}

// The console row of the makers.
constinit const RunMaker kConsoleMaker = {
    .kind = RunKind::kConsole,
    .limit = kPipeSessionLimit,
    // One pipe-driven session of a feature at a time.
    .excludes = [](Feature mine, Feature other) { return mine == other; },
    .lifetime = kSessionLifetime,
    .view = console_view,
    .make = make_console};

// ---- Manager ----

Status Manager::command(std::string_view id, std::string_view name,
                        const std::vector<std::string>& args) {
  // The line is built before the record is looked up, so a bad command is reported as such even
  // for an unknown id.
  CADREM_ASSIGN(std::string line, command_line(name, args));
  CADREM_ASSIGN(auto record, connection(id));
  auto* session = record->run_as<ConsoleRun>();
  if (!session) return fail(kErrSessionNotActive);
  return session->command(line, clock_);
}

// Owns the courier from here on and returns once the connection is active, has ended, or the
// courier's time is over.
Status Manager::pair_with_courier(const Context& ctx, std::string_view id_text,
                                  std::unique_ptr<invitationcourier::Courier> owned) {
  if (!owned) return fail(kErrCourierInvalid);
  // A copy, as the watcher refers to it from another thread; the join on exit keeps that reference
  // valid.
  const std::string id(id_text);
  std::shared_ptr<invitationcourier::Courier> courier(std::move(owned));
  auto [child, cancel] = Context::with_timeout(ctx, kCourierWait, clock_);
  // The end of the relay's time ends a pending send or receive at once.
  AfterFunc closer = child.after_func([courier] {
    ignore_result(courier->close(), "ending a pending send or receive is all this close is for");
  });
  TaskGroup watcher;
  // The order on exit matters: the cancellation ends the watcher's loop, and a join before it
  // could last until the courier's time ran out.
  struct Exit {
    Canceler cancel;
    AfterFunc& closer;
    TaskGroup& watcher;
    std::shared_ptr<invitationcourier::Courier> courier;
    ~Exit() {
      cancel();
      watcher.join();
      closer.stop();
      ignore_result(courier->close(), "the channel only carried the two texts");
    }
  } exit{cancel, closer, watcher, courier};

  // A pending receive notices just the child context, not the end of the connection. This task
  // looks at the phase and cancels the child, which makes the closer end the receive.
  watcher.spawn([this, &id, child = child, cancel = cancel] {
    while (!child.done()) {
      auto s = state(id);
      if (!s || phase_final(s->phase)) {
        cancel();
        return;
      }
      ignore_result(clock_.wait_for({&child}, kCourierWatch), "either way: look again");
    }
  });

  CADREM_ASSIGN(Snapshot snap, state(id));
  if (snap.feature != Feature::kSsh && snap.feature != Feature::kTunnel &&
      snap.feature != Feature::kCollaboration)
    return fail(kErrCourierFeatureInvalid);

  enum class Until { kInvitation, kAnswer, kActive };
  // Polls the snapshot and returns the one that met the condition, so the text is taken from that
  // same state. The condition is tested before the time limit, so a text that arrived at the last
  // moment still counts.
  auto wait_until = [&](Until until) -> Result<Snapshot> {
    for (;;) {
      CADREM_ASSIGN(Snapshot s, state(id));
      if (phase_final(s.phase)) return fail(kErrConnectionEnded);
      const bool met = (until == Until::kInvitation && !s.invitation.empty()) ||
                       (until == Until::kAnswer && !s.answer.empty()) ||
                       (until == Until::kActive && s.phase == Phase::kActive);
      if (met) return s;
      if (child.done()) return std::unexpected(*child.err());
      ignore_result(clock_.wait_for({&child}, kCourierPoll), "either way: look again");
    }
  };
  // Goes through the ordinary input call, so the phase and text checks hold for a peer's text as
  // well. The plain copy is wiped whether or not it was accepted.
  auto give = [&](std::string_view kind, SecretBytes text) -> Status {
    std::string value(reinterpret_cast<const char*>(text.view().data()), text.size());
    Status r = input(id, kind, value);
    secure_wipe(value);
    return r;
  };
  auto send = [&](std::string text) -> Status {
    Status r = courier->send(child, text);
    secure_wipe(text);
    return r;
  };

  // The provider sends first and then receives. Waiting for the invitation also ensures that the
  // phase is kAnswer, without which the peer's answer would be refused.
  if (snap.action == Action::kProvide) {
    CADREM_ASSIGN(Snapshot s, wait_until(Until::kInvitation));
    CADREM_TRY(send(std::move(s.invitation)));
    CADREM_ASSIGN(SecretBytes answer, courier->receive(child));
    CADREM_TRY(give("answer", std::move(answer)));
    CADREM_TRY(wait_until(Until::kActive));
    return ok();
  }
  // The mirror image: the joiner is in kInvitation from its start, so it can receive at once, and
  // its answer exists only after the console has read the invitation.
  if (snap.action == Action::kJoin) {
    CADREM_ASSIGN(SecretBytes invitation, courier->receive(child));
    CADREM_TRY(give("invitation", std::move(invitation)));
    CADREM_ASSIGN(Snapshot s, wait_until(Until::kAnswer));
    CADREM_TRY(send(std::move(s.answer)));
    CADREM_TRY(wait_until(Until::kActive));
    return ok();
  }
  return fail(kErrCourierRoleInvalid);
}

}  // namespace cadrem::desktopconnection
