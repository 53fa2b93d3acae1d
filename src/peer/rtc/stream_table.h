// The association's stream ids and the channels on them: which channel holds which stream, the
// channels made before the association was up (waiting for an id), and the streams of our parity
// that the other side opened and we refused. A refused stream stays reserved until both of its
// directions are reset, so that no channel of ours reuses it while the other side may still send
// on it. Not locked: the connection guards it with its own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "peer/rtc/limits.h"

namespace cadrem::rtc::detail {

template <typename Channel>
class StreamTable {
 public:
  using Ptr = std::shared_ptr<Channel>;

  // The lowest stream id of a parity (even: the DTLS client's, RFC 8832 §6) that nothing holds.
  std::optional<uint16_t> allocate(bool even) const {
    for (uint16_t s = even ? 0 : 1; s < kMaxStreams; s += 2)
      if (!taken(s)) return s;
    return std::nullopt;
  }
  bool taken(uint16_t sid) const { return by_sid_.count(sid) > 0 || refused_.count(sid) > 0; }
  Ptr find(uint16_t sid) const {
    auto it = by_sid_.find(sid);
    return it == by_sid_.end() ? nullptr : it->second;
  }
  void add(uint16_t sid, Ptr ch) { by_sid_[sid] = std::move(ch); }
  // Frees the stream if this channel still holds it.
  void remove(uint16_t sid, const Ptr& ch) {
    auto it = by_sid_.find(sid);
    if (it != by_sid_.end() && it->second == ch) by_sid_.erase(it);
  }

  void refuse(uint16_t sid) { refused_[sid] = 0; }
  // One direction of a stream was reset: true when it is a refused stream, which is free once
  // both directions are.
  bool refused_stream_reset(uint16_t sid, bool incoming) {
    auto r = refused_.find(sid);
    if (r == refused_.end()) return false;
    r->second |= incoming ? kIncoming : kOutgoing;
    if (r->second == (kIncoming | kOutgoing)) refused_.erase(r);
    return true;
  }

  void wait(Ptr ch) { waiting_.push_back(std::move(ch)); }
  void stop_waiting(const Ptr& ch) {
    auto it = std::find(waiting_.begin(), waiting_.end(), ch);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  std::vector<Ptr> take_waiting() { return std::exchange(waiting_, {}); }

  // Channels holding streams and waiting ones.
  size_t size() const { return by_sid_.size() + waiting_.size(); }
  // Every channel, those holding streams first.
  template <typename F>
  void for_each(F f) const {
    for (const auto& [sid, ch] : by_sid_) f(ch);
    for (const auto& ch : waiting_) f(ch);
  }
  // Lets every channel go (refused streams stay reserved); returns them.
  std::vector<Ptr> clear() {
    std::vector<Ptr> out;
    for_each([&](const Ptr& ch) { out.push_back(ch); });
    by_sid_.clear();
    waiting_.clear();
    return out;
  }

 private:
  static constexpr uint8_t kOutgoing = 1, kIncoming = 2;
  std::map<uint16_t, Ptr> by_sid_;
  std::map<uint16_t, uint8_t> refused_;  // directions reset so far
  std::vector<Ptr> waiting_;
};

}  // namespace cadrem::rtc::detail
