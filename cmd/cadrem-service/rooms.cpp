/*
 * Holds the rooms by identifier and takes members through their stay. Joining only reserves a
 * slot; a member receives control records and relayed messages once it has been marked open.
 * Leaving frees the slot, and the last member to go takes the room with it, so no empty room stays
 * in the map.
 */
#include "rooms.h"

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "errors.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/client.h"

namespace cadrem::service {
namespace {

std::string control_record(std::string_view state, int peers) {
  json::Writer w;
  w.begin_object()
      .member("kind", rendezvous::kControlKind)
      .member("version", int64_t{1})
      .member("state", state)
      .member("peerCount", int64_t{peers})
      .end_object();
  return w.str();
}

std::string_view role_name(uint32_t role) {
  return role == nativeadmission::kRoleJoiner ? rendezvous::kRoleJoinerText
                                              : rendezvous::kRoleCreatorText;
}

}  // namespace

// Six digest bytes give a tag of 12 hex digits. It is for log lines only; rooms are looked up by
// their full identifier.
std::string room_tag(std::string_view room_id) {
  auto d = crypto::sha256(as_bytes(room_id));
  return hex_encode(ByteView(d.data(), 6));
}

Status Rooms::join(const std::string& room_id, const std::shared_ptr<Member>& m) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) {
    // Only a new room counts against the limit, so a second member can still enter when the limit
    // is reached. A room created here has both slots free, so the checks below cannot fail and
    // leave it empty.
    if (rooms_.size() >= max_rooms_) return fail(kRoomLimit);
    it = rooms_.emplace(room_id, Room{.tag = room_tag(room_id), .slots = {}}).first;
  }
  Room& room = it->second;
  // Checked before the role, so a third member is told the room is full, and "role taken" means
  // that the other place is free.
  if (room.count() == 2) return fail(kRoomFull);
  auto& slot = room.slots[m->role() == nativeadmission::kRoleJoiner ? 1 : 0];
  if (slot) return fail(kRoleTaken);
  slot = m;
  return {};
}

void Rooms::opened(const std::string& room_id, const std::shared_ptr<Member>& m) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  m->open = true;
  // The count includes a peer that has only reserved its place, so "2 of 2" can be logged before
  // the room is ready.
  logs_.push("room " + room.tag + ": " + std::string(role_name(m->role())) + " joined (" +
             std::to_string(room.count()) + " of 2)");
  // "ready" only once both handshakes are done, so that nobody offers into the void.
  if (room.slots[0] && room.slots[1] && room.slots[0]->open && room.slots[1]->open) {
    const std::string ready = control_record(rendezvous::kStateReady, 2);
    room.slots[0]->send(ready);
    room.slots[1]->send(ready);
    logs_.push("room " + room.tag + ": ready");
  } else {
    m->send(control_record(rendezvous::kStateWaiting, 1));
  }
}

void Rooms::leave(const std::string& room_id, const Member* m, std::string_view why) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  bool held = false;
  for (auto& slot : room.slots) {
    // Matched by pointer, not by role, so a late call for a member already gone cannot evict the
    // one that took its slot.
    if (slot.get() == m) {
      // This may drop the last reference the room held, and m is still read below, so the caller
      // must keep the member alive.
      slot.reset();
      held = true;
    }
  }
  if (!held) return;
  logs_.push("room " + room.tag + ": " + std::string(role_name(m->role())) + " left, " +
             std::string(why) + " (" + std::to_string(room.count()) + " of 2)");
  if (room.count() == 0) {
    // Logged before the erase, which destroys the room and its tag.
    logs_.push("room " + room.tag + ": closed");
    rooms_.erase(it);
    return;
  }
  for (auto& slot : room.slots) {
    // A peer still in its handshake is skipped, as opened() will tell it where the room stands.
    if (slot && slot->open) slot->send(control_record(rendezvous::kStateWaiting, 1));
  }
}

void Rooms::relay(const std::string& room_id, const Member* from, std::string message) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return;
  for (auto& slot : it->second.slots) {
    if (slot && slot->open && slot.get() != from) {
      // The copy keeps the receiver alive through send(), even if its slot were emptied meanwhile.
      std::shared_ptr<Member> to = slot;
      to->send(std::move(message));
      return;
    }
  }
}

}  // namespace cadrem::service
