// What the session delivers to its reader: one queue of events of every feature, in the order
// they were published. Each kind keeps its own bound, so a reader that leaves one kind waiting
// holds back only that kind's publishers. After close, what is queued is still delivered; then
// pops fail with "QUEUE_CLOSED".
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <variant>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "core/waitable.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"
#include "session/peersession/annotation_stream.h"
#include "session/peersession/cursor_lane.h"
#include "session/peersession/document_stream.h"
#include "session/peersession/playback_stream.h"
#include "session/peersession/whiteboard_stream.h"

namespace cadrem::peersession {

struct Message {
  Bytes stream_id;
  std::string text;
};

struct HealthEvent {
  Bytes stream_id;
  devicehealth::Snapshot state;
};

struct NetworkEvent {
  Bytes stream_id;
  networkdiagnostics::Snapshot state;
};

struct ServiceEvent {
  Bytes stream_id;
  servicestatus::Snapshot state;
};

struct LogEvent {
  Bytes stream_id;
  logtail::Event event;
};

// A verified diagnostic bundle document from the peer.
struct BundleEvent {
  Bytes stream_id;
  SecretBytes document;
};

// Annotation: the peer's strokes after each of its events. Document: this side's replica after
// each operation sent or received. Cursor: one sample, a newer one replaces it. Playback: at most
// one state per stream, the newest replaces it. Whiteboard: the board after each applied
// operation, on both sides.
using SessionEvent =
    std::variant<Message, HealthEvent, NetworkEvent, ServiceEvent, LogEvent, AnnotationEvent,
                 DocumentEvent, CursorEvent, PlaybackEvent, BundleEvent, WhiteboardEvent>;

// Overwrites what an event carries that the peer sealed: texts, identifiers, documents.
void wipe_event(Message& e);
void wipe_event(HealthEvent& e);
void wipe_event(NetworkEvent& e);
void wipe_event(ServiceEvent& e);
void wipe_event(LogEvent& e);
void wipe_event(AnnotationEvent& e);
void wipe_event(DocumentEvent& e);
void wipe_event(CursorEvent& e);
void wipe_event(PlaybackEvent& e);
void wipe_event(BundleEvent& e);
void wipe_event(WhiteboardEvent& e);
void wipe_event(SessionEvent& e);

namespace detail {
template <typename E, typename V>
struct KindIndex;
template <typename E, typename... Ts>
struct KindIndex<E, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    constexpr bool same[] = {std::is_same_v<E, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "not an event of the session");
};
}  // namespace detail

template <typename E>
inline constexpr size_t kEventKind = detail::KindIndex<E, SessionEvent>::value;
inline constexpr size_t kEventKinds = std::variant_size_v<SessionEvent>;

class EventQueue final : public Waitable {
 public:
  // How many events of each kind may wait at once.
  static constexpr std::array<size_t, kEventKinds> kCapacity = {
      16,  // Message
      8,   // HealthEvent
      8,   // NetworkEvent
      8,   // ServiceEvent
      32,  // LogEvent
      8,   // AnnotationEvent
      8,   // DocumentEvent
      1,   // CursorEvent
      8,   // PlaybackEvent
      1,   // BundleEvent
      kWhiteboardQueue,
  };

  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The oldest event of any kind.
  std::optional<SessionEvent> try_pop();
  // Waits for an event. Fails with the context's error or, once closed and drained,
  // "QUEUE_CLOSED".
  Result<SessionEvent> pop(const Context& ctx);

  // The oldest event of one kind; the others keep their places.
  template <typename E>
  std::optional<E> try_pop() {
    auto e = take(kEventKind<E>);
    if (!e) return std::nullopt;
    return std::get<E>(std::move(*e));
  }
  template <typename E>
  Result<E> pop(const Context& ctx) {
    CADREM_ASSIGN(SessionEvent e, wait_take(ctx, kEventKind<E>));
    return std::get<E>(std::move(e));
  }
  // False when its kind is full or the queue closed; the event is then dropped.
  template <typename E>
  bool try_push(E e) {
    return push(kEventKind<E>, SessionEvent(std::in_place_type<E>, std::move(e)));
  }
  template <typename E>
  size_t count() const {
    return count(kEventKind<E>);
  }
  template <typename E>
  static constexpr size_t capacity() {
    return kCapacity[kEventKind<E>];
  }
  // Drops, wiped, the queued events of one kind and one stream; the others keep their order.
  template <typename E>
  void purge(ByteView stream_id) {
    purge(kEventKind<E>, stream_id);
  }
  // Latest wins: the stream's queued event of this kind gives way to the new one, and so does
  // the oldest of the kind while the kind is full.
  template <typename E>
  void offer_latest(E e) {
    offer_latest(kEventKind<E>, SessionEvent(std::in_place_type<E>, std::move(e)));
  }

  // Drops and wipes what is queued, then closes.
  void drain_and_close();
  void close();
  bool closed() const;
  size_t size() const;

  bool ready() const override;
  uint64_t subscribe(std::shared_ptr<Notifier> n) const override { return subs_.add(std::move(n)); }
  void unsubscribe(uint64_t id) const override { subs_.remove(id); }

 private:
  static constexpr size_t kAnyKind = kEventKinds;
  bool push(size_t kind, SessionEvent e);
  // The oldest of `kind` (or of any kind).
  std::optional<SessionEvent> take(size_t kind);
  std::optional<SessionEvent> take_locked(size_t kind) REQUIRES(m_);
  Result<SessionEvent> wait_take(const Context& ctx, size_t kind);
  size_t count(size_t kind) const;
  void purge(size_t kind, ByteView stream_id);
  void purge_locked(size_t kind, ByteView stream_id) REQUIRES(m_);
  void offer_latest(size_t kind, SessionEvent e);
  // With m_ held: a waiter that returns may destroy the queue at once.
  void wake_locked() REQUIRES(m_);

  mutable Mutex m_;
  std::condition_variable cv_;
  std::deque<SessionEvent> items_ GUARDED_BY(m_);
  std::array<size_t, kEventKinds> counts_ GUARDED_BY(m_){};
  bool closed_ GUARDED_BY(m_) = false;
  mutable Subscribers subs_;
};

}  // namespace cadrem::peersession
