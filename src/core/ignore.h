// A result dropped on purpose. The reason is part of the call, so that a reader sees at each site
// why nobody acts on the result: who already has the error, or why it cannot matter.
#pragma once

#include <cstddef>

namespace cadrem {

template <typename T, std::size_t N>
constexpr void ignore_result(T&& /*result*/, const char (&/*why*/)[N]) {
  static_assert(N > 1, "say why the result is dropped");
}

}  // namespace cadrem
