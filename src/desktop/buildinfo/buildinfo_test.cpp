/*
 * Checks the form of the build record: a version without a leading v, a full 40-digit lowercase
 * hex commit and an RFC 3339 date in UTC.
 */
#include "desktop/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "core/rfc3339.h"

namespace cadrem::buildinfo {
namespace {

TEST(BuildInfo, RecordHasVersionCommitAndUtcDate) {
  const BuildInfo& b = build_info();
  EXPECT_FALSE(b.version.empty());
  EXPECT_FALSE(b.version.starts_with("v"));
  ASSERT_EQ(b.commit.size(), 40u);
  for (char c : b.commit) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_TRUE(b.build_date.ends_with("Z"));
  EXPECT_TRUE(parse_rfc3339(b.build_date)) << b.build_date;
}

}  // namespace
}  // namespace cadrem::buildinfo
