#include "orchestration/desktopconnection/connection.h"

#include <utility>

#include "orchestration/desktopconnection/feature_run.h"

namespace cadrem::desktopconnection {

Connection::Connection(Snapshot initial, Context ctx, Canceler cancel,
                       const std::function<std::unique_ptr<FeatureRun>(Connection&)>& make_run)
    : id_(initial.id),
      feature_(initial.feature),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      input_read_(pipe_.reader()),
      input_(pipe_.writer()),
      view_(std::move(initial)),
      run_(make_run(*this)) {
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

void Connection::close_pipe() {
  input_->close();
  input_read_->close();
}

void Connection::set_custody_slot(std::shared_ptr<remoteinput::CustodySlot> slot) {
  MutexLock lock(mu_);
  custody_slot_ = std::move(slot);
}

Snapshot Connection::copy_locked() {
  Snapshot out = view_;  // every part is a value: the copy shares nothing with the record
  // Read under the custody's own lock, taken inside the record's.
  if (custody_slot_) out.input_custody = custody_slot_->snapshot();
  return out;
}

void Connection::close_view_locked() {
  view_.phase = Phase::kClosed;
  view_.invitation.clear();
  view_.answer.clear();
  view_.consent.clear();
}

Snapshot Connection::snapshot(SteadyTime now) { return run_->view(now); }

std::shared_ptr<Event> Connection::close_view() {
  closing_ = true;
  return run_->close();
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
