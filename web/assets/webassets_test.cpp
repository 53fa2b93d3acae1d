/*
 * Checks the embedded page through the public lookups: content types, rejected paths and the
 * completeness of the desktop texts.
 */
#include "webassets/webassets.h"

#include <gtest/gtest.h>

#include <string>

#include "webassets/desktopcopy.h"

namespace cadrem::webassets {
namespace {

std::string text(const Asset& a) {
  return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()};
}

TEST(WebAssets, IndexAndItsScriptAreServedWithTheirTypes) {
  const auto index = find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(text(*index).find("<title>Cadrem</title>"), std::string::npos);
  const auto script = find("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_GT(script->bytes.size(), 1000u);
}

TEST(WebAssets, UnknownPathsAreNotFound) {
  // Only "/" is an alias, so an empty path, a missing leading slash or an extra trailing one must
  // not match.
  for (const char* path : {"", "/nope", "/video", "index.html", "/app.js/", "/../index.html"}) {
    EXPECT_FALSE(find(path)) << path;
  }
}

TEST(WebAssets, DesktopCopyIsTheWholeFile) {
  const std::string_view copy = desktop_copy_json();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.front(), '{');
  // Skips trailing newlines: in "{}\n" the last other character is at 1, giving "}". A copy cut
  // short would likely end differently.
  EXPECT_EQ(copy.substr(copy.find_last_not_of("\n"), 1), "}");
  EXPECT_NE(copy.find("\"926\""), std::string_view::npos);
}

}  // namespace
}  // namespace cadrem::webassets
