// A replay window: identifiers used recently, each until its own expiry, at most 256 at once
// (the earliest inserted goes first). The caller holds the session lock.
#pragma once

#include <map>

#include "core/bytes.h"
#include "core/clock.h"

namespace cadrem::peersession {

inline constexpr size_t kMaxSeenIds = 256;

class SeenIds {
 public:
  // An expired entry found is removed.
  bool has(ByteView id, SteadyTime now);
  // A live entry keeps its times.
  void remember(ByteView id, SteadyTime expires_at, SteadyTime now);
  void prune(SteadyTime now);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    SteadyTime inserted_at;
    SteadyTime expires_at;
  };
  std::map<Bytes, Entry> entries_;
};

}  // namespace cadrem::peersession
