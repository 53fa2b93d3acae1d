// The canonical record codec: a strict subset of CBOR (RFC 8949) in which every value has exactly
// one encoding, so records can be signed, used as AEAD additional data and compared byte for byte.
//
//   major type | item                         | head (shortest form only)
//   -----------+------------------------------+---------------------------------------------------
//   0          | unsigned integer, 32 bits    | 0x00+v (v<24), 0x18 b, 0x19 b b, 0x1A b b b b
//   2          | byte string of n bytes       | 0x40+n (n<24), 0x58 n, 0x59 n n, 0x5A n n n n
//   4          | definite array of n <= 64    | 0x80+n (n<24), 0x98 n
//
// Nothing else is read or written: no negative integers, text, maps, tags, simple values, floats,
// indefinite lengths or 64-bit arguments. A head whose argument would fit a shorter form is refused
// (RFC 8949 §4.2.1), and every record reader re-encodes what it read and compares the bytes.
//
// A canonical record is one array: item 0 the record kind, item 1 the version 1, then the fields
// in a fixed order. read_record() and begin_record() below carry that convention for every family.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::cbor {

inline constexpr size_t kDefaultFrameLimit = 4096;
inline constexpr size_t kDefaultByteStringLimit = 4096;
inline constexpr uint32_t kMaxArrayItems = 64;
inline constexpr uint32_t kRecordVersion = 1;

inline constexpr std::string_view kArrayTooLarge = "CBOR_ARRAY_TOO_LARGE";
inline constexpr std::string_view kByteStringTooLarge = "CBOR_BYTE_STRING_TOO_LARGE";
inline constexpr std::string_view kEmpty = "CBOR_EMPTY";
inline constexpr std::string_view kFrameTooLarge = "CBOR_FRAME_TOO_LARGE";
inline constexpr std::string_view kTruncatedOrOversized = "CBOR_TRUNCATED_OR_OVERSIZED";
inline constexpr std::string_view kTrailingData = "CBOR_TRAILING_DATA";

// Appends items to a buffer and keeps the first error: once it is set, writes do nothing and
// output() returns it. A default-constructed encoder has both limits at 4096.
class Encoder {
 public:
  Encoder() = default;

  Encoder& array(uint32_t count);
  Encoder& uint(uint32_t value);
  Encoder& bytes(ByteView value);

  // A copy of the frame; the first error; "CBOR_EMPTY" when nothing was written; or
  // "CBOR_FRAME_TOO_LARGE" beyond the frame limit (applied here only).
  Result<Bytes> output() const;

 private:
  friend Encoder new_encoder_with_limits(int64_t, int64_t);
  void head(uint8_t major, uint32_t argument);

  Bytes data_;
  std::optional<Error> err_;
  int64_t max_frame_bytes_ = 0;        // zero or less: 4096
  int64_t max_byte_string_bytes_ = 0;  // zero or less: 4096
};

// Limits of zero or less mean 4096.
Encoder new_encoder_with_limits(int64_t max_frame_bytes, int64_t max_byte_string_bytes);

// A cursor over one frame. The frame is neither copied nor modified: it must outlive the decoder.
// Every read names the code to report when the item is not what the caller asked for; after a
// failed read the position is unspecified and the decoder should be dropped.
class Decoder {
 public:
  // Item count of the array head at the cursor; a count above 64 is "CBOR_ARRAY_TOO_LARGE".
  Result<uint32_t> array_length(std::string_view code);
  // An array head with exactly `expected` items.
  Status array(uint32_t expected, std::string_view code);
  Result<uint32_t> uint32(std::string_view code);
  Status exact_uint(uint32_t expected, std::string_view code);
  // A copy of the byte string at the cursor, its length within [min, max] and the string limit.
  Result<Bytes> bytes_bounded(size_t min, size_t max, std::string_view code);
  Result<Bytes> bytes_exact(size_t length, std::string_view code);
  // "CBOR_TRAILING_DATA" unless the whole frame has been read.
  Status done() const;

  size_t offset() const { return reader_.offset(); }

 private:
  friend Result<Decoder> new_decoder_with_limits(ByteView, int64_t, int64_t);
  struct Head {
    uint8_t major;
    uint32_t argument;
  };
  Decoder(ByteView frame, size_t max_byte_string_bytes)
      : reader_(frame), max_byte_string_bytes_(max_byte_string_bytes) {}
  std::optional<Head> head();

  ByteReader reader_;
  size_t max_byte_string_bytes_;
};

// Default limits: a frame of 1 to 4096 bytes, else "CBOR_TRUNCATED_OR_OVERSIZED".
Result<Decoder> new_decoder(ByteView frame);
// A frame of 1 to `max_frame_bytes` bytes, else "CBOR_TRUNCATED_OR_OVERSIZED". Limits of zero or
// less mean 4096, as for the encoder.
Result<Decoder> new_decoder_with_limits(ByteView frame, int64_t max_frame_bytes,
                                        int64_t max_byte_string_bytes);
// The decoder keeps a view: a temporary buffer would be gone before the first read.
Result<Decoder> new_decoder(Bytes&&) = delete;
Result<Decoder> new_decoder_with_limits(Bytes&&, int64_t, int64_t) = delete;

// ---- canonical records ----

// What a family fixes for one record kind.
struct RecordFormat {
  uint32_t kind = 0;
  uint32_t items = 0;                   // the whole array, kind and version included
  std::string_view frame_code;          // wrong array count or kind
  std::string_view version_code;        // a version other than 1
  std::string_view non_canonical_code;  // re-encoding gives other bytes
  // Reported for an empty or oversized frame; empty keeps "CBOR_TRUNCATED_OR_OVERSIZED".
  std::string_view size_code = {};
  int64_t max_frame_bytes = 0;  // zero or less: 4096
  int64_t max_byte_string_bytes = 0;
};

// An encoder with the family's limits holding the array head, the kind and the version.
Encoder begin_record(const RecordFormat& format);

// Decoder over the frame, then the array head, kind and version; the cursor is left on item 2.
Result<Decoder> open_record(ByteView frame, const RecordFormat& format);
Result<Decoder> open_record(Bytes&&, const RecordFormat&) = delete;

// The re-encoding step: the writer's error as it is, other bytes than `frame` as `code`.
Status check_canonical(ByteView frame, const Result<Bytes>& rewritten, std::string_view code);

// Reads one record: open_record, `read_fields(Decoder&) -> Result<T>`, done(),
// `validate(const T&) -> Status`, then `write(const T&) -> Result<Bytes>` must give the frame back.
template <typename ReadFields, typename Validate, typename Write>
auto read_record(ByteView frame, const RecordFormat& format, ReadFields&& read_fields,
                 Validate&& validate, Write&& write)
    -> std::invoke_result_t<ReadFields&, Decoder&> {
  using T = typename std::invoke_result_t<ReadFields&, Decoder&>::value_type;
  CADREM_ASSIGN(Decoder d, open_record(frame, format));
  CADREM_ASSIGN(T value, read_fields(d));
  CADREM_TRY(d.done());
  CADREM_TRY(validate(std::as_const(value)));
  CADREM_TRY(check_canonical(frame, write(std::as_const(value)), format.non_canonical_code));
  return value;
}

}  // namespace cadrem::cbor
