// RFC 3339 date-times ("2023-11-14T22:13:20.5Z", "2023-11-14T23:13:20+01:00").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace cadrem {

inline constexpr std::string_view kErrTimeInvalid = "RFC3339_TIME_INVALID";
// What an unset time is written as.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

enum class Rfc3339Zone {
  kUtc,    // "Z"
  kLocal,  // the local offset at that instant, "+01:00"; "Z" where it is zero
};
enum class Rfc3339Fraction {
  kNanoseconds,  // up to nine digits, trailing zeros dropped, none when zero
  kSeconds,      // whole seconds (the fraction is cut off)
};

std::string format_rfc3339(WallTime t, Rfc3339Zone zone = Rfc3339Zone::kUtc,
                           Rfc3339Fraction fraction = Rfc3339Fraction::kNanoseconds);

// A parsed date-time; years 0 to 9999, so also times a WallTime cannot hold (the zero time).
struct Rfc3339Time {
  int64_t unix_seconds = 0;  // of the instant, in UTC
  uint32_t nanoseconds = 0;
  int32_t offset_seconds = 0;  // of the zone as written
  // Nothing outside WallTime's range.
  std::optional<WallTime> wall() const;
};

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits (past nine they are cut
// off), then "Z" or "+HH:MM" / "-HH:MM". Dates must exist; a leap second (60) is refused.
// Else "RFC3339_TIME_INVALID".
Result<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace cadrem
