/*
 * Formats, rounds and parses durations held as signed 64-bit nanoseconds. Formatting and parsing
 * work on an unsigned magnitude and apply the sign separately, because the most negative value has
 * no positive counterpart. Rounding saturates at the ends of the range, whereas parsing refuses
 * what does not fit.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace cadrem {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the most negative value

// Appends v / 10^prec with its fraction, trailing zeros (and a bare point) dropped.
void append_fixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Restores the zeros to_string drops: 1050 with `prec` 3 splits into 1 and 50, padded to "050"
  // and trimmed to "05", giving "1.05".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

std::unexpected<Error> invalid(const char* why) { return fail(kErrDurationInvalid, why); }

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Negated as unsigned, since negating the most negative int64_t would overflow; its magnitude
  // 2^63 fits here.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    append_fixed(out, u, 3);
    out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else if (u < kSecond) {
    append_fixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t secs = u / kSecond;
    const uint64_t h = secs / 3600, m = secs / 60 % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes are printed after hours even when zero, so one hour reads "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    // Joins the leftover seconds and the nanoseconds into one number: 3661.5 s leaves
    // 1,500,000,000 here and prints "1h1m1.5s".
    append_fixed(out, secs % 60 * kSecond + u % kSecond, 9);
    out += "s";
  }
  return out;
}

std::chrono::nanoseconds round_duration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using ns = std::chrono::nanoseconds;
  // A zero or negative multiple means no rounding, and also keeps the division below from failing.
  if (m.count() <= 0) return d;
  const int64_t v = d.count(), u = m.count();
  // Halves go away from zero: 1500 to a multiple of 1000 has both distances at 500, so it gives
  // 2000, and -1500 gives -2000.
  const int64_t r = v < 0 ? -(v % u) : v % u;  // distance to the multiple towards zero
  const int64_t away = u - r;                  // distance to the one away from zero
  if (v < 0) {
    if (r < away) return ns(v + r);
    // Tested before subtracting, because the subtraction itself would overflow.
    if (v < std::numeric_limits<int64_t>::min() + away) return ns::min();
    return ns(v - away);
  }
  if (r < away) return ns(v - r);
  if (v > std::numeric_limits<int64_t>::max() - away) return ns::max();
  return ns(v + away);
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text, DurationSign sign) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (sign == DurationSign::kRefused) return invalid("sign not allowed");
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; a sign before it has already been removed.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid("empty");
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  // Each round takes one number with its unit and adds it, so "1h30m" gives 3600 s plus 1800 s.
  // Units may come in any order and may repeat.
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return invalid("number expected");
    uint64_t whole = 0;
    bool pre = false;
    while (!s.empty() && digit(s[0])) {
      // Checked before multiplying, so `whole` stays near 2^63 at most and cannot wrap 64 bits.
      if (whole > kLimit / 10) return invalid("out of range");
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      if (whole > kLimit) return invalid("out of range");
      s.remove_prefix(1);
      pre = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;  // digits past what 63 bits hold add nothing
      while (!s.empty() && digit(s[0])) {
        post = true;
        const uint64_t c = static_cast<uint64_t>(s[0] - '0');
        s.remove_prefix(1);
        // Further digits are consumed but neither `frac` nor `scale` moves, so the value keeps its
        // size and only loses precision.
        if (saturated || frac > (kLimit - 1) / 10 || frac * 10 + c > kLimit) {
          saturated = true;
          continue;
        }
        frac = frac * 10 + c;
        scale *= 10;
      }
    }
    // Refuses a lone point, while "1." and ".5" pass with one side missing.
    if (!pre && !post) return invalid("number expected");
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    if (i == 0) return invalid("missing unit");
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (name == "ns") {
      unit = 1;
    } else if (name == "us" || name == "\xC2\xB5s" || name == "\xCE\xBCs") {  // µ: micro, mu
      unit = 1'000;
    } else if (name == "ms") {
      unit = 1'000'000;
    } else if (name == "s") {
      unit = kSecond;
    } else if (name == "m") {
      unit = 60 * kSecond;
    } else if (name == "h") {
      unit = 3600 * kSecond;
    } else {
      return invalid("unknown unit");
    }
    if (whole > kLimit / unit) return invalid("out of range");
    uint64_t v = whole * unit;
    // For "1.5h", `frac` is 5 and `scale` 10, adding 1,800,000,000,000 ns. Parts of a nanosecond
    // are cut off, so "1.5ns" gives 1.
    if (frac > 0) {
      // frac / scale is below one, so this stays below `unit`.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid("out of range");
    }
    // Compared by subtraction because `total` never exceeds the limit, so this cannot wrap as a
    // sum might.
    if (v > kLimit - total) return invalid("out of range");
    total += v;
  }
  // A magnitude of exactly 2^63 is valid only here and becomes the most negative value; the next
  // line refuses it when positive.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid("out of range");
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace cadrem
