// The chat wire: JSON packets, each after a 4-byte big-endian length of 1 to 16,384.
//
//   +----------------+---------------------------+
//   | length n (u32) | n bytes of packet JSON    |
//   +----------------+---------------------------+
//
// A packet's keys, in order: "profile", "ids", "type", "member", "manifest", "message",
// "receipt", "conversation"; absent records and empty texts or lists are left out. A reader
// ignores keys it does not know.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat/model.h"
#include "chat/chat/stream.h"
#include "core/queue.h"

namespace cadrem::chat {

inline constexpr size_t kMaxPacket = 16384;
inline constexpr auto kPacketWriteTimeout = std::chrono::seconds(20);

struct Packet {
  std::optional<Profile> profile;
  std::vector<std::string> ids;
  std::string type;
  std::optional<Member> member;
  std::optional<Manifest> manifest;
  std::optional<Message> message;
  std::optional<Receipt> receipt;
  std::string conversation;
};

inline Packet make_packet(std::string type, std::string conversation = {}) {
  Packet p;
  p.type = std::move(type);
  p.conversation = std::move(conversation);
  return p;
}

Bytes encode_packet(const Packet& p);
// "CHAT_INVALID_DATA" for anything but one JSON packet; "CHAT_PROTOCOL_VERSION" for a kind
// outside the ten known ones.
Result<Packet> decode_packet(ByteView json);

class Wire {
 public:
  // `queue_capacity` 0: no reply queue (the invitation handshake).
  explicit Wire(Stream conn, size_t queue_capacity = 0);

  // One whole frame under a 20-second deadline, which is cleared again afterwards.
  Status send(const Packet& p);
  // One frame; sets no deadline of its own.
  Result<Packet> read();
  // Never waits: "CHAT_QUEUE_LIMIT" when the reply queue is full (the packet is dropped).
  Status queue(Packet p);
  std::optional<Packet> next_queued();
  // Places left in the reply queue.
  size_t queue_room() const { return out_ ? out_->capacity() - out_->size() : 0; }

  ByteStream& conn() { return *conn_; }
  const Stream& stream() const { return conn_; }

 private:
  Stream conn_;
  std::mutex mu_;
  std::unique_ptr<Queue<Packet>> out_;
};

}  // namespace cadrem::chat
