/*
 * Checks the text, the code lookup and the joining of errors, then the two-step propagation
 * through CADREM_ASSIGN. The macro is tried in small functions that return Result<int>, since it
 * needs a function it can return an error from.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace cadrem {
namespace {

TEST(Error, TextAndChain) {
  Error plain("SIGNAL_INVALID");
  EXPECT_EQ(plain.text(), "SIGNAL_INVALID");
  Error detailed("JSON_UNKNOWN_MEMBER", "extra");
  EXPECT_EQ(detailed.text(), "JSON_UNKNOWN_MEMBER: extra");
  // A detail that is given but empty keeps its separator; none at all leaves the code alone.
  Error empty_detail("WEBRTC_NOT_DIRECT", "");
  EXPECT_EQ(empty_detail.text(), "WEBRTC_NOT_DIRECT: ");
  EXPECT_TRUE(empty_detail.has_detail());
  EXPECT_FALSE(plain.has_detail());
  EXPECT_EQ(empty_detail.cause(), nullptr);

  Error wrapped = Error::wrap("SIGNAL_ENTROPY_FAILED", Error("RANDOM_SOURCE_FAILED", "short"));
  EXPECT_EQ(wrapped.text(), "SIGNAL_ENTROPY_FAILED: RANDOM_SOURCE_FAILED: short");
  EXPECT_EQ(wrapped.code(), "SIGNAL_ENTROPY_FAILED");
  EXPECT_TRUE(wrapped.is("SIGNAL_ENTROPY_FAILED"));
  EXPECT_TRUE(wrapped.is("RANDOM_SOURCE_FAILED"));
  // "short" is the detail of the cause; is() compares codes only.
  EXPECT_FALSE(wrapped.is("short"));
}

TEST(Error, JoinedKeepsEveryCode) {
  Error j = Error::join({Error("A_FAILED"), Error::wrap("B_FAILED", Error("CAUSE"))});
  EXPECT_TRUE(j.joined());
  EXPECT_EQ(j.text(), "A_FAILED\nB_FAILED: CAUSE");
  EXPECT_TRUE(j.is("A_FAILED"));
  EXPECT_TRUE(j.is("B_FAILED"));
  // The lookup goes through a member into that member's own cause.
  EXPECT_TRUE(j.is("CAUSE"));
  EXPECT_FALSE(j.is("C"));
  // A single member is returned as it is.
  EXPECT_FALSE(Error::join({Error("ONLY")}).joined());
}

Result<int> half(int v) {
  if (v % 2) return fail("ODD");
  return v / 2;
}
Result<int> quarter(int v) {
  // Two uses in one scope need distinct temporaries, which the macro names by line, so they must
  // stay on separate lines.
  CADREM_ASSIGN(int h, half(v));
  CADREM_ASSIGN(int q, half(h));
  return q;
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3, and half(3) fails in the second step.
  EXPECT_EQ(quarter(6).error().code(), "ODD");
}

}  // namespace
}  // namespace cadrem
