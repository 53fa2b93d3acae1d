// ASCII letter case, for the texts that compare without it (HTTP header names, protocol fields,
// the words of a pairing code, a console's consent).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cadrem {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A console's consent line: exactly "y" or "Y", or "yes" in any letter case. Nothing else, not
// even with spaces around it.
constexpr bool is_consent(std::string_view line) {
  return line == "y" || line == "Y" || ascii_equal_fold(line, "yes");
}

// The letter a-z that Unicode lower-casing makes of a code point, if any: a-z, A-Z, and the two
// non-ASCII letters whose lower case is ASCII (KELVIN SIGN and LATIN CAPITAL LETTER I WITH DOT
// ABOVE).
constexpr std::optional<char> lower_to_ascii_letter(uint32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == 0x212A) return 'k';
  if (c == 0x130) return 'i';
  return std::nullopt;
}

}  // namespace cadrem
