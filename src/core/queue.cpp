#include "core/queue.h"

#include <vector>

namespace cadrem {

Result<size_t> wait_any(std::initializer_list<const Waitable*> items,
                        std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<SteadyTime> until;
  if (timeout) until = std::chrono::steady_clock::now() + *timeout;
  auto n = std::make_shared<Notifier>();
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (const Waitable* w : items) ids.push_back(w->subscribe(n));
  Result<size_t> out = fail(kWaitTimeout);
  for (;;) {
    uint64_t seen = n->generation();
    size_t i = 0;
    bool found = false;
    for (const Waitable* w : items) {
      if (w->ready()) {
        out = i;
        found = true;
        break;
      }
      ++i;
    }
    if (found) break;
    if (!n->wait_past(seen, until)) break;
  }
  size_t i = 0;
  for (const Waitable* w : items) w->unsubscribe(ids[i++]);
  return out;
}

}  // namespace cadrem
