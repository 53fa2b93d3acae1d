// Test support: input events by kind.
#pragma once

#include <string>

#include "screen/remoteinput/event.h"

namespace cadrem::remoteinput::testing {

// Takes any text as the type, so a test can also build events the owner must refuse, such as
// "tap".
inline Event typed(std::string type) {
  Event e;
  e.type = std::move(type);
  return e;
}
inline Event key(std::string code, bool down) {
  Event e = typed("key");
  e.code = std::move(code);
  e.down = down;
  return e;
}
// The default position shows up in the fake driver's record as "move 10 20" before the button
// entry.
inline Event button(uint8_t b, bool down, uint16_t x = 10, uint16_t y = 20) {
  Event e = typed("button");
  e.button = b;
  e.down = down;
  e.x = x;
  e.y = y;
  return e;
}
inline Event wheel(int32_t delta) {
  Event e = typed("wheel");
  e.delta = delta;
  return e;
}
inline Event move(uint16_t x, uint16_t y) {
  Event e = typed("move");
  e.x = x;
  e.y = y;
  return e;
}

}  // namespace cadrem::remoteinput::testing
