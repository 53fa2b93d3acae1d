// The rendezvous rooms: two places each (creator, joiner), the control records that tell the
// members where their room stands, and the relay of one member's messages to the other. No I/O
// here: a member is whatever can queue a message and close; the WebSocket behind it is the edge's.
// Rooms are used on the I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "log_queue.h"

namespace cadrem::service {

class Member {
 public:
  explicit Member(uint32_t role) : role_(role) {}
  virtual ~Member() = default;
  // Queues one message; a full queue drops the member.
  virtual void send(std::string message) = 0;
  uint32_t role() const { return role_; }
  bool open = false;  // its WebSocket handshake is done
  // Why it left (or is leaving) its room.
  virtual std::string why() const = 0;

 private:
  uint32_t role_;
};

// Rooms are logged by a digest prefix: a room identifier lets anyone ask for a credential to it.
std::string room_tag(std::string_view room_id);

class Rooms {
 public:
  Rooms(size_t max_rooms, LogQueue& logs) : max_rooms_(max_rooms), logs_(logs) {}

  // Reserves the member's place ("SERVICE_ROOM_LIMIT", "SERVICE_ROOM_FULL",
  // "SERVICE_ROLE_TAKEN"); opened() announces it once its handshake is done.
  Status join(const std::string& room_id, const std::shared_ptr<Member>& m);
  void opened(const std::string& room_id, const std::shared_ptr<Member>& m);
  // Frees the member's place; nothing when it holds none (any more).
  void leave(const std::string& room_id, const Member* m, std::string_view why);
  // To the other member once it is open; dropped while there is none.
  void relay(const std::string& room_id, const Member* from, std::string message);
  // Lets go of every member.
  void clear() { rooms_.clear(); }

 private:
  struct Room {
    std::string tag;
    std::shared_ptr<Member> slots[2];  // creator, joiner
    int count() const { return (slots[0] ? 1 : 0) + (slots[1] ? 1 : 0); }
  };
  const size_t max_rooms_;
  LogQueue& logs_;
  std::map<std::string, Room> rooms_;
};

}  // namespace cadrem::service
