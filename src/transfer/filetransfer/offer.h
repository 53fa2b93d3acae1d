// One offered file, and the gate every offer passes, whether prepared here or received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::filetransfer {

inline constexpr uint64_t kMaxFileSize = 21'474'836'480;  // 20 GiB
// The payload channel's largest message less the 31-byte frame header.
inline constexpr uint32_t kMaxChunkBytes = 12'257;

struct Offer {
  // 32 hexadecimal digits (lower case when prepared here); the raw 16 bytes name the transfer in
  // every data frame.
  std::string transfer_id;
  // The source's base name, proposed in the receiving user's save dialog.
  std::string name;
  uint64_t size = 0;
  // 64 hexadecimal digits, kept as the sender wrote them: the resume file names depend on it.
  std::string sha256;
  uint32_t chunk_bytes = 0;
  // Receiver side only, from the offer record's capability list; never serialized.
  bool cumulative_ack = false;
  bool prefix_phase = false;

  friend bool operator==(const Offer&, const Offer&) = default;
};

// "FILE_TRANSFER_OFFER_INVALID" for a malformed id or digest, the name's error, and
// "FILE_TRANSFER_TOO_LARGE" for a size above 20 GiB or a chunk size outside 1..12,257. Either
// letter case passes. The flags are not looked at.
Status validate_offer(const Offer& offer);

// A name that every receiving platform can create as it is: 1 to 255 bytes of UTF-8, no path
// separators, drive prefixes, control characters or reserved characters, no trailing space or
// dot, and no reserved device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9). Else
// "FILE_TRANSFER_NAME_INVALID".
Status validate_name(std::string_view name);

// True for `n` hexadecimal digits of either case.
bool is_hex_text(std::string_view s, size_t n);
// ASCII letters compared without regard to case (hexadecimal ids and digests).
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace cadrem::filetransfer
