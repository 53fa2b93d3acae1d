#include "session/share/lines.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "session/share/testing/string_io.h"

namespace cadrem::share {
namespace {

using testing::StringInput;

// Every item the reader queues for `text`: lines, then "<CODE>" for a queued error or "." for
// the plain end.
std::vector<std::string> read_all(std::string text) {
  StringInput in(std::move(text));
  LineReader reader(Context(), in);
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next(Context());
    if (!line) {
      out.push_back(line.error().is("SHARE_INPUT_CLOSED") ? "." : "<" + line.error().code() + ">");
      return out;
    }
    out.push_back(*line);
  }
}

TEST(LineReader, SplitsTrimsAndEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_all("a\nb\r\n\n  c  \r\nlast"), (V{"a", "b", "", "c", "last", "."}));
  EXPECT_EQ(read_all("x\r"), (V{"x", "."}));
  EXPECT_EQ(read_all(""), (V{"."}));
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 are trimmed; U+200B (not white space) is kept.
  EXPECT_EQ(read_all("\xE3\x80\x80y\xC2\xA0\n\xE2\x80\x8Bz\n"), (V{"y", "\xE2\x80\x8Bz", "."}));
  // Invalid UTF-8 at an end stops the trim there.
  EXPECT_EQ(read_all(" \xFF \n"), (V{"\xFF", "."}));
}

TEST(LineReader, LongestLine) {
  auto fits = read_all(std::string(65535, 'a') + "\nnext\n");
  ASSERT_EQ(fits.size(), 3u);
  EXPECT_EQ(fits[0].size(), 65535u);
  EXPECT_EQ(fits[1], "next");
  auto too_long = read_all(std::string(65536, 'a') + "\nnext\n");
  EXPECT_EQ(too_long, (std::vector<std::string>{"<SHARE_INPUT_INVALID>"}));
}

TEST(LineReader, ContextEndsTheWait) {
  StringInput in("", /*stay_open=*/true);
  auto [ctx, cancel] = Context::with_cancel(Context());
  LineReader reader(ctx, in);
  cancel();
  EXPECT_EQ(reader.next(ctx).error().text(), "context canceled");
}

}  // namespace
}  // namespace cadrem::share
