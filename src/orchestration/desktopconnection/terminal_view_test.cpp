// The terminal view's bounds and cursors, driven directly as the session and the page drive it.
#include "orchestration/desktopconnection/terminal_view.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>

#include "core/pipe.h"
#include "core/testing.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

// Byte i of the shell's output stream.
uint8_t at(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }
Bytes stream(uint64_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = at(from + i);
  return b;
}

TEST(TerminalView, ProviderCopyDropsTheOldestAndSaysHowMany) {
  TerminalView v{Context()};
  // Written in uneven pieces, one of them larger than the whole buffer.
  v.observe(stream(0, 1000));
  v.observe(stream(1000, 140'000));
  v.observe(stream(141'000, 59'000));
  auto first = v.read_output(0, /*provider=*/true);
  ASSERT_TRUE(first) << code_of(first);
  EXPECT_EQ(first->skipped, 68'928u);
  EXPECT_EQ(first->data, stream(68'928, kTerminalReadBytes));
  EXPECT_EQ(first->next, 68'928u + kTerminalReadBytes);
  EXPECT_NE(to_json(*first).find(R"("skipped":68928})"), std::string::npos);

  // The same cursor again gives the same bytes; the next one goes on without a gap.
  auto again = v.read_output(0, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, first->data);
  auto second = v.read_output(first->next, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->skipped, 0u);
  EXPECT_EQ(second->data, stream(first->next, kTerminalReadBytes));
  EXPECT_EQ(to_json(*second).find("skipped"), std::string::npos);
  EXPECT_EQ(code_of(v.read_output(second->next + 1, true)), kErrTerminalCursorInvalid);

  // Output written past a slow page moves the page's cursor along.
  v.observe(stream(200'000, kTerminalOutputBytes));
  auto late = v.read_output(second->next, true);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->skipped, 200'000u - second->next);
  EXPECT_EQ(late->data, stream(200'000, kTerminalReadBytes));
}

TEST(TerminalView, JoinerOutputWaitsForThePageAndIsNeverDropped) {
  TerminalView v{Context()};
  const Bytes all = stream(0, kTerminalOutputBytes + 5000);
  auto writer = std::async(std::launch::async, [&] { return v.write(all); });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  // A joiner's cursor behind the kept output is refused, not skipped.
  auto page = v.read_output(0, /*provider=*/false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, kTerminalReadBytes);
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);  // nothing acknowledged yet
  Bytes got = page->data;
  uint64_t cursor = page->next;
  Event pause;
  for (int i = 0; i < 2000 && got.size() < all.size(); ++i) {
    auto more = v.read_output(cursor, false);
    ASSERT_TRUE(more) << code_of(more);
    got.insert(got.end(), more->data.begin(), more->data.end());
    cursor = more->next;
    if (more->data.empty()) (void)pause.wait_for(1ms);  // the writer goes on meanwhile
  }
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  auto written = writer.get();
  ASSERT_TRUE(written) << code_of(written);
  EXPECT_EQ(*written, all.size());
  EXPECT_EQ(got, all);
  EXPECT_EQ(code_of(v.read_output(0, false)), kErrTerminalCursorInvalid);

  // A writer waiting at close gets a closed-pipe error.
  auto blocked =
      std::async(std::launch::async, [&] { return v.write(stream(0, 2 * kTerminalOutputBytes)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(v.close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code_of(blocked.get()), kErrPipeClosed);
}

TEST(TerminalView, InputNeverWaitsAndOnlyTheLatestSizeIsKept) {
  auto [ctx, cancel] = Context::with_cancel(Context());
  TerminalView v{ctx};
  for (size_t i = 0; i < kTerminalInputChunks; ++i) ASSERT_TRUE(v.offer_input(Bytes{uint8_t(i)}));
  EXPECT_EQ(code_of(v.offer_input(Bytes{99})), kErrTerminalBackpressure);
  // The session reads the queued chunks in order, nothing lost; then a chunk in pieces.
  std::array<uint8_t, 1> one{};
  for (size_t i = 0; i < kTerminalInputChunks; ++i) {
    auto n = v.read(one);
    ASSERT_TRUE(n) << code_of(n);
    EXPECT_EQ(one[0], i);
  }
  ASSERT_TRUE(v.offer_input(Bytes{1, 2, 3}));
  ASSERT_EQ(*v.read(one), 1u);
  std::array<uint8_t, 8> rest{};
  ASSERT_EQ(*v.read(rest), 2u);
  EXPECT_EQ(rest[0], 2);

  v.replace_size({80, 24});
  v.replace_size({120, 40});
  EXPECT_EQ(v.resize_events().size(), 1u);
  EXPECT_EQ(*v.resize_events().try_pop(), (sshterminal::Size{120, 40}));
  EXPECT_EQ(v.size(), (sshterminal::Size{100, 28}));

  // The context's end reaches the reader and the page; a close is the end of input.
  cancel();
  EXPECT_EQ(code_of(v.offer_input(Bytes{1})), kContextCanceled);
  EXPECT_EQ(code_of(v.read(one)), kContextCanceled);
  ASSERT_TRUE(v.close());
  ASSERT_TRUE(v.close());
  EXPECT_EQ(code_of(v.read(one)), sshterminal::kErrEndOfInput);
  EXPECT_EQ(code_of(v.offer_input(Bytes{1})), kErrPipeClosed);
}

}  // namespace
}  // namespace cadrem::desktopconnection
