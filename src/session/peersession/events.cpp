/*
 * Keeps session events of mixed kinds in one locked deque and overwrites parts of those it purges,
 * evicts or drains. Publishers enter through push, which refuses when a kind is full, or through
 * offer_latest, which evicts instead; readers leave through take_locked. They all share m_, and
 * counts_[k] must equal the number of queued items whose variant index is k, so an item and its
 * count change under one lock. Closing bars new events, while those already queued stay available
 * unless drain_and_close removes them.
 */
#include "session/peersession/events.h"

#include <algorithm>

#include "core/thread_annotations.h"

namespace cadrem::peersession {

void wipe_event(Message& m) { secure_wipe(m.text); }
void wipe_event(HealthEvent& e) { secure_wipe(e.state.health_id); }
void wipe_event(NetworkEvent& e) { secure_wipe(e.state.diagnostics_id); }
void wipe_event(LogEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.event.tail_id);
}
void wipe_event(ServiceEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.state.status_id);
}
void wipe_event(CursorEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.payload.surface_id);
}
// Empty, yet required: the visit over SessionEvent compiles only with an overload for each
// alternative.
void wipe_event(AnnotationEvent&) {}
void wipe_event(DocumentEvent& e) { secure_wipe(e.state.text_bytes); }
void wipe_event(PlaybackEvent&) {}
void wipe_event(WhiteboardEvent&) {}
void wipe_event(BundleEvent& e) {
  secure_wipe(e.stream_id);
  e.document.clear();
}
void wipe_event(SessionEvent& e) {
  std::visit([](auto& event) { wipe_event(event); }, e);
}

namespace {
const Bytes& stream_of(const SessionEvent& e) {
  return std::visit([](const auto& event) -> const Bytes& { return event.stream_id; }, e);
}
}  // namespace

void EventQueue::wake_locked() {
  cv_.notify_all();
  subs_.notify_all();
}

bool EventQueue::push(size_t kind, SessionEvent e) {
  MutexLock lock(m_);
  if (closed_ || counts_[kind] >= kCapacity[kind]) return false;
  items_.push_back(std::move(e));
  ++counts_[kind];
  wake_locked();
  return true;
}

std::optional<SessionEvent> EventQueue::take(size_t kind) {
  MutexLock lock(m_);
  return take_locked(kind);
}

// kAnyKind is 11, one past the last variant index, so it matches no event and must not index
// counts_. That is why the count is lowered by out.index(), not by kind.
std::optional<SessionEvent> EventQueue::take_locked(size_t kind) {
  auto it = kind == kAnyKind
                ? items_.begin()
                : std::ranges::find_if(items_, [&](const auto& e) { return e.index() == kind; });
  if (it == items_.end()) return std::nullopt;
  SessionEvent out = std::move(*it);
  items_.erase(it);
  --counts_[out.index()];
  cv_.notify_all();  // room for a publisher that waits
  return out;
}

Result<SessionEvent> EventQueue::wait_take(const Context& ctx, size_t kind) {
  // The end of the context does not signal cv_, so this callback does. It takes m_ first;
  // otherwise the wake could fall between a waiter's predicate check and its sleep, and be lost.
  auto hook = ctx.after_func([this] {
    MutexLock lock(m_);
    wake_locked();
  });
  std::optional<SessionEvent> out;
  bool closed = false;
  {
    MutexLock lock(m_);
    auto has = [&]()
                   REQUIRES(m_) { return kind == kAnyKind ? !items_.empty() : counts_[kind] > 0; };
    cv_.wait(lock.native(), [&]() REQUIRES(m_) { return has() || closed_ || ctx.done(); });
    // An event beats both close and cancellation: with one message queued, a pop on a cancelled
    // context still returns it.
    if (has()) out = take_locked(kind);
    closed = closed_;
  }
  hook.stop();
  if (out) return std::move(*out);
  if (closed) return fail(kQueueClosed);
  return std::unexpected(ctx.err().value_or(Error(std::string(kQueueClosed))));
}

std::optional<SessionEvent> EventQueue::try_pop() { return take(kAnyKind); }

Result<SessionEvent> EventQueue::pop(const Context& ctx) { return wait_take(ctx, kAnyKind); }

size_t EventQueue::count(size_t kind) const {
  MutexLock lock(m_);
  return counts_[kind];
}

void EventQueue::purge(size_t kind, ByteView stream_id) {
  MutexLock lock(m_);
  purge_locked(kind, stream_id);
}

void EventQueue::purge_locked(size_t kind, ByteView stream_id) {
  const size_t before = items_.size();
  std::erase_if(items_, [&](SessionEvent& e) {
    if (e.index() != kind || !equal_bytes(stream_of(e), stream_id)) return false;
    wipe_event(e);
    return true;
  });
  // Only items of this kind match, so the whole shrinkage is theirs: messages on streams 1, 2 and
  // 1, purged for stream 1, leave 3 - (3 - 1) = 1.
  counts_[kind] -= before - items_.size();
  if (items_.size() != before) cv_.notify_all();
}

void EventQueue::offer_latest(size_t kind, SessionEvent e) {
  MutexLock lock(m_);
  // Must run before e is moved, since stream_of returns a reference into it.
  purge_locked(kind, stream_of(e));
  if (closed_) {
    wipe_event(e);
    return;
  }
  while (counts_[kind] >= kCapacity[kind]) {
    auto old = std::ranges::find_if(items_, [&](const auto& q) { return q.index() == kind; });
    wipe_event(*old);
    items_.erase(old);
    --counts_[kind];
  }
  items_.push_back(std::move(e));
  ++counts_[kind];
  wake_locked();
}

void EventQueue::drain_and_close() {
  MutexLock lock(m_);
  for (auto& e : items_) wipe_event(e);
  items_.clear();
  counts_.fill(0);
  if (!closed_) {
    closed_ = true;
    wake_locked();
  }
}

void EventQueue::close() {
  MutexLock lock(m_);
  if (closed_) return;
  closed_ = true;
  wake_locked();
}

bool EventQueue::closed() const {
  MutexLock lock(m_);
  return closed_;
}

size_t EventQueue::size() const {
  MutexLock lock(m_);
  return items_.size();
}

bool EventQueue::ready() const {
  MutexLock lock(m_);
  return closed_ || !items_.empty();
}

}  // namespace cadrem::peersession
