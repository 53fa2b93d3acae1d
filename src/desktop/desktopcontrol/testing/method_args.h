// Test helper: the JSON array of strings that the service's methods take as arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.h"

namespace cadrem::desktopcontrol::testing {

inline std::string args(std::initializer_list<std::string_view> list) {
  json::Writer w;
  w.begin_array();
  for (auto a : list) w.string(a);
  w.end_array();
  return w.str();
}

}  // namespace cadrem::desktopcontrol::testing
