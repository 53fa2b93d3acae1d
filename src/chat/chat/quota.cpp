/*
 * Keeps a fixed window of counts for each pair of conversation and author. The window opens at a
 * first charge and is replaced by a later one once a full period has passed. Both methods take the
 * same lock, but only charge changes the counts.
 */
#include "chat/chat/quota.h"

#include "chat/chat/errors.h"

namespace cadrem::chat {

Status ReceiveQuota::charge(const std::string& conv, const std::string& author, size_t bytes) {
  const SteadyTime now = clock_.now();
  const int64_t size = static_cast<int64_t>(bytes);
  std::lock_guard lock(mu_);
  auto [it, fresh] = windows_.try_emplace({conv, author});
  Window& w = it->second;
  if (fresh || now - w.start >= limits_.period) w = Window{now, 0, 0};
  // Reaching a limit exactly is allowed: after 10 of 100 bytes, 95 more are refused and 90 are
  // accepted.
  if (w.messages + 1 > limits_.messages || w.bytes + size > limits_.bytes) {
    return fail(kErrQuota, "too many messages from this member in this conversation for now");
  }
  w.messages += 1;
  w.bytes += size;
  return {};
}

bool ReceiveQuota::exhausted(const std::string& conv, const std::string& author) {
  const SteadyTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = windows_.find({conv, author});
  if (it == windows_.end() || now - it->second.start >= limits_.period) return false;
  return it->second.messages >= limits_.messages || it->second.bytes >= limits_.bytes;
}

}  // namespace cadrem::chat
