/*
 * Keeps a registry of slots and moves each through its states. A slot starts in reserve, is bound
 * to an owner by new_for_session and attach, then follows what the owner reports through
 * begin_input and publish until it is erased from the map. Slot state is guarded by the registry's
 * mutex, which a slot reaches through a weak pointer, so a slot that outlives its registry refuses
 * or returns an empty view. A context's end reaches the view lazily, when a method next looks.
 */
#include "screen/remoteinput/custody.h"

#include <algorithm>
#include <limits>

#include "core/ignore.h"
#include "core/json.h"
#include "screen/remoteinput/errors.h"
#include "screen/remoteinput/owner.h"

namespace cadrem::remoteinput {

namespace {

void write_snapshot(json::Writer& w, const CustodySnapshot& s) {
  w.begin_object()
      .member("epoch", s.epoch)
      .member("status", s.status)
      .member("heldKeys", s.held_keys)
      .member("heldButtons", s.held_buttons)
      .member("attempts", s.attempts)
      .member("operationPending", s.operation_pending);
  if (!s.error.empty()) w.member("error", s.error);
  w.end_object();
}

}  // namespace

std::string marshal_custody_snapshot(const CustodySnapshot& s) {
  json::Writer w;
  write_snapshot(w, s);
  return w.str();
}

std::string marshal_custody_snapshots(const std::vector<CustodySnapshot>& list) {
  json::Writer w;
  w.begin_array();
  for (const CustodySnapshot& s : list) write_snapshot(w, s);
  w.end_array();
  return w.str();
}

// The stored error text is dropped and replaced by the code that belongs to the status, so an
// unresolved view carrying "SOMETHING" comes out with kErrReleaseFailed. A status outside the six
// known ones gives nothing.
std::optional<CustodySnapshot> redact_custody_snapshot(const std::optional<CustodySnapshot>& s) {
  // 87 keys and 3 buttons are all a keyboard and a mouse can hold.
  if (!s || s->epoch == 0 || s->held_keys > 87 || s->held_buttons > 3) return std::nullopt;
  CustodySnapshot out = *s;
  out.error.clear();
  if (out.status == kStatusActive || out.status == kStatusReleased ||
      out.status == kStatusReserved || out.status == kStatusCancelled) {
    return out;
  }
  if (out.status == kStatusPending) {
    out.error = kErrCustodyPending;
    return out;
  }
  if (out.status == kStatusUnresolved) {
    out.error = kErrReleaseFailed;
    return out;
  }
  return std::nullopt;
}

std::shared_ptr<Custody> Custody::create() { return std::shared_ptr<Custody>(new Custody()); }

Custody::~Custody() {
  // No lock is needed: once the last reference is gone, registry_.lock() yields null in the slots,
  // so none of them can reach the map.
  for (auto& [epoch, slot] : slots_) slot->stop_signals_locked();
}

const std::shared_ptr<Custody>& process_custody() {
  static const std::shared_ptr<Custody> c = Custody::create();
  return c;
}

// An ended context counts even while the view still says reserved or active, because views are
// refreshed lazily. A slot passes itself as `except` to ask about the others; nullptr exempts
// none.
bool Custody::barrier_locked(const CustodySlot* except) const {
  for (const auto& [epoch, s] : slots_) {
    if (s.get() == except) continue;
    if (s->ending_locked() || s->view_.status == kStatusPending ||
        s->view_.status == kStatusUnresolved) {
      return true;
    }
  }
  return false;
}

Result<std::shared_ptr<CustodySlot>> Custody::reserve(const Context& ctx) {
  if (!ctx.can_end()) return fail(kErrCustodyState, "a reservation needs a context that ends");
  if (auto e = ctx.err()) return fail(*e);
  std::lock_guard lock(mu_);
  // Tested before the limit, so a full registry that also has an ending slot reports pending
  // rather than limit.
  if (barrier_locked(nullptr)) return fail(kErrCustodyPending);
  // Stopping at the maximum keeps the epoch from wrapping to 0, which redact_custody_snapshot
  // takes as no real slot.
  if (slots_.size() >= kMaxSlots || next_ == std::numeric_limits<uint64_t>::max()) {
    return fail(kErrCustodyLimit);
  }
  const uint64_t epoch = ++next_;
  auto slot = std::shared_ptr<CustodySlot>(new CustodySlot(weak_from_this(), epoch, ctx));
  slot->view_.epoch = epoch;
  slot->view_.status = kStatusReserved;
  slots_.emplace(epoch, slot);
  // The callback holds the flag alone, not the slot, so it neither keeps the slot alive nor
  // touches it after destruction.
  slot->stop_outer_ = ctx.after_func([ending = slot->ending_] { ending->store(true); });
  return slot;
}

std::vector<CustodySnapshot> Custody::snapshots() {
  std::lock_guard lock(mu_);
  std::vector<CustodySnapshot> out;
  for (auto& [epoch, s] : slots_) {  // the map is ordered by epoch
    s->refresh_pending_locked();
    out.push_back(s->view_);
  }
  return out;
}

CustodySlot::~CustodySlot() {
  ignore_result(stop_outer_.stop(),
                "a callback still registered must not outlive the slot's flag use");
  ignore_result(stop_owner_.stop(),
                "the owner's hook takes no lock of ours, so a running one may finish on its own");
}

bool CustodySlot::registered_locked(const Custody& c) const {
  auto it = c.slots_.find(epoch_);
  // The pointer is compared as well as the epoch. Cancelled and released slots are no longer in
  // the map, which is how later calls on them are turned away.
  return it != c.slots_.end() && it->second.get() == this;
}

bool CustodySlot::ending_locked() const {
  // The contexts are asked directly besides the flag, so an end is seen even before its callback
  // has run.
  return ending_->load() || ctx_.done() || (owner_ctx_ && owner_ctx_->done());
}

void CustodySlot::set_status_locked(std::string_view status, std::string_view error) {
  view_.status = status;
  view_.error = error;
}

void CustodySlot::refresh_pending_locked() {
  // Cancelled, released and unresolved are left alone, so a context that ends later cannot
  // overwrite an outcome.
  if ((view_.status == kStatusReserved || view_.status == kStatusActive) && ending_locked()) {
    set_status_locked(kStatusPending, kErrCustodyPending);
  }
}

void CustodySlot::stop_signals_locked() {
  ignore_result(stop_outer_.stop(), "the callbacks take no lock, so waiting for one here is safe");
  ignore_result(stop_owner_.stop(),
                "the owner's hook takes no lock of ours, so a running one may finish on its own");
}

CustodySnapshot CustodySlot::snapshot() {
  auto reg = registry_.lock();
  // The empty view has epoch 0, which redact_custody_snapshot refuses.
  if (!reg) return {};
  std::lock_guard lock(reg->mu_);
  refresh_pending_locked();
  return view_;
}

void CustodySlot::cancel() {
  auto reg = registry_.lock();
  if (!reg) return;
  std::lock_guard lock(reg->mu_);
  if (!registered_locked(*reg) || owner_ != nullptr) return;
  stop_signals_locked();
  set_status_locked(kStatusCancelled, "");
  reg->slots_.erase(epoch_);  // the caller's reference keeps this object alive
}

Result<std::shared_ptr<Owner>> CustodySlot::new_for_session(const Context& ctx,
                                                            std::shared_ptr<Driver> d,
                                                            const SteadyClock& clock) {
  // If another call has bound an owner in the meantime, cancel() does nothing and that binding
  // survives.
  auto refuse = [this](Error e) -> Result<std::shared_ptr<Owner>> {
    cancel();
    return fail(std::move(e));
  };
  if (auto reg = registry_.lock()) {
    std::lock_guard lock(reg->mu_);
    if (!registered_locked(*reg) || owner_ != nullptr) return fail(kErrCustodyState);
    if (ending_locked() || reg->barrier_locked(this)) {
      // The steps of cancel() are repeated here because it would lock the same non-recursive mutex
      // again.
      stop_signals_locked();
      set_status_locked(kStatusCancelled, "");
      reg->slots_.erase(epoch_);
      return fail(kErrCustodyPending);
    }
  } else {
    return fail(kErrCustodyState);
  }
  // Built with the registry unlocked, since attach must take the owner's lock first. The slot can
  // change in that gap, so attach repeats the checks.
  auto owner = Owner::new_for_session(ctx, std::move(d), clock);
  if (!owner) return refuse(owner.error());
  if (auto a = attach(*owner); !a) {
    ignore_result((*owner)->finalize(), "bound to nothing and holding nothing: nothing to report");
    return refuse(a.error());
  }
  return owner;
}

Status CustodySlot::attach(const std::shared_ptr<Owner>& o) {
  auto reg = registry_.lock();
  if (!reg || !o) return fail(kErrCustodyState);
  std::lock_guard owner_lock(o->mu_);
  if (o->closed_ || o->sealed_ || o->custody_) return fail(kErrLeaseEnded);
  if (auto e = o->session_.err()) return fail(*e);
  std::lock_guard lock(reg->mu_);
  if (!registered_locked(*reg) || owner_ != nullptr) return fail(kErrCustodyState);
  if (ending_locked() || reg->barrier_locked(this)) return fail(kErrCustodyPending);
  owner_ = o.get();
  // The map's shared pointer gives the owner its strong reference; at() cannot throw, as
  // registered_locked has just found the entry.
  o->custody_ = reg->slots_.at(epoch_);
  set_status_locked(kStatusActive, "");
  owner_ctx_ = o->session_;
  stop_owner_ = o->session_.after_func([ending = ending_] { ending->store(true); });
  return ok();
}

Status CustodySlot::begin_input(const Owner* o) {
  auto reg = registry_.lock();
  if (!reg) return fail(kErrCustodyState);
  std::lock_guard lock(reg->mu_);
  if (!registered_locked(*reg) || owner_ != o) return fail(kErrCustodyState);
  if (ending_locked() || reg->barrier_locked(this)) return fail(kErrCustodyPending);
  // Stays up until publish is called with `releasing` false.
  view_.operation_pending = true;
  return ok();
}

// Tests what begin_input tests but changes nothing, and counts a vanished registry as blocked.
bool CustodySlot::blocked(const Owner* o) {
  auto reg = registry_.lock();
  if (!reg) return true;
  std::lock_guard lock(reg->mu_);
  return !registered_locked(*reg) || owner_ != o || ending_locked() || reg->barrier_locked(this);
}

// Turns the owner's report into a status. With `releasing` false, a closed owner still holding 1
// key gives unresolved, and a closed one holding nothing gives released.
void CustodySlot::publish(const Owner* o, const OwnerState& s, bool releasing) {
  auto reg = registry_.lock();
  if (!reg) return;
  std::lock_guard lock(reg->mu_);
  if (!registered_locked(*reg) || owner_ != o) return;
  view_.held_keys = s.held_keys;
  view_.held_buttons = s.held_buttons;
  view_.attempts = s.attempts;
  view_.operation_pending = releasing;
  const bool ending = ending_locked();
  const bool held = s.held_keys > 0 || s.held_buttons > 0;
  if (releasing) {
    if (s.closed || ending) {
      set_status_locked(kStatusPending, kErrCustodyPending);
    } else {
      set_status_locked(kStatusActive, "");
    }
  } else if (s.closed && held) {
    // The owner stays bound and the slot stays in the map, so cancel() cannot remove it and the
    // barrier holds for the other slots.
    set_status_locked(kStatusUnresolved, kErrReleaseFailed);
  } else if (s.closed) {
    set_status_locked(kStatusReleased, "");
    owner_ = nullptr;
    stop_signals_locked();
    reg->slots_.erase(epoch_);  // the owner's reference keeps this object alive
  } else if (ending) {
    set_status_locked(kStatusPending, kErrCustodyPending);
  } else {
    set_status_locked(kStatusActive, "");
  }
}

}  // namespace cadrem::remoteinput
