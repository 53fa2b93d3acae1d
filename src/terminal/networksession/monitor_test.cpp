#include "terminal/networksession/monitor.h"

#include <gtest/gtest.h>

#include "core/rfc3339.h"

namespace cadrem::networksession {
namespace {

using namespace std::chrono_literals;

struct Clocks {
  FakeClock wall;
  ManualClock steady;
  Monitor m{wall, steady};
};

std::vector<std::string> texts(const Telemetry& t) {
  std::vector<std::string> out;
  for (const auto& s : t.content_samples) out.emplace_back(s.text.chars());
  return out;
}

// Writes each chunk through one metered writer and collects what reached the sink.
std::string write_all(Monitor& m, const std::string& target, std::vector<std::string> chunks) {
  std::string sink;
  MeteredWriter w(
      [&](ByteView b) {
        sink.append(as_chars(b));
        return ok();
      },
      &m, target, true);
  for (const auto& c : chunks) EXPECT_TRUE(w.write(as_bytes(c)));
  return sink;
}

TEST(NetworkMonitor, RatesAreSampledAtMostOnceASecond) {
  Clocks c;
  c.m.start();
  c.m.bytes("a", true, 4096);
  c.m.bytes("a", false, 0);  // ignored
  c.steady.advance(500ms);
  auto early = c.m.snapshot();
  EXPECT_FALSE(early.rates_ready);
  EXPECT_EQ(early.ports["a"].send_rate, 0);
  c.steady.advance(1500ms);
  auto t = c.m.snapshot();
  EXPECT_TRUE(t.rates_ready);
  EXPECT_EQ(t.ports["a"].send_rate, 2048);
  EXPECT_EQ(t.ports["a"].sent, 4096u);
  c.steady.advance(500ms);
  EXPECT_EQ(c.m.snapshot().ports["a"].send_rate, 2048);  // too soon: unchanged
  c.steady.advance(500ms);
  EXPECT_EQ(c.m.snapshot().ports["a"].send_rate, 0);  // nothing new in the last second

  c.m.end();
  c.m.bytes("a", true, 10);  // counts go on after the end, rates stay 0
  c.steady.advance(5s);
  auto ended = c.m.snapshot();
  EXPECT_EQ(ended.ports["a"].sent, 4106u);
  EXPECT_EQ(ended.ports["a"].send_rate, 0);
  EXPECT_TRUE(ended.ended_at);
}

TEST(NetworkMonitor, EventsKeepTheLast2000) {
  Clocks c;
  for (int i = 0; i < 2001; ++i) c.m.event("t", "ready");
  c.m.connection("u", 1);
  c.m.event("", "config-edit");
  auto t = c.m.snapshot();
  ASSERT_EQ(t.events.size(), 2000u);
  EXPECT_EQ(t.dropped, 3u);
  EXPECT_EQ(t.events.front().sequence, 4u);
  EXPECT_EQ(t.events.back().kind, "config-edit");
  EXPECT_EQ(t.events[1998].kind, "stream-opened");
  EXPECT_EQ(t.ports["u"].connections, 1);
  EXPECT_TRUE(t.ports.contains(""));  // a configuration event has the empty target
}

TEST(NetworkMonitor, PreviewKeepsOnlyReadableTextOfUnprotectedStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> samples;
    std::string unavailable;
    uint64_t filtered;
  } cases[] = {
      {"split ssh preface", {"SS", "H-2.0-OpenSSH_9\r\n", "later text"}, {}, "ssh", 0},
      {"tls record", {"\x16\x03\x01\x02\x00", "text"}, {}, "tls", 0},
      {"split tls header", {"\x16", "\x03\x03rest"}, {}, "tls", 0},
      {"split e-acute", {"h\xC3", "\xA9llo"}, {"h", "\xC3\xA9llo"}, "", 0},
      {"nul", {"ok", std::string("a\0b", 3), "more"}, {}, "nontext", 1},
      {"no-break space",
       {"a\xC2\xA0"
        "b"},
       {},
       "nontext",
       1},
      {"marks and symbols",
       {"x\xCC\x81 \xE2\x82\xAC 1.\t\r\n"},
       {"x\xCC\x81 \xE2\x82\xAC 1.\t\r\n"},
       "",
       0},
  };
  for (const auto& c : cases) {
    Clocks k;
    k.m.set_content_preview("t", true);
    std::string joined;
    for (const auto& s : c.chunks) joined += s;
    EXPECT_EQ(write_all(k.m, "t", c.chunks), joined) << c.name;
    auto t = k.m.snapshot();
    EXPECT_EQ(texts(t), c.samples) << c.name;
    EXPECT_EQ(t.content_unavailable.contains("t") ? t.content_unavailable["t"] : "", c.unavailable)
        << c.name;
    EXPECT_EQ(t.content_filtered.contains("t") ? t.content_filtered["t"] : 0, c.filtered) << c.name;
    EXPECT_EQ(t.ports["t"].sent, joined.size()) << c.name;
  }
}

TEST(NetworkMonitor, PreviewBoundsAndSwitchingOff) {
  Clocks c;
  c.m.set_content_preview("t", true);
  c.m.set_content_preview("u", true);
  // 511 letters and a two-byte character across byte 512: the sample stops before it.
  const std::string long_text = std::string(511, 'a') + "\xC3\xA9" + std::string(87, 'b');
  c.m.observe("t", true, as_bytes(long_text));
  c.m.observe("t", true, as_bytes(std::string(600, 'c')));
  auto t = c.m.snapshot();
  ASSERT_EQ(t.content_samples.size(), 2u);
  EXPECT_EQ(t.content_samples[0].text.size(), 511u);
  EXPECT_EQ(t.content_samples[1].text.size(), 512u);
  for (int i = 0; i < 130; ++i) c.m.observe("u", false, as_bytes("x"));
  t = c.m.snapshot();
  EXPECT_EQ(t.content_samples.size(), 128u);
  EXPECT_EQ(t.content_dropped, 4u);

  c.m.observe("u", false, as_bytes(std::string("\x01", 1)));
  c.m.set_content_preview("u", false);
  c.m.set_content_preview("t", false);
  t = c.m.snapshot();
  EXPECT_TRUE(t.content_samples.empty());
  EXPECT_FALSE(t.content_filtered.contains("u"));
  EXPECT_EQ(t.content_unavailable["u"], "nontext");
  c.m.set_content_preview("u", true);
  c.m.observe("u", false, as_bytes("readable"));
  EXPECT_TRUE(c.m.snapshot().content_samples.empty());  // unavailable for the whole session

  c.m.set_content_preview("t", true);
  c.m.observe("t", false, as_bytes("y"));
  c.m.end();
  c.m.set_content_preview("v", true);
  c.m.observe("t", false, as_bytes("z"));
  t = c.m.snapshot();
  EXPECT_TRUE(t.content_samples.empty());
  EXPECT_TRUE(t.content_enabled.empty());
  EXPECT_TRUE(t.content_unavailable.empty());
  EXPECT_EQ(t.content_dropped, 4u);
}

TEST(NetworkMonitor, WrittenAsJson) {
  Clocks c;
  c.wall.set_unix(1'700'000'000);
  c.m.start();
  c.m.event("127.0.0.1:22", "ready");
  json::Writer w;
  write_json(w, c.m.snapshot());
  const std::string at = format_rfc3339(c.wall.now(), Rfc3339Zone::kLocal);
  EXPECT_EQ(w.str(), R"({"ratesReady":false,"endedAt":"0001-01-01T00:00:00Z","startedAt":")" + at +
                         R"(","ports":{"127.0.0.1:22":{"sendRate":0,"receiveRate":0,"sent":0,)"
                         R"("received":0,"connections":0}},"events":[{"sequence":1,"time":")" +
                         at + R"(","target":"127.0.0.1:22","kind":"ready"}],"dropped":0})");
  c.m.set_content_preview("x", true);
  c.m.observe("x", true, as_bytes("hi"));
  json::Writer w2;
  write_json(w2, c.m.snapshot());
  EXPECT_NE(w2.str().find(R"("contentEnabled":{"x":true},"contentSamples":[{"sequence":2,)"),
            std::string::npos)
      << w2.str();
}

}  // namespace
}  // namespace cadrem::networksession
