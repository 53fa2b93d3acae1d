#include "chat/chat/quota.h"

#include <gtest/gtest.h>

namespace cadrem::chat {
namespace {

TEST(ChatReceiveQuota, MessagesAndBytesPerAuthorConversationAndPeriod) {
  ManualClock clock;
  ReceiveQuota q(clock, QuotaLimits{3, 100, std::chrono::minutes(1)});
  EXPECT_TRUE(q.charge("c", "a", 10));
  EXPECT_TRUE(q.charge("c", "a", 10));
  EXPECT_TRUE(q.charge("c", "a", 10));
  EXPECT_TRUE(q.charge("c", "a", 0).error().is("CHAT_QUOTA_EXCEEDED"));
  EXPECT_TRUE(q.exhausted("c", "a"));
  EXPECT_FALSE(q.exhausted("c", "b"));
  // Another author, or the same author in another conversation, has a quota of its own.
  EXPECT_TRUE(q.charge("c", "b", 100));
  EXPECT_TRUE(q.charge("c", "b", 1).error().is("CHAT_QUOTA_EXCEEDED"));
  EXPECT_TRUE(q.charge("d", "a", 10));
  // A refused message counts nothing: what remains of the period is still there.
  EXPECT_TRUE(q.charge("d", "a", 95).error().is("CHAT_QUOTA_EXCEEDED"));
  EXPECT_TRUE(q.charge("d", "a", 90));

  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(q.charge("c", "a", 1));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(q.exhausted("c", "a"));
  EXPECT_TRUE(q.charge("c", "a", 100));
  EXPECT_TRUE(q.charge("c", "b", 100));
}

}  // namespace
}  // namespace cadrem::chat
