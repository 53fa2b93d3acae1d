/*
 * Writes events as JSON and maps key names to virtual-key codes. Letters, digits and F1 to F12 are
 * worked out from the name itself, and the remaining names come from one table that both the
 * lookup and the name list read.
 */
#include "screen/remoteinput/event.h"

#include <array>
#include <utility>

#include "core/json.h"

namespace cadrem::remoteinput {

std::string marshal_event(const Event& e) {
  json::Writer w;
  w.begin_object().member("type", e.type);
  if (e.x != 0) w.member("x", e.x);
  if (e.y != 0) w.member("y", e.y);
  // The left button is 0 and so is left out: its press becomes {"type":"button","down":true}, and
  // a reader must take a missing button as 0.
  if (e.button != 0) w.member("button", e.button);
  if (!e.code.empty()) w.member("code", e.code);
  if (e.delta != 0) w.member("delta", e.delta);
  if (e.down) w.member("down", true);
  w.end_object();
  return w.str();
}

namespace {

// The names a browser's KeyboardEvent.code gives, with the virtual-key codes that drivers and
// peers already agree on; letters, digits and F1-F12 are computed.
constexpr std::array<std::pair<std::string_view, uint16_t>, 36> kNamed{{
    {"MetaLeft", 0x5B},    {"MetaRight", 0x5C},   {"CapsLock", 0x14},     {"NumLock", 0x90},
    {"Backspace", 0x08},   {"Tab", 0x09},         {"Enter", 0x0D},        {"ShiftLeft", 0xA0},
    {"ShiftRight", 0xA1},  {"ControlLeft", 0xA2}, {"ControlRight", 0xA3}, {"AltLeft", 0xA4},
    {"AltRight", 0xA5},    {"Escape", 0x1B},      {"Space", 0x20},        {"PageUp", 0x21},
    {"PageDown", 0x22},    {"End", 0x23},         {"Home", 0x24},         {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},     {"ArrowRight", 0x27},  {"ArrowDown", 0x28},    {"Insert", 0x2D},
    {"Delete", 0x2E},      {"Semicolon", 0xBA},   {"Equal", 0xBB},        {"Comma", 0xBC},
    {"Minus", 0xBD},       {"Period", 0xBE},      {"Slash", 0xBF},        {"Backquote", 0xC0},
    {"BracketLeft", 0xDB}, {"Backslash", 0xDC},   {"BracketRight", 0xDD}, {"Quote", 0xDE},
}};

}  // namespace

std::optional<uint16_t> key_code(std::string_view name) {
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z') {
    // Virtual-key codes of letters and digits equal their ASCII values, so "KeyA" gives 0x41 and
    // "Digit7" gives 0x37.
    return uint16_t(name[3]);
  }
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9') {
    return uint16_t(name[5]);
  }
  if (name.size() == 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    // "F5" gives 0x70 + 4 = 0x74; "F0" fails the range and ends as unknown.
    return uint16_t(0x70 + (name[1] - '1'));
  }
  if (name.size() == 3 && name[0] == 'F' && name[1] == '1' && name[2] >= '0' && name[2] <= '2') {
    // Continues from F9 at 0x78: "F10" gives 0x79 and "F12" gives 0x7B.
    return uint16_t(0x79 + (name[2] - '0'));
  }
  for (const auto& [n, code] : kNamed) {
    if (n == name) return code;
  }
  return std::nullopt;
}

// Gives 26 + 10 + 12 + 36 = 84 names. A new table entry shows up here by itself, but a new
// computed range in key_code must be added here too.
std::vector<std::string> key_code_names() {
  std::vector<std::string> out;
  for (char c = 'A'; c <= 'Z'; ++c) out.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) out.push_back(std::string("Digit") + c);
  for (int i = 1; i <= 12; ++i) out.push_back("F" + std::to_string(i));
  for (const auto& [n, code] : kNamed) out.emplace_back(n);
  return out;
}

}  // namespace cadrem::remoteinput
