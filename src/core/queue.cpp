/*
 * Turns the relative timeout into one fixed deadline, so that wake-ups which find no item ready do
 * not lengthen the total wait.
 */
#include "core/queue.h"

namespace cadrem {

Result<size_t> wait_any(std::initializer_list<const Waitable*> items,
                        std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<SteadyTime> until;
  if (timeout) until = std::chrono::steady_clock::now() + *timeout;
  auto n = std::make_shared<Notifier>();
  return wait_first_ready(items, n, [&](uint64_t seen) { return n->wait_past(seen, until); });
}

}  // namespace cadrem
