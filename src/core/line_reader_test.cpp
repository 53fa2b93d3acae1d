#include "core/line_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/testing_input.h"
#include "core/white_space.h"

namespace cadrem {
namespace {

using testing::TextInput;

const LineReaderCodes kPassThrough = {
    .too_long = "LONG", .read_failed = {}, .end_of_input = "EOF", .closed = "CLOSED"};
const LineReaderCodes kReplacing = {
    .too_long = "BAD", .read_failed = "BAD", .end_of_input = {}, .closed = "CLOSED"};

// Every answer of next() until the first error, which ends the list as "<CODE>".
std::vector<std::string> read_all(TextInput& in, LineReaderOptions options) {
  LineReader reader(Context(), in, options);
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next(Context());
    if (!line) {
      out.push_back("<" + line.error().code() + ">");
      return out;
    }
    out.push_back(*line);
  }
}

TEST(LineReader, EndsAsTheCodesSay) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    TextInput::End end;
    LineReaderCodes codes;
    V want;
  };
  const Case cases[] = {
      {"a\nb\r\n\r\n x \nlast\r",
       TextInput::kEnds,
       kPassThrough,
       {"a", "b", "", " x ", "last", "<EOF>"}},
      // No end item: the closed queue answers.
      {"a\nlast", TextInput::kEnds, kReplacing, {"a", "last", "<CLOSED>"}},
      {"", TextInput::kEnds, kReplacing, {"<CLOSED>"}},
      {"a\npartial", TextInput::kFails, kPassThrough, {"a", "<TEST_READ_FAILED>"}},
      {"a\npartial", TextInput::kFails, kReplacing, {"a", "<BAD>"}},
      // 65,536 bytes with the line end, the carriage return counted.
      {std::string(65534, 'y') + "\r\nz\n",
       TextInput::kEnds,
       kPassThrough,
       {std::string(65534, 'y'), "z", "<EOF>"}},
      // 65,536 bytes before the line feed: the line does not fit, and nothing after it is read.
      {"a\n" + std::string(65536, 'y') + "\nz\n", TextInput::kEnds, kPassThrough, {"a", "<LONG>"}},
      {std::string(65536, 'y') + "\n", TextInput::kEnds, kReplacing, {"<BAD>"}},
  };
  for (const auto& c : cases) {
    TextInput in(c.text, c.end, 700);
    EXPECT_EQ(read_all(in, {.codes = c.codes}), c.want) << c.text.substr(0, 20);
  }
}

TEST(LineReader, TrimsUnicodeWhiteSpaceWhenAsked) {
  TextInput in("\xE3\x80\x80 y\xC2\xA0\t\n\xE2\x80\x8Bz\n \xFF \n");
  EXPECT_EQ(read_all(in, {.codes = kPassThrough, .trim = true}),
            (std::vector<std::string>{"y", "\xE2\x80\x8Bz", "\xFF", "<EOF>"}));
}

TEST(LineReader, ContextEndStopsWithoutAnItem) {
  TextInput in("first\n", TextInput::kStaysOpen);
  auto [ctx, cancel] = Context::with_cancel(Context());
  LineReader reader(ctx, in, {.codes = kPassThrough});
  EXPECT_EQ(*reader.next(Context()), "first");
  cancel();
  // The caller's own context is still live: the queue closes without a last item.
  EXPECT_EQ(reader.next(Context()).error().code(), "CLOSED");
  EXPECT_TRUE(reader.stopped_by_context());
  EXPECT_EQ(reader.next(ctx).error().text(), "context canceled");
}

TEST(WhiteSpace, TableAndTrim) {
  for (uint32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u,
                     0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << c;
  }
  for (uint32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x200Bu, 0x180Eu, 0xFEFFu, 0x2060u, 0x61u}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << c;
  }
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8 a b\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_white_space(" \xE2\x80 "), "\xE2\x80");  // a broken sequence stops both ends
  EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace cadrem
