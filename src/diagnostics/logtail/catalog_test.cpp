/*
 * Checks that the catalog keeps cleaned paths, and that each malformed set of entries is refused
 * with the one catalog code.
 */
#include "diagnostics/logtail/catalog.h"

#include <gtest/gtest.h>

#include "core/testing.h"

namespace cadrem::logtail {
namespace {

using test_support::code_of;

TEST(LogTailCatalog, KeepsTheCleanedAbsolutePath) {
  struct Case {
    std::string given, kept;
  };
  for (const Case& c : {Case{"/tmp/a/../b.log", "/tmp/b.log"}, Case{"//var/./log//x", "/var/log/x"},
                        Case{"/..", "/"}, Case{"/a/b/../../..", "/"}}) {
    auto catalog = new_catalog({{1, c.given}});
    ASSERT_TRUE(catalog) << c.given;
    EXPECT_EQ(catalog->path(1), c.kept) << c.given;
    EXPECT_EQ(catalog->path(2), std::nullopt);
  }
}

TEST(LogTailCatalog, Refusals) {
  // The explicit length 11 keeps the embedded NUL, where a plain literal would end at it. The last
  // set shows that a good entry does not save a bad one.
  const std::map<uint32_t, std::string> cases[] = {
      {},
      {{2, "/tmp/x.log"}},
      {{1, "tmp/x.log"}},
      {{1, ""}},
      {{1, std::string("/tmp/x\0.log", 11)}},
      {{1, "/tmp/x.log"}, {2, "/tmp/y.log"}},
  };
  for (const auto& entries : cases) {
    EXPECT_EQ(code_of(new_catalog(entries)), kErrCatalogInvalid);
  }
}

}  // namespace
}  // namespace cadrem::logtail
