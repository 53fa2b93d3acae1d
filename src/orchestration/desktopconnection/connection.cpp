#include "orchestration/desktopconnection/connection.h"

#include <utility>

#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/network.h"
#include "orchestration/desktopconnection/pipe_session.h"
#include "orchestration/desktopconnection/screen.h"

namespace cadrem::desktopconnection {
namespace {

// The console's printed text: the connection follows its events, not its output.
class Discard final : public ByteOutput {
 public:
  Status write(std::string_view) override { return ok(); }
};

}  // namespace

Connection::Connection(Snapshot initial, RunKind kind, Context ctx, Canceler cancel)
    : id_(initial.id),
      feature_(initial.feature),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      input_read_(pipe_.reader()),
      input_(pipe_.writer()),
      run_kind_(kind),
      view_(std::move(initial)) {
  // The pipe closer: once the connection's context ends, both ends of the pipe close, so
  // neither a console's read nor a feeding write outlives the connection.
  pipe_closer_ = ctx_.after_func([r = input_read_, w = input_] {
    w->close();
    r->close();
  });
}

Connection::~Connection() {
  cancel_();
  tasks_.join();
  pipe_closer_.stop();
}

Status Connection::start_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request) {
  {
    MutexLock lock(mu_);
    auto session = std::make_shared<PipeSession>(*this);
    request.observer = session.get();
    run_ = std::move(session);
  }
  Status started = tasks_.try_spawn(
      [this, consoles = std::move(consoles), request = std::move(request)]() mutable {
        run_session(std::move(consoles), std::move(request));
      });
  if (!started) {
    {
      MutexLock lock(mu_);
      view_.phase = Phase::kFailed;
      view_.error = started.error().text();
    }
    cancel();
    mark_done();
  }
  return started;
}

const std::shared_ptr<TerminalState>& Connection::terminal() const {
  static const std::shared_ptr<TerminalState> none;
  return network() ? network()->terminal : none;
}

std::shared_ptr<Event> Connection::approval() const {
  if (screen()) return screen()->approval;
  if (network()) return network()->approval;
  return nullptr;
}

RunKind Connection::run_kind() {
  MutexLock lock(mu_);
  return run_kind_;
}

bool Connection::hold() {
  int n = holds_.load();
  while (n > 0)
    if (holds_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void Connection::release() {
  if (holds_.fetch_sub(1) == 1) released_.set();
}

void Connection::mark_done() {
  done_.set();
  release();
}

void Connection::run_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request) {
  Discard output;
  // A console that cannot get its threads or sockets fails this connection, not the process.
  Status result = guard_resources([&]() -> Status {
    return consoles ? consoles->run(ctx_, request, *input_read_, output)
                    : Status(fail(kErrFeatureInvalid, "no console"));
  });
  {
    MutexLock lock(mu_);
    if (!phase_final(view_.phase)) {
      // The end of the connection's context (a stop or its 600 s) is a normal end.
      if (result || ctx_.done()) {
        view_.phase = Phase::kClosed;
      } else {
        view_.phase = Phase::kFailed;
        view_.error = result.error().text();
      }
    }
    view_.invitation.clear();
    view_.answer.clear();
    view_.consent.clear();
  }
  cancel_();
  mark_done();
}

std::shared_ptr<Event> Connection::begin_payload_run() {
  MutexLock lock(mu_);
  payload_run_done_ = std::make_shared<Event>();
  return payload_run_done_;
}

void Connection::set_custody_slot(std::shared_ptr<remoteinput::CustodySlot> slot) {
  MutexLock lock(mu_);
  custody_slot_ = std::move(slot);
}

Snapshot Connection::snapshot(SteadyTime now) {
  Snapshot out;
  NetworkOps::Live live;
  {
    MutexLock lock(mu_);
    out = view_;  // every part is a value: the copy shares nothing with the record
    // Read under the custody's own lock, taken inside the record's.
    if (custody_slot_) out.input_custody = custody_slot_->snapshot();
    if (out.terminal && terminal_end_)
      out.terminal->remaining_seconds = remaining_whole_seconds(*terminal_end_, now);
    live = NetworkOps::live_locked(*this);
  }
  // The control and the collector have locks of their own, taken after the record's is released.
  NetworkOps::fill_live(live, out);
  return out;
}

std::shared_ptr<Event> Connection::close_view() {
  closing_ = true;
  MutexLock lock(mu_);
  view_.phase = Phase::kClosed;
  view_.invitation.clear();
  view_.answer.clear();
  view_.consent.clear();
  if (screen()) ScreenOps::close_locked(*this);
  return payload_run_done_;
}

void Connection::cancel() {
  cancel_();
  input_->close();
}

std::shared_ptr<remoteinput::CustodySlot> Connection::custody_slot() {
  MutexLock lock(mu_);
  return custody_slot_;
}

}  // namespace cadrem::desktopconnection
