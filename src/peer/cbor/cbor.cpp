/*
 * Writes and reads frames made of unsigned integers, byte strings and array heads, each with a
 * single permitted encoding. An encoder appends to one buffer and latches its first error, so
 * calls can be chained and checked once at output(). A decoder moves a cursor over the caller's
 * frame, and its typed reads all start in head(). An array head carries only a count, so callers
 * write and read that many items themselves. The record functions put the array head, kind and
 * version before the fields.
 */
#include "peer/cbor/cbor.h"

#include <limits>
#include <string>

namespace cadrem::cbor {
namespace {

constexpr uint8_t kMajorUint = 0;
constexpr uint8_t kMajorBytes = 2;
constexpr uint8_t kMajorArray = 4;

// The sign is tested before the cast: a negative limit converted directly to size_t would become
// huge and switch the limit off.
size_t limit_or_default(int64_t limit, size_t fallback) {
  return limit <= 0 ? fallback : static_cast<size_t>(limit);
}

}  // namespace

// ---- Encoder ----

Encoder new_encoder_with_limits(int64_t max_frame_bytes, int64_t max_byte_string_bytes) {
  Encoder e;
  e.max_frame_bytes_ = max_frame_bytes;
  e.max_byte_string_bytes_ = max_byte_string_bytes;
  return e;
}

// The major type goes in the top three bits. Arguments below 24 share that byte; otherwise 24, 25
// or 26 there announces one, two or four bytes, high byte first. The integer 300 becomes 0x19 0x01
// 0x2C, and an array of 9 becomes 0x80 | 9 = 0x89.
void Encoder::head(uint8_t major, uint32_t argument) {
  ByteWriter w(data_);
  const uint8_t initial = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    w.u8(static_cast<uint8_t>(initial | argument));
  } else if (argument <= 0xFF) {
    w.u8(initial | 24).u8(static_cast<uint8_t>(argument));
  } else if (argument <= 0xFFFF) {
    w.u8(initial | 25).u16(static_cast<uint16_t>(argument));
  } else {
    w.u8(initial | 26).u32(argument);
  }
}

Encoder& Encoder::array(uint32_t count) {
  if (err_) return *this;
  if (count > kMaxArrayItems) {
    err_ = Error(kArrayTooLarge);
    return *this;
  }
  head(kMajorArray, count);
  return *this;
}

Encoder& Encoder::uint(uint32_t value) {
  if (err_) return *this;
  head(kMajorUint, value);
  return *this;
}

Encoder& Encoder::bytes(ByteView value) {
  if (err_) return *this;
  // A length beyond 32 bits has no head in this subset, whatever the configured limit.
  if (value.size() > limit_or_default(max_byte_string_bytes_, kDefaultByteStringLimit) ||
      value.size() > std::numeric_limits<uint32_t>::max()) {
    err_ = Error(kByteStringTooLarge);
    return *this;
  }
  // The size check above keeps this cast lossless.
  head(kMajorBytes, static_cast<uint32_t>(value.size()));
  ByteWriter(data_).bytes(value);
  return *this;
}

Result<Bytes> Encoder::output() const {
  // The latched error is tested first, because the buffer may be empty or hold items written
  // before the failure.
  if (err_) return fail(*err_);
  if (data_.empty()) return fail(kEmpty);
  if (data_.size() > limit_or_default(max_frame_bytes_, kDefaultFrameLimit)) {
    return fail(kFrameTooLarge);
  }
  return data_;
}

// ---- Decoder ----

Result<Decoder> new_decoder(ByteView frame) { return new_decoder_with_limits(frame, 0, 0); }

Result<Decoder> new_decoder_with_limits(ByteView frame, int64_t max_frame_bytes,
                                        int64_t max_byte_string_bytes) {
  if (frame.empty() || frame.size() > limit_or_default(max_frame_bytes, kDefaultFrameLimit)) {
    return fail(kTruncatedOrOversized);
  }
  return Decoder(frame, limit_or_default(max_byte_string_bytes, kDefaultByteStringLimit));
}

// The minimum argument of each extended form is what rejects non-shortest heads.
std::optional<Decoder::Head> Decoder::head() {
  auto initial = reader_.u8();
  if (!initial) return std::nullopt;
  const uint8_t major = *initial >> 5;
  const uint8_t info = *initial & 0x1F;
  if (info < 24) return Head{major, info};
  switch (info) {
    case 24: {
      auto v = reader_.u8();
      // 24 is the smallest argument that needs this form: 0x18 0x17 would spell 23, which already
      // fits the initial byte as 0x17.
      if (!v || *v < 24) return std::nullopt;
      return Head{major, *v};
    }
    case 25: {
      auto v = reader_.u16();
      if (!v || *v < 0x100) return std::nullopt;
      return Head{major, *v};
    }
    case 26: {
      auto v = reader_.u32();
      if (!v || *v < 0x10000) return std::nullopt;
      return Head{major, *v};
    }
    default:  // 64-bit arguments, reserved values, indefinite lengths, break
      return std::nullopt;
  }
}

Result<uint32_t> Decoder::array_length(std::string_view code) {
  auto h = head();
  if (!h || h->major != kMajorArray) return fail(code);
  // This limit has its own code and is tested before array() compares counts, so 65 items never
  // come back as a mere mismatch.
  if (h->argument > kMaxArrayItems) return fail(kArrayTooLarge);
  return h->argument;
}

Status Decoder::array(uint32_t expected, std::string_view code) {
  CADREM_ASSIGN(uint32_t count, array_length(code));
  if (count != expected) return fail(code);
  return ok();
}

Result<uint32_t> Decoder::uint32(std::string_view code) {
  auto h = head();
  if (!h || h->major != kMajorUint) return fail(code);
  return h->argument;
}

Status Decoder::exact_uint(uint32_t expected, std::string_view code) {
  CADREM_ASSIGN(uint32_t value, uint32(code));
  if (value != expected) return fail(code);
  return ok();
}

Result<Bytes> Decoder::bytes_bounded(size_t min, size_t max, std::string_view code) {
  auto h = head();
  if (!h || h->major != kMajorBytes) return fail(code);
  const size_t n = h->argument;
  // The announced length is judged before the body is taken, and the copy is made last, so a head
  // that merely claims a huge length never reaches it.
  if (n > max_byte_string_bytes_ || n < min || n > max) return fail(code);
  auto body = reader_.take(n);
  if (!body) return fail(code);
  return Bytes(body->begin(), body->end());
}

Result<Bytes> Decoder::bytes_exact(size_t length, std::string_view code) {
  return bytes_bounded(length, length, code);
}

Status Decoder::done() const {
  if (!reader_.empty()) return fail(kTrailingData);
  return ok();
}

// ---- canonical records ----

Encoder begin_record(const RecordFormat& format) {
  Encoder e = new_encoder_with_limits(format.max_frame_bytes, format.max_byte_string_bytes);
  // Kind and version use up two of the items, so the caller appends items - 2 fields. A count
  // above 64 is latched here and surfaces at output().
  e.array(format.items).uint(format.kind).uint(kRecordVersion);
  return e;
}

Result<Decoder> open_record(ByteView frame, const RecordFormat& format) {
  auto d = new_decoder_with_limits(frame, format.max_frame_bytes, format.max_byte_string_bytes);
  if (!d) return format.size_code.empty() ? fail(d.error()) : fail(format.size_code);
  // The order decides which code is reported: a frame with both a wrong kind and a wrong version
  // fails on the kind.
  CADREM_TRY(d->array(format.items, format.frame_code));
  CADREM_TRY(d->exact_uint(format.kind, format.frame_code));
  CADREM_TRY(d->exact_uint(kRecordVersion, format.version_code));
  return d;
}

Status check_canonical(ByteView frame, const Result<Bytes>& rewritten, std::string_view code) {
  // A failed rewrite holds no bytes to compare, so it is handled first. Longer heads were already
  // refused while reading; the comparison catches a family whose writer does not reproduce what
  // its reader accepted.
  if (!rewritten) return fail(rewritten.error());
  if (!equal_bytes(*rewritten, frame)) return fail(code);
  return ok();
}

}  // namespace cadrem::cbor
