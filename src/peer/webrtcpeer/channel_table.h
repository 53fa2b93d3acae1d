// The peer's table of one kind of channel (stream or datagram), by label: the labels reserved
// while their data channel is made, the channels admitted, and, for kinds whose labels serve
// once, every label ever taken. It takes no lock: the peer's lock guards it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cadrem::webrtcpeer {

template <typename Channel>
class ChannelTable {
 public:
  // `labels_once`: a label serves one channel in the peer's life, and the table remembers it.
  explicit ChannelTable(bool labels_once) : once_(labels_once) {}

  // Reserved and admitted channels together.
  size_t active() const { return live_.size() + reserved_.size(); }
  // Held now, reserved or admitted.
  bool holds(const std::string& label) const {
    return live_.contains(label) || reserved_.contains(label);
  }
  bool reserved(const std::string& label) const { return reserved_.contains(label); }
  // Taken at some time, held now or not.
  bool spent(const std::string& label) const { return seen_.contains(label); }
  size_t spent_count() const { return seen_.size(); }

  void reserve(const std::string& label) {
    reserved_.insert(label);
    if (once_) seen_.insert(label);
  }
  void release(const std::string& label) { reserved_.erase(label); }
  // The channel under its label, its reservation (if any) ended.
  void admit(const std::string& label, std::shared_ptr<Channel> c) {
    reserved_.erase(label);
    if (once_) seen_.insert(label);
    live_[label] = std::move(c);
  }
  // Whether `c` is the channel admitted under its label.
  bool admitted(const Channel* c) const {
    auto it = live_.find(c->label());
    return it != live_.end() && it->second.get() == c;
  }
  void unregister(const Channel* c) {
    if (admitted(c)) live_.erase(c->label());
  }
  // The admitted channels, for closing outside the lock.
  std::vector<std::shared_ptr<Channel>> channels() const {
    std::vector<std::shared_ptr<Channel>> out;
    for (const auto& [label, c] : live_) out.push_back(c);
    return out;
  }
  // Empties the table but for the spent labels; returns the admitted channels.
  std::vector<std::shared_ptr<Channel>> take_all() {
    auto out = channels();
    live_.clear();
    reserved_.clear();
    return out;
  }

 private:
  const bool once_;
  std::map<std::string, std::shared_ptr<Channel>> live_;
  std::set<std::string> reserved_;
  std::set<std::string> seen_;
};

}  // namespace cadrem::webrtcpeer
