/*
 * Converts between instants and RFC 3339 text. Formatting splits a nanosecond count into seconds
 * and fraction and leaves the calendar to the C library; parsing walks the text once with a shared
 * index, checks the ranges, and does its own day arithmetic, so it also covers years that a
 * nanosecond count cannot hold.
 */
#include "core/rfc3339.h"

#include <ctime>
#include <limits>

namespace cadrem {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<Error> time_invalid(const char* why) { return fail(kErrTimeInvalid, why); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The days before each month, counted from March: April gives (153 + 2) / 5 = 31, May (306 + 2)
  // / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_rfc3339(WallTime t, Rfc3339Zone zone, Rfc3339Fraction fraction) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Division rounds towards zero, so times before 1970 need a borrow: half a second before the
  // epoch becomes second -1 with fraction 500000000.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (zone == Rfc3339Zone::kLocal) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction == Rfc3339Fraction::kNanoseconds && frac != 0) {
    std::string f = std::to_string(frac);
    // Leading zeros carry the scale: 5000000 ns is padded to "005000000" and ends as ".005".
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long offset = zone == Rfc3339Zone::kLocal ? tm.tm_gmtoff : 0;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += offset < 0 ? '-' : '+';
  append2(out, static_cast<int>(minutes / 60));
  out += ':';
  append2(out, static_cast<int>(minutes % 60));
  return out;
}

std::optional<WallTime> Rfc3339Time::wall() const {
  // The spare second leaves room to add the nanoseconds without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (unix_seconds < -kMax || unix_seconds > kMax) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(unix_seconds * kNanosPerSecond + nanoseconds)));
}

Result<Rfc3339Time> parse_rfc3339(std::string_view s) {
  size_t i = 0;
  // Reads exactly n digits.
  auto number = [&](size_t n, int& out) {
    // The index never passes the end, so this subtraction cannot wrap.
    if (s.size() - i < n) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto literal = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, so the fields are read below only when all were set.
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return time_invalid("not a date-time");
  }
  // The month is checked first because days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return time_invalid("no such date");
  }
  if (hour > 23 || minute > 59 || second > 59) return time_invalid("no such time");
  Rfc3339Time out;
  if (literal('.')) {
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) out.nanoseconds = out.nanoseconds * 10 + static_cast<uint32_t>(s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return time_invalid("empty fraction");
    // Scales short fractions to nanoseconds: ".5" is multiplied by ten eight times. With nine or
    // more digits the loop does not run.
    for (size_t k = digits; k < 9; ++k) out.nanoseconds *= 10;
  }
  if (literal('Z')) {
    out.offset_seconds = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return time_invalid("bad zone");
    if (oh > 23 || om > 59) return time_invalid("bad zone");
    out.offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return time_invalid("bad zone");
  }
  if (i != s.size()) return time_invalid("trailing text");
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus offset gives UTC: 23:13:20+01:00 is 83600 - 3600 = 80000 seconds into the
  // day, or 22:13:20.
  out.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - out.offset_seconds;
  return out;
}

}  // namespace cadrem
