// The bundle's own copy of the canonical record codec. It differs from the shared one in ways
// its records need: arrays of up to 261 items (256 log events plus room), written with the
// three-byte head 0x99 from 256 on; an oversized array reported with the field's own code; the
// byte-string limit always the record's; and errors in the bundle's own words.
//
//   major 0  unsigned, 32 bits   0x00+v (v<24), 0x18 b, 0x19 b b, 0x1A b b b b
//   major 2  byte string         the same heads for the length, then the bytes
//   major 4  array of n <= 261   0x80+n (n<24), 0x98 n, 0x99 n n
//
// Every head must be in its shortest form; 64-bit arguments and indefinite lengths are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::diagnosticbundle {

inline constexpr uint32_t kMaxArrayItems = 261;

// Keeps the first error; once set, writes do nothing.
class Encoder {
 public:
  Encoder(size_t max_frame_bytes, size_t max_byte_string_bytes)
      : max_frame_(max_frame_bytes), max_string_(max_byte_string_bytes) {}
  Encoder& array(uint32_t count);
  Encoder& uint(uint32_t value);
  Encoder& bytes(ByteView value);
  // A copy of the output, the first error, "..._EMPTY_ENCODING" or "..._FRAME_TOO_LARGE".
  Result<Bytes> output() const;
  // Wipes what was written.
  void wipe();

 private:
  void head(uint8_t major, uint32_t argument);
  Bytes out_;
  std::optional<std::string_view> err_;
  size_t max_frame_;
  size_t max_string_;
};

// Every read reports the caller's code on any failure; the frame must outlive the decoder.
class Decoder {
 public:
  Decoder(ByteView frame, size_t max_frame_bytes, size_t max_byte_string_bytes)
      : reader_(frame),
        oversized_(frame.size() > max_frame_bytes),
        max_string_(max_byte_string_bytes) {}
  Result<uint32_t> array_length(std::string_view code);
  Status array(uint32_t expected, std::string_view code);
  Result<uint32_t> uint32(std::string_view code);
  Status exact_uint(uint32_t expected, std::string_view code);
  Result<Bytes> bytes_bounded(size_t min, size_t max, std::string_view code);
  // "..._TRAILING_DATA" unless everything was read.
  Status done() const;

 private:
  struct Head {
    uint8_t major;
    uint32_t argument;
  };
  std::optional<Head> head();
  ByteReader reader_;
  bool oversized_;
  size_t max_string_;
};

// The re-encoding step of every reader: the writer's error as it is, other bytes as `code`.
// The re-encoding is wiped either way.
Status check_canonical(ByteView input, Result<Bytes> rewritten, std::string_view code);

}  // namespace cadrem::diagnosticbundle
