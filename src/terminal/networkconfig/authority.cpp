/*
 * Holds one configuration state behind a mutex and settles each request against it. A request
 * passes the id check first, then the version check and the branch for its kind; edits end in
 * edit_locked, which writes the service or queues the request. A decision takes a queued request
 * out again and, if approved, runs it through the same checks. Every applied change steps a
 * version and empties the queue, so queued requests belong to the current versions.
 */
#include "terminal/networkconfig/authority.h"

#include <algorithm>

#include "terminal/networkconfig/errors.h"

namespace cadrem::networkconfig {

namespace {
bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The copy handed out: lists are lists, the joiner's own pause list is not ours to fill.
Snapshot copy_out(const Snapshot& s) {
  Snapshot out = s;
  out.local_paused.reset();
  return out;
}
}  // namespace

// The order of `targets` fixes the indexes that edits use; no method adds or removes services
// later.
Authority::Authority(const std::vector<std::string>& targets) {
  v_.protocol = std::string(kProtocol);
  v_.supported = true;
  v_.version = 1;
  v_.grant_version = 1;
  for (const auto& t : targets) {
    Service s;
    s.target = t;
    v_.services.push_back(std::move(s));
  }
}

Snapshot Authority::snapshot() const {
  std::lock_guard l(mu_);
  return copy_out(v_);
}

// One lock spans the decision and the copy, so the returned snapshot carries this request's result
// and not a later one's.
std::pair<Snapshot, Status> Authority::apply(const Request& r, bool local) {
  std::lock_guard l(mu_);
  Status st = apply_locked(r, local);
  // "applied" stands for any success, also for a request that was only queued or a decision that
  // rejected one.
  v_.result = st ? "applied" : st.error().code();
  v_.result_id = r.id;
  return {copy_out(v_), std::move(st)};
}

// seen_ and order_ hold the same ids. The caller has ruled out a repeat; a second entry in order_
// would make seen_ forget the id too early.
void Authority::remember_locked(const std::string& id) {
  seen_.insert(id);
  order_.push_back(id);
  if (order_.size() > kSeenIds) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
}

void Authority::changed_locked() { v_.pending.clear(); }

Status Authority::apply_locked(const Request& r, bool local) {
  if (r.id.empty() || r.id.size() > kMaxIdBytes) return fail(kRequestInvalid);
  if (seen_.contains(r.id)) return fail(kDuplicate);
  // Recorded before anything else is checked: a refused request still uses up its id.
  remember_locked(r.id);

  auto find_pending = [&](const std::string& id) {
    return std::find_if(v_.pending.begin(), v_.pending.end(),
                        [&](const Request& p) { return p.id == id; });
  };
  // Handled before the version check, so a withdrawal made from an outdated snapshot still works.
  if (r.kind == RequestKind::kWithdraw) {
    auto it = find_pending(r.request_id);
    if (it == v_.pending.end()) return fail(kRequestMissing);
    v_.pending.erase(it);
    return ok();
  }
  if (r.version != v_.version || r.grant_version != v_.grant_version) {
    return fail(kVersionConflict);
  }
  if (r.kind == RequestKind::kEdit) return edit_locked(r, local, false);
  if (r.kind == RequestKind::kGrant) {
    if (!local) return fail(kForbidden);
    // A zero idle ceiling is allowed. The joiner then can't edit a service that has a time-out:
    // 600 is above the ceiling, and 0 would take the time-out away.
    if (!in_range(r.grant.max_connections, 1, kMaxConnections) ||
        !in_range(r.grant.max_idle_seconds, 0, kMaxIdleSeconds)) {
      return fail(kBounds);
    }
    v_.grant = r.grant;
    ++v_.grant_version;
    ++v_.version;
    changed_locked();
    return ok();
  }
  if (r.kind == RequestKind::kDecision) {
    if (!local) return fail(kForbidden);
    auto it = find_pending(r.request_id);
    if (it == v_.pending.end()) return fail(kRequestMissing);
    // Copied because erase destroys the element; a later changed_locked() clears the rest.
    const Request pending = *it;
    v_.pending.erase(it);
    if (!r.approve) return ok();
    if (pending.version != v_.version || pending.grant_version != v_.grant_version) {
      return fail(kVersionConflict);
    }
    if (pending.kind == RequestKind::kPermission) {
      v_.grant.enabled = true;
      ++v_.grant_version;
      ++v_.version;
      changed_locked();
      return ok();
    }
    // Not local, so the grant is checked again; approved, so the edit isn't queued a second time.
    return edit_locked(pending, false, true);
  }
  if (r.kind == RequestKind::kPermission) {
    if (local) return fail(kRole);
    if (std::any_of(v_.pending.begin(), v_.pending.end(),
                    [](const Request& p) { return p.kind == RequestKind::kPermission; })) {
      return fail(kAlreadyPending);
    }
    if (v_.pending.size() >= kMaxPending) return fail(kQueueFull);
    v_.pending.push_back(r);
    return ok();
  }
  return fail(kOperationInvalid);
}

// `r` must not refer into v_.pending, which is cleared at the end.
Status Authority::edit_locked(const Request& r, bool local, bool approved) {
  if (r.index < 0 || static_cast<uint64_t>(r.index) >= v_.services.size()) {
    return fail(kTargetInvalid);
  }
  const Service& cur = v_.services[static_cast<size_t>(r.index)];
  const Service& next = r.service;
  if (next.target != cur.target || next.name.size() > kMaxNameBytes ||
      !in_range(next.max_connections, 1, kMaxConnections) ||
      !in_range(next.idle_seconds, 0, kMaxIdleSeconds)) {
    return fail(kBounds);
  }
  if (!local) {
    const Grant& g = v_.grant;
    const bool limits_changed =
        next.max_connections != cur.max_connections || next.idle_seconds != cur.idle_seconds;
    // The ceilings hold for every remote edit, also one that only renames; and the joiner can
    // never take an idle time-out away.
    if (!g.enabled || (next.paused != cur.paused && !g.pause) ||
        (next.name != cur.name && !g.name) || (limits_changed && !g.limits) ||
        next.max_connections > g.max_connections || next.idle_seconds > g.max_idle_seconds ||
        (next.idle_seconds == 0 && cur.idle_seconds != 0)) {
      return fail(kForbidden);
    }
    if (!g.direct && !approved) {
      if (v_.pending.size() >= kMaxPending) return fail(kQueueFull);
      // One waiting edit per service: a second is refused and doesn't replace the first.
      if (std::any_of(v_.pending.begin(), v_.pending.end(), [&](const Request& p) {
            return p.kind == RequestKind::kEdit && p.index == r.index;
          })) {
        return fail(kAlreadyPending);
      }
      v_.pending.push_back(r);
      return ok();
    }
  }
  v_.services[static_cast<size_t>(r.index)] = next;
  ++v_.version;
  changed_locked();
  return ok();
}

}  // namespace cadrem::networkconfig
