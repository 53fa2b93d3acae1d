// Durations as text: "0s", "850ms", "1.5s", "1m30s", "1h0m0s". The grammar is an optional sign,
// then one or more decimal numbers, each with an optional fraction and a unit (ns, us or µs,
// ms, s, m, h), as in "90s", "1m30s" or "-1.5h".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem {

inline constexpr std::string_view kErrDurationInvalid = "DURATION_INVALID";

// The shortest exact form: "0s"; below a second one unit with a fraction ("1.5µs", "850ms");
// else hours and minutes when present, then seconds with up to nine fraction digits ("1h0m0s",
// "1m30.5s"). Negative durations begin with "-".
std::string format_duration(std::chrono::nanoseconds d);

// `d` rounded to a multiple of `m` (positive), halves away from zero; saturates at the ends of
// the range.
std::chrono::nanoseconds round_duration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

enum class DurationSign { kAllowed, kRefused };

// Fails with "DURATION_INVALID" for empty text, a number without a unit, an unknown unit, a
// sign where `sign` refuses one, or a value outside the range of nanoseconds. A lone "0" is
// zero.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text,
                                                DurationSign sign = DurationSign::kAllowed);

}  // namespace cadrem
