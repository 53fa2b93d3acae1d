/*
 * Pins down the text forms of durations and RFC 3339 times as tables of exact inputs and outputs,
 * covering both directions, the limits of a 64-bit nanosecond count and the texts that must be
 * refused. Round-trip tests tie each formatter to its parser. Local-time cases change the TZ
 * variable of the whole process through a scoped helper that puts it back, so they rely on no
 * other thread using the zone meanwhile.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

#include "core/duration.h"
#include "core/rfc3339.h"
#include "core/testing.h"

namespace cadrem {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using ns = std::chrono::nanoseconds;

// Below one second a single unit carries the value, with a fraction if needed (1001us is 1.001ms).
// From one second on the form is hours, minutes and seconds, where leading zero units are dropped
// but trailing ones stay: 600s is 10m0s. ns::min() has a magnitude one larger than ns::max(), so a
// formatter that simply negates it would overflow.
TEST(Duration, PrintsTheShortestExactForm) {
  struct {
    ns d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {850ms, "850ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {9532ms, "9.532s"},
      {90s, "1m30s"},
      {600s, "10m0s"},
      {3600s, "1h0m0s"},
      {3601s + 1ns, "1h0m1.000000001s"},
      {-1500ms, "-1.5s"},
      {ns::max(), "2562047h47m16.854775807s"},
      {ns::min(), "-2562047h47m16.854775808s"},
  };
  for (auto c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

// Rounding to 1ms sends the tie 1500us to 2ms and -1500us to -2ms, while 1499us falls to 1ms.
// 6999999999ns carries all the way up to 7s.
TEST(Duration, RoundsHalvesAwayFromZero) {
  struct {
    ns d;
    const char* text;
  } cases[] = {{0ns, "0s"},     {850ms, "850ms"},  {9532ms, "9.532s"},   {7s, "7s"},
               {90s, "1m30s"},  {3600s, "1h0m0s"}, {6999999999ns, "7s"}, {1500us, "2ms"},
               {1499us, "1ms"}, {-1500us, "-2ms"}, {-1499us, "-1ms"}};
  for (auto c : cases) EXPECT_EQ(format_duration(round_duration(c.d, 1ms)), c.text) << c.d.count();
  // ns::max() is 9223372036.854775807s. Rounding it up to a whole second would leave the 64-bit
  // range, so the result stays at the limit, and likewise at the negative end.
  EXPECT_EQ(round_duration(ns::max(), 1s), ns::max());
  EXPECT_EQ(round_duration(ns::min(), 1s), ns::min());
}

// A number needs a unit unless it is zero, units may follow one another, and digits may be missing
// on one side of the point but not on both. Both UTF-8 spellings of the micro prefix are accepted,
// the micro sign and the Greek letter mu. Fraction digits finer than a nanosecond are dropped.
TEST(Duration, ParsesTheGrammarAndRefusesTheRest) {
  struct {
    const char* text;
    ns want;
  } good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1m30s", 90s},
      {"10m", 600s},
      {"1h0m0s", 3600s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"90.5s", 90500ms},
      {"-1.5h", -5400s},
      {"+2m", 120s},
      {"1ns", 1ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"250ms", 250ms},
      {"1h1m1s1ms1us1ns", 3661s + 1001001ns},
      {"1.000000001s", 1000000001ns},
      {"0.1234567891239s", 123456789ns},
      {"9223372036854775807ns", ns::max()},
      {"-9223372036854775808ns", ns::min()},
      {"2562047h47m16.854775807s", ns::max()},
  };
  for (auto c : good) {
    auto r = parse_duration(c.text);
    // Has to be an ASSERT, since the next line dereferences the result. The error text is only
    // evaluated when the check fails.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // The overflow cases fail in different places: 2562048h is too large once scaled to nanoseconds,
  // 9223372036854775807ns1ns has terms that fit but a sum that does not, and the last has too many
  // digits for 64 bits.
  const char* bad[] = {"",
                       "-",
                       "+",
                       "1",
                       "1.5",
                       "s",
                       ".s",
                       "1x",
                       "1 s",
                       "1S",
                       "1m30",
                       "--1s",
                       "1s-",
                       "1.2.3s",
                       "9223372036854775808ns",
                       "2562048h",
                       "-9223372036854775809ns",
                       "9223372036854775807ns1ns",
                       "99999999999999999999s"};
  for (const char* t : bad) {
    EXPECT_EQ(code_of(parse_duration(t)), kErrDurationInvalid) << t;
  }
  // kRefused turns away a plus sign as well as a minus; only the bare number passes.
  EXPECT_EQ(code_of(parse_duration("-90s", DurationSign::kRefused)), kErrDurationInvalid);
  EXPECT_EQ(code_of(parse_duration("+90s", DurationSign::kRefused)), kErrDurationInvalid);
  EXPECT_EQ(parse_duration("90s", DurationSign::kRefused).value(), 90s);
}

TEST(Duration, PrintedFormsParseBack) {
  for (ns d : std::initializer_list<ns>{1ns, 1500ns, 850ms, 9532ms, 90s, 3601s + 1ns, -1500ms,
                                        ns::max(), ns::min()}) {
    EXPECT_EQ(parse_duration(format_duration(d)).value(), d) << format_duration(d);
  }
}

// Sets the process's time zone for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor does the same after restoring it.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is restored by unsetting it, not by setting an empty
  // text.
  std::optional<std::string> old_;
};

// The nanoseconds are added to the seconds, also before 1970: at(-1, 500000000) is half a second
// before the epoch.
WallTime at(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(unix_seconds) + ns(nanos)));
}

TEST(Rfc3339, FormatsUtcAndTheLocalOffset) {
  const WallTime t = at(1'700'000'000);
  EXPECT_EQ(format_rfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339(t + 500ms), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(format_rfc3339(at(1'700'000'000, 123456789)), "2023-11-14T22:13:20.123456789Z");
  // 120ns is .000000120, printed without its trailing zero.
  EXPECT_EQ(format_rfc3339(at(1'700'000'000, 120)), "2023-11-14T22:13:20.00000012Z");
  // kSeconds cuts the fraction off; .999999999 does not round up to the next second.
  EXPECT_EQ(
      format_rfc3339(at(1'700'000'000, 999999999), Rfc3339Zone::kUtc, Rfc3339Fraction::kSeconds),
      "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339(at(-1, 500000000)), "1969-12-31T23:59:59.5Z");
  {
    LocalZone zone("XST-05:30");  // POSIX signs are inverted: five and a half hours east
    // 22:13:20 plus 5:30 passes midnight, so the date moves on to the 15th.
    EXPECT_EQ(format_rfc3339(t + 250ms, Rfc3339Zone::kLocal), "2023-11-15T03:43:20.25+05:30");
    EXPECT_EQ(format_rfc3339(t, Rfc3339Zone::kLocal, Rfc3339Fraction::kSeconds),
              "2023-11-15T03:43:20+05:30");
  }
  {
    LocalZone zone("YST3");
    EXPECT_EQ(format_rfc3339(t, Rfc3339Zone::kLocal), "2023-11-14T19:13:20-03:00");
  }
  {
    LocalZone zone("UTC0");
    // A local zone with no offset is written as Z, not +00:00.
    EXPECT_EQ(format_rfc3339(t, Rfc3339Zone::kLocal), "2023-11-14T22:13:20Z");
  }
}

TEST(Rfc3339, ParsesZonesFractionsAndTheZeroTime) {
  auto r = parse_rfc3339("2023-11-15T03:43:20.25+05:30");
  ASSERT_TRUE(r) << r.error().text();
  // The offset is taken off to reach UTC: 03:43:20 less 5:30 is 22:13:20 on the day before.
  EXPECT_EQ(r->unix_seconds, 1'700'000'000);
  EXPECT_EQ(r->nanoseconds, 250'000'000u);
  EXPECT_EQ(r->offset_seconds, 5 * 3600 + 1800);
  EXPECT_EQ(r->wall(), at(1'700'000'000) + 250ms);

  // Twelve fraction digits are accepted and the last three dropped.
  auto utc = parse_rfc3339("2023-11-14T19:13:20.123456789123-03:00");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->wall(), at(1'700'000'000, 123456789));
  EXPECT_EQ(utc->offset_seconds, -3 * 3600);

  auto zero = parse_rfc3339(kZeroTime);
  ASSERT_TRUE(zero);
  // This count is 0001-01-01T00:00:00Z. The parsed seconds can hold it even though wall() cannot.
  EXPECT_EQ(zero->unix_seconds, -62'135'596'800);
  EXPECT_FALSE(zero->wall());  // before what a WallTime holds
  EXPECT_EQ(parse_rfc3339("2024-02-29T23:59:59Z")->unix_seconds, 1'709'251'199);
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z")->unix_seconds, 253'402'300'799);

  for (WallTime t : {at(1'700'000'000), at(1'700'000'000, 1), at(-1, 500000000)}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t))->wall(), t);
  }

  // Stricter than some readers of the format: lower-case t and z, a leap second (:60) and hour 24
  // are refused, and an offset needs its colon. 1900 is no leap year, being divisible by 100 but
  // not by 400.
  const char* bad[] = {
      "",
      "2023-11-14",
      "2023-11-14 22:13:20Z",
      "2023-11-14t22:13:20Z",
      "2023-11-14T22:13:20z",
      "2023-11-14T22:13:20",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20+0100",
      "2023-11-14T22:13:20+01",
      "2023-11-14T22:13:20+24:00",
      "2023-11-14T22:13:20+01:60",
      "2023-11-14T22:13:20Z ",
      "2023-11-14T22:13:60Z",
      "2023-11-14T24:00:00Z",
      "2023-13-14T22:13:20Z",
      "2023-00-14T22:13:20Z",
      "2023-02-29T22:13:20Z",
      "1900-02-29T22:13:20Z",
      "2023-04-31T22:13:20Z",
      "2023-11-00T22:13:20Z",
      "+023-11-14T22:13:20Z",
      "2023-1-14T22:13:20Z",
  };
  for (const char* t : bad) EXPECT_EQ(code_of(parse_rfc3339(t)), kErrTimeInvalid) << t;
}

}  // namespace
}  // namespace cadrem
