/*
 * Keeps identifiers in a map with their insertion and expiry times; remember calls prune and has
 * first, so neither lapsed nor repeated entries cost a live one its place.
 */
#include "session/peersession/seen_ids.h"

#include <algorithm>

namespace cadrem::peersession {

bool SeenIds::has(ByteView id, SteadyTime now) {
  auto it = entries_.find(Bytes(id.begin(), id.end()));
  if (it == entries_.end()) return false;
  if (now < it->second.expires_at) return true;
  entries_.erase(it);
  return false;
}

void SeenIds::prune(SteadyTime now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at <= now; });
}

void SeenIds::remember(ByteView id, SteadyTime expires_at, SteadyTime now) {
  prune(now);
  if (has(id, now)) return;
  // Reached with live entries alone, so a full set of 256 gives up one still valid.
  if (entries_.size() >= kMaxSeenIds) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.inserted_at < b.second.inserted_at; });
    entries_.erase(oldest);
  }
  entries_[Bytes(id.begin(), id.end())] = Entry{now, expires_at};
}

}  // namespace cadrem::peersession
