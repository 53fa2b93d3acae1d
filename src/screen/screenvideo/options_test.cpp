/*
 * Pins down the exact JSON, error codes and sizes of the options code. Most tests are tables whose
 * rows hold an input and the wanted result, with code() turning a success into an empty string so
 * that passing and failing rows share one comparison. Several rows break more than one rule at
 * once, which fixes the order of the checks as well as the checks themselves.
 */
#include "screen/screenvideo/options.h"

#include <gtest/gtest.h>

#include <string>

#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {
namespace {

std::string code(const Status& s) { return s ? "" : s.error().text(); }

// Same mapping for results that carry a value, so parse_request can be compared with an error text
// directly.
template <typename T>
std::string code(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(Options, DefaultsAndJson) {
  Options d = default_options();
  EXPECT_EQ(d.compression, "light");
  EXPECT_EQ(d.fps, 30);
  EXPECT_FALSE(d.hdr || d.automatic || d.max_height || d.bitrate_mbps);
  EXPECT_TRUE(d.validate());

  json::Writer w;
  write_options(w, d);
  // The whole string is compared, so the member order and the absence of unset members are part of
  // what is checked.
  EXPECT_EQ(w.str(), R"({"compression":"light","fps":30})");

  // Positional values follow the field order of Options: hdr, automatic, compression, fps,
  // max_height, bitrate_mbps. Reordering the fields would change the meaning of these rows and of
  // the tables below.
  Options all{true, true, "extreme", 60, 1080, 25};
  json::Writer w2;
  write_options(w2, all);
  EXPECT_EQ(w2.str(),
            R"({"hdr":true,"automatic":true,"compression":"extreme","fps":60,"maxHeight":1080,)"
            R"("bitrateMbps":25})");
  // Starts without the defaults, so equality with `all` shows that each of the six members was
  // read from the text.
  Options back;
  std::string text = w2.str();
  json::Reader r(text);
  ASSERT_TRUE(read_options(r, back, false));
  EXPECT_EQ(back, all);

  EXPECT_TRUE(is_terminal_compression("terminal"));
  EXPECT_TRUE(is_terminal_compression("terminal-lossless"));
  EXPECT_FALSE(is_terminal_compression("direct"));
}

// Each row breaks the rules from a row of the order onwards; the first broken rule is reported.
TEST(Options, ValidateInOrder) {
  struct Case {
    Options o;
    const char* want;
  };
  // A row that breaks several rules names the earliest one. Bit rate 101 with "bogus" and 7 frames
  // reports the bit rate, while 100 is still allowed and lets the compression error through.
  // "Light" shows that case matters, and the rows with an empty code must pass.
  const Case cases[] = {
      {{true, false, "direct", 7, 900, 101}, "HDR_DIRECT_UNSUPPORTED"},
      {{true, false, "terminal", 7, 0, 0}, "HDR_DIRECT_UNSUPPORTED"},
      {{true, false, "terminal-lossless", 30, 0, 0}, "HDR_DIRECT_UNSUPPORTED"},
      {{false, false, "bogus", 7, 900, 101}, "SCREEN_RESOLUTION_INVALID"},
      {{true, false, "bogus", 7, 900, 0}, "SCREEN_RESOLUTION_INVALID"},
      {{false, false, "bogus", 7, 1080, 101}, "SCREEN_BITRATE_INVALID"},
      {{false, false, "bogus", 7, 1080, -1}, "SCREEN_BITRATE_INVALID"},
      {{false, false, "bogus", 7, 1080, 100}, "SCREEN_COMPRESSION_INVALID"},
      {{false, false, "Light", 30, 0, 0}, "SCREEN_COMPRESSION_INVALID"},
      {{false, false, "light", 25, 0, 0}, "SCREEN_FPS_INVALID"},
      {{false, false, "light", 0, 0, 0}, "SCREEN_FPS_INVALID"},
      {{true, true, "light", 120, 2160, 100}, ""},
      {{true, false, "extreme", 20, 180, 0}, ""},
      {{false, false, "terminal-lossless", 50, 480, 1}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.o.validate()), c.want) << c.o.compression;
  // Covers each allowed height and, below, each allowed frame rate alone, so a value dropped from
  // either list fails with that value in the message.
  for (int64_t h : {0, 180, 480, 720, 1080, 1440, 2160}) {
    EXPECT_TRUE((Options{false, false, "direct", 30, h, 0}).validate()) << h;
  }
  for (int64_t fps : {20, 30, 50, 60, 120}) {
    EXPECT_TRUE((Options{false, false, "direct", fps, 0, 0}).validate()) << fps;
  }
}

TEST(Request, BareSourceAndValidRequest) {
  auto bare = parse_request("primary");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->source, "primary");
  EXPECT_EQ(bare->minutes, 0);
  // Uses the defaulted operator== of Options, which compares every field, not just the ones a bare
  // source is likely to touch.
  EXPECT_EQ(bare->options, default_options());

  auto r = parse_request(
      R"(screen.v2:{"source":"primary","minutes":60,"options":{"compression":"direct","fps":60}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->source, "primary");
  EXPECT_EQ(r->minutes, 60);
  EXPECT_EQ(r->options.compression, "direct");
  EXPECT_EQ(r->options.fps, 60);

  // Members left out keep their defaults, also inside "options".
  auto partial =
      parse_request(R"(screen.v2: {"source":"desktop","options":{"compression":"extreme"}} )");
  // Also shows that blanks between the prefix and the object, and after the object, are accepted.
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->options.fps, 30);
  EXPECT_EQ(partial->minutes, 0);
  // Without "source" the whole text stays the source, which no source check accepts.
  auto no_source = parse_request(R"(screen.v2:{"minutes":-1})");
  ASSERT_TRUE(no_source);
  EXPECT_EQ(no_source->source, R"(screen.v2:{"minutes":-1})");
  EXPECT_EQ(no_source->minutes, -1);
}

TEST(Request, Refusals) {
  // Stops after the "minutes" key, so each row that uses it supplies the value, any further
  // members and the closing brace.
  const std::string base = R"(screen.v2:{"source":"primary","minutes":)";
  struct Case {
    std::string text;
    std::string_view want;
  };
  // HDR is refused with light and with direct compression alike, since that check precedes the
  // general rules. An unknown member is refused at the top level and inside "options". A second
  // object or a stray letter after a complete one is a protocol error, while an empty body is a
  // JSON syntax error.
  const Case cases[] = {
      {base + R"(30,"options":{"compression":"direct","fps":60}})", "SCREEN_DURATION_INVALID"},
      {base + R"(60,"options":{"hdr":true,"compression":"light","fps":60}})",
       "HDR_REQUIRES_ACTIVE_SESSION"},
      {base + R"(60,"options":{"hdr":true,"compression":"direct","fps":60}})",
       "HDR_REQUIRES_ACTIVE_SESSION"},
      {base + R"(60,"options":{"compression":"direct","fps":61}})", "SCREEN_FPS_INVALID"},
      {base + R"(60,"extra":1})", "JSON_UNKNOWN_MEMBER: extra"},
      {base + R"(60,"options":{"compression":"direct","speed":1}})", "JSON_UNKNOWN_MEMBER: speed"},
      {base + R"(60,"minutes":60})", "JSON_DUPLICATE_MEMBER: minutes"},
      {base + R"(60.5})", "JSON_TYPE_INVALID: minutes"},
      {base + R"(60}{"source":"desktop"})", kErrProtocol},
      {base + R"(60} x)", kErrProtocol},
      {"screen.v2:", "JSON_SYNTAX_INVALID"},
      {"screen.v2:[]", "JSON_TYPE_INVALID"},
  };
  // Only the start of the error text is compared, because a row may name just the leading code of
  // a longer message.
  for (const Case& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.text << " -> " << r.error().text();
  }

  // 1,024 bytes pass the size rule, 1,025 do not, whatever the JSON.
  std::string json = R"({"source":"primary"})";
  // The 10 is the length of the prefix; blanks fill the rest, so the text stays valid JSON at the
  // limit.
  std::string at_limit = "screen.v2:" + json + std::string(1024 - 10 - json.size(), ' ');
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_TRUE(parse_request(at_limit));
  EXPECT_EQ(code(parse_request(at_limit + " ")), kErrProtocol);
  // 10 + 1015 = 1025 bytes that are not JSON: the protocol error shows the size is checked before
  // parsing starts.
  EXPECT_EQ(code(parse_request("screen.v2:" + std::string(1015, 'x'))), kErrProtocol);
}

TEST(Fit, Examples) {
  struct Case {
    int w, h;
    double scale;
    int want_w, want_h;
  };
  // 7681 is one over the side limit, so a single step to 0.9 gives 6912.9x90 and 6912x90. 3x3
  // loses its odd row and column, and a side of 1 yields 0x0.
  for (const Case& c : {Case{3840, 2160, 1, 3840, 2160}, Case{5120, 2880, 1, 3732, 2098},
                        Case{2560, 1440, 0.8, 2048, 1152}, Case{7681, 100, 1, 6912, 90},
                        Case{3, 3, 1, 2, 2}, Case{1, 500, 1, 0, 0}, Case{500, 1, 1, 0, 0}}) {
    EXPECT_EQ(fit(c.w, c.h, c.scale), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " at " << c.scale;
  }
}

TEST(Fit, TerminalEquivalentExamples) {
  struct Case {
    int w, h, ref;
    int want_w, want_h;
  };
  // 1000x2000 against 720 has a target of 921,600 pixels, a factor of about 0.6788 and sides 678
  // and 1357, the latter made even as 1356. 1279x719 has 919,601 pixels, already under that
  // target, and keeps its odd sides.
  for (const Case& c :
       {Case{2560, 1440, 1080, 1920, 1080}, Case{1920, 1200, 1080, 1820, 1138},
        Case{1000, 2000, 720, 678, 1356}, Case{7680, 4320, 2160, 3840, 2160}, Case{3, 3, 180, 3, 3},
        Case{1920, 1080, 0, 0, 0}, Case{1, 9, 720, 0, 0}, Case{1279, 719, 720, 1279, 719}}) {
    EXPECT_EQ(fit_terminal_equivalent(c.w, c.h, c.ref), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " ref " << c.ref;
  }
}

}  // namespace
}  // namespace cadrem::screenvideo
