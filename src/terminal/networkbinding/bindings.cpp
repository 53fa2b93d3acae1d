/*
 * Keeps a set of loopback listeners whose ports can be swapped while callers go on accepting
 * through the same slots. A pump task per listener accepts a connection, parks it in the slot of
 * its index and waits until Slot::accept() takes it; the taker then checks that the listener is
 * still the current one. Set::replace() opens the new listeners before it commits, retires the old
 * ones under the set's mutex and joins their pumps after unlocking. Where both mutexes are held,
 * the set's is locked before the slot's.
 */
#include "terminal/networkbinding/bindings.h"

#include <set>

#include "core/task_group.h"

namespace cadrem::networkbinding {

struct Binding {
  std::unique_ptr<TcpListener> listener;
  std::atomic<bool> retired{false};
  TaskGroup task;  // the accept pump
};

Result<std::shared_ptr<Set>> Set::create(size_t count, const SteadyClock& clock) {
  if (count < 1 || count > kMaxTargets) return fail(kTargetCount);
  std::shared_ptr<Set> set(new Set(clock));
  // Done here and not in the constructor, because the slots need weak_from_this(), which works
  // only once a shared_ptr owns the set.
  CADREM_TRY(set->replace(std::vector<uint16_t>(count, 0)));
  return set;
}

Set::~Set() { close(); }

Result<std::vector<std::string>> Set::replace(const std::vector<uint16_t>& ports) {
  std::vector<std::shared_ptr<Binding>> retired;
  std::vector<std::string> addresses;
  {
    std::lock_guard l(mu_);
    if (closed_) return fail(kBindingClosed);
    if (ports.empty() || ports.size() > kMaxTargets ||
        (!bindings_.empty() && ports.size() != bindings_.size())) {
      return fail(kPortCount);
    }
    std::set<uint16_t> seen;
    for (uint16_t p : ports) {
      if (p != 0 && !seen.insert(p).second) {
        return fail(kPortDuplicate, std::to_string(p));
      }
    }
    // Old listeners stay open until the commit, so a port another index holds now is taken.
    std::vector<std::shared_ptr<Binding>> next(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
      // With 5001 and 5002 open, {0, 5002} keeps both listeners, while {5002, 0} tries to open
      // 5002 again and fails with "0:5002".
      if (i < bindings_.size() && (ports[i] == 0 || ports[i] == bindings_[i]->listener->port())) {
        next[i] = bindings_[i];
        continue;
      }
      auto listener = TcpListener::listen("127.0.0.1", ports[i], clock_);
      if (!listener) {
        // The listeners opened so far close with `next`.
        return fail(kPortUnavailable, std::to_string(i) + ":" + std::to_string(ports[i]));
      }
      next[i] = std::make_shared<Binding>();
      next[i]->listener = std::move(*listener);
    }
    for (size_t i = 0; i < next.size(); ++i) {
      if (i >= slots_.size())
        slots_.push_back(std::shared_ptr<Slot>(new Slot(weak_from_this(), i)));
      // A kept binding already has its pump running.
      if (i < bindings_.size() && bindings_[i] == next[i]) continue;
      if (i < bindings_.size()) retired.push_back(bindings_[i]);
      next[i]->task.spawn([this, s = slots_[i], b = next[i]] { pump(s, b); });
    }
    bindings_ = std::move(next);
    for (auto& b : bindings_) addresses.push_back(b->listener->address());
    for (auto& b : retired) retire(b);
  }
  // Their tasks end once the listener is closed and any waiting hand-over is withdrawn.
  for (auto& b : retired) {
    b->task.join();
  }
  return addresses;
}

void Set::retire(const std::shared_ptr<Binding>& b) {
  b->retired = true;
  b->listener->close();
  // Taking each slot's mutex after `retired` is set closes the gap between a pump's check and its
  // sleep, in which a wake-up would be lost.
  for (auto& s : slots_) {
    std::lock_guard l(s->mu_);
    s->cv_.notify_all();
  }
}

void Set::pump(std::shared_ptr<Slot> slot, std::shared_ptr<Binding> b) {
  auto over = [&] { return b->retired.load() || done_.load(); };
  for (;;) {
    auto conn = b->listener->accept();
    if (!conn) return;
    std::unique_lock l(slot->mu_);
    slot->cv_.wait(l, [&] { return !slot->offered_ || over(); });
    if (over()) return;  // the connection closes with `conn`
    slot->offered_ = std::move(*conn);
    slot->offered_by_ = b;
    // With taken_ at 4 this offer is number 5, and the pump waits until the count reaches 5. If
    // retirement comes first, the offer is withdrawn below.
    const uint64_t mine = slot->taken_ + 1;
    slot->cv_.notify_all();
    slot->cv_.wait(l, [&] { return slot->taken_ >= mine || over(); });
    if (slot->taken_ < mine) {
      slot->offered_.reset();  // withdrawn: never reaches a caller
      slot->offered_by_.reset();
      slot->cv_.notify_all();
      return;
    }
  }
}

std::vector<std::shared_ptr<Slot>> Set::listeners() const {
  std::lock_guard l(mu_);
  return slots_;
}

void Set::close() {
  std::vector<std::shared_ptr<Binding>> all;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    done_ = true;
    // A copy, so that Slot::addr() still finds the bindings after the close.
    all = bindings_;
    for (auto& b : all) retire(b);
  }
  for (auto& b : all) {
    b->task.join();
  }
}

Result<std::unique_ptr<TcpConn>> Slot::accept() {
  for (;;) {
    // Held through the wait, so the set is not destroyed under a waiting caller.
    auto owner = owner_.lock();
    if (!owner) return fail(kListenerClosed);
    std::unique_ptr<TcpConn> conn;
    std::shared_ptr<Binding> by;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return offered_ || owner->done_.load(); });
      if (owner->done_) return fail(kListenerClosed);
      conn = std::move(offered_);
      by = std::move(offered_by_);
      ++taken_;
      cv_.notify_all();
    }
    // Locked only after the slot's mutex is released: retire() takes the two in the opposite
    // order, and nesting them here could deadlock.
    std::lock_guard l(owner->mu_);
    if (!owner->closed_ && index_ < owner->bindings_.size() && owner->bindings_[index_] == by) {
      return conn;
    }
    // Accepted by a listener that was replaced meanwhile: closed, and we wait again.
  }
}

std::string Slot::addr() const {
  auto owner = owner_.lock();
  if (!owner) return {};
  std::lock_guard l(owner->mu_);
  return index_ < owner->bindings_.size() ? owner->bindings_[index_]->listener->address() : "";
}

void Slot::close() {
  if (auto owner = owner_.lock()) owner->close();
}

}  // namespace cadrem::networkbinding
