// What the exchange and session tests share: the creator's words.
#pragma once

namespace cadrem::shortpairing::testing {

inline constexpr const char* kWords = "abandon ability able";

}  // namespace cadrem::shortpairing::testing
