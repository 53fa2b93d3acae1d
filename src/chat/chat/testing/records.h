// Test helpers: identities, signed manifests and messages built the way their authors would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chat/chat/model.h"
#include "core/clock.h"
#include "core/rfc3339.h"

namespace cadrem::chat::testing {

inline Identity identity(std::string name = "device") {
  auto id = new_identity(name);
  if (!id) std::abort();
  return std::move(*id);
}

template <typename T>
void sign_with(T& record, const Identity& signer) {
  auto sig = sign(record, signer.private_key);
  if (!sig) std::abort();
  record.signature = std::move(*sig);
}

// Epoch 1 of a new conversation owned by `owner`, with the owner first unless `members` lists it.
inline Manifest manifest(const Identity& owner, std::vector<Member> others,
                         std::string kind = "group", std::string name = "chat") {
  Manifest m;
  m.id = random_id();
  m.kind = std::move(kind);
  m.name = std::move(name);
  m.owner = owner.member().id;
  m.epoch = 1;
  m.members.push_back(owner.member());
  for (Member& o : others) m.members.push_back(std::move(o));
  sign_with(m, owner);
  return m;
}

// The epoch after `prev` with another member list.
inline Manifest next_epoch(const Manifest& prev, const Identity& owner,
                           std::vector<Member> members) {
  Manifest m = prev;
  m.epoch = prev.epoch + 1;
  m.previous = prev.hash();
  m.members = std::move(members);
  sign_with(m, owner);
  return m;
}

// A message by `author` under `m`, numbered `seq`.
inline Message message(const Identity& author, const Manifest& m, std::string body,
                       int64_t seq = 1) {
  Message msg;
  msg.id = random_id();
  msg.conversation = m.id;
  msg.author = author.member().id;
  msg.sequence = seq;
  msg.epoch = m.epoch;
  msg.created = format_rfc3339(system_clock().now());
  msg.body = std::move(body);
  for (const Member& mm : m.members) {
    if (mm.id != msg.author) msg.targets.push_back(mm.id);
  }
  std::sort(msg.targets.begin(), msg.targets.end());
  sign_with(msg, author);
  return msg;
}

}  // namespace cadrem::chat::testing
