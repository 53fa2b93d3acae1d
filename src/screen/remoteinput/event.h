// One remote input event and the driver that injects it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::remoteinput {

// Positions run 0 to 65535 across the shared source's width and height.
struct Event {
  std::string type;  // "move", "button", "key", "wheel" or "release"
  uint16_t x = 0;
  uint16_t y = 0;
  uint8_t button = 0;  // 0 left, 1 middle, 2 right
  std::string code;    // a key code name, see key_code()
  int32_t delta = 0;   // wheel movement
  bool down = false;

  friend bool operator==(const Event&, const Event&) = default;
};

// The event as JSON, keys in the order above; every key but "type" left out when empty, zero or
// false.
std::string marshal_event(const Event& e);

// Injects input. Calls on one driver are serialised by its owner.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Status button(uint8_t button, bool down) = 0;
  // Whether input may be injected now.
  virtual Status check() = 0;
  virtual Status key(std::string_view code, bool down) = 0;
  virtual Status move(uint16_t x, uint16_t y) = 0;
};

// Offered beside Driver by a driver that can scroll.
class Wheel {
 public:
  virtual ~Wheel() = default;
  virtual Status wheel(int32_t delta) = 0;
};

// The virtual-key code of a key code name; names match exactly, case included.
std::optional<uint16_t> key_code(std::string_view name);
// Every name key_code() knows.
std::vector<std::string> key_code_names();

}  // namespace cadrem::remoteinput
