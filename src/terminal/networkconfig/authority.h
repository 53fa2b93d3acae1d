// The provider's configuration authority: every shared service, the joiner's grant, two version
// counters and a short queue of joiner requests waiting for the provider user's decision.
// Requests are handled one at a time; every copy handed out is deep.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "terminal/networkconfig/records.h"

namespace cadrem::networkconfig {

inline constexpr size_t kMaxPending = 16;
// Request identifiers remembered against reuse.
inline constexpr size_t kSeenIds = 512;
inline constexpr size_t kMaxIdBytes = 80;

class Authority {
 public:
  explicit Authority(const std::vector<std::string>& targets);

  Snapshot snapshot() const;
  // Checks the request and applies or queues it; `local` for the provider's own user. The state
  // records "applied" or the error's code as its result, and the request's id.
  std::pair<Snapshot, Status> apply(const Request& r, bool local);

 private:
  Status apply_locked(const Request& r, bool local);
  Status edit_locked(const Request& r, bool local, bool approved);
  void remember_locked(const std::string& id);
  void changed_locked();

  mutable std::mutex mu_;
  Snapshot v_;
  std::set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace cadrem::networkconfig
