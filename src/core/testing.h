// Small helpers shared by the tests (header only; production code never includes it).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"
#include "core/encoding.h"

namespace cadrem::test_support {

// "ok" for a success, else the error's code: lets a table of cases compare outcomes as text.
template <typename R>
std::string code_of(const R& r) {
  return r ? std::string("ok") : r.error().code();
}

// Hexadecimal with optional spaces, for byte-exact expectations.
inline Bytes hex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean.push_back(c);
  }
  return *hex_decode(clean);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Polls `pred` until it holds or `limit` has passed; what it says at the end.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace cadrem::test_support
