/*
 * Turns unsigned integers, byte strings and array counts into compact CBOR-style items and back.
 * One head routine on each side carries the value and length rules, so the writer's choice of
 * width and the reader's refusal of wider forms must stay in step. The encoder buffers its items
 * and judges the total size when the output is taken; the decoder moves one cursor forward, so
 * reads must follow the order of writing. An array is just its count: the caller handles the
 * items.
 */
#include "diagnostics/diagnosticbundle/codec.h"

#include <string>

#include "core/secret_bytes.h"
#include "diagnostics/diagnosticbundle/errors.h"

namespace cadrem::diagnosticbundle {
namespace {

constexpr uint8_t kMajorUint = 0;
constexpr uint8_t kMajorBytes = 2;
constexpr uint8_t kMajorArray = 4;

}  // namespace

// The top three bits hold the major type, the low five the argument or a width marker: an array of
// 10 is 4 << 5 | 10 = 0x8A, an array of 200 is 0x98 then 0xC8.
void Encoder::head(uint8_t major, uint32_t argument) {
  ByteWriter w(out_);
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
    err_ = kErrArrayTooLarge;
    return *this;
  }
  head(kMajorArray, count);
  return *this;
}

Encoder& Encoder::uint(uint32_t value) {
  if (!err_) head(kMajorUint, value);
  return *this;
}

Encoder& Encoder::bytes(ByteView value) {
  if (err_) return *this;
  // The second test keeps the 32-bit cast below from cutting off a length.
  if (value.size() > max_string_ || value.size() > UINT32_MAX) {
    err_ = kErrByteStringTooLarge;
    return *this;
  }
  head(kMajorBytes, static_cast<uint32_t>(value.size()));
  ByteWriter(out_).bytes(value);
  return *this;
}

Result<Bytes> Encoder::output() const {
  if (err_) return fail(*err_);
  if (out_.empty()) return fail(kErrEmptyEncoding);
  if (out_.size() > max_frame_) return fail(kErrFrameTooLarge);
  return out_;
}

void Encoder::wipe() { secure_wipe(out_); }

std::optional<Decoder::Head> Decoder::head() {
  // An oversized frame fails at its first read, so the size problem is reported with that field's
  // code.
  if (oversized_) return std::nullopt;
  auto initial = reader_.u8();
  if (!initial) return std::nullopt;
  const uint8_t major = *initial >> 5;
  const uint8_t info = *initial & 0x1F;
  if (info < 24) return Head{major, info};
  switch (info) {
    case 24: {
      auto v = reader_.u8();
      // A value below 24 fits in the initial byte, so 0x18 0x17 is refused where a lone 0x17 reads
      // as 23.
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
    default:
      return std::nullopt;
  }
}

Result<uint32_t> Decoder::array_length(std::string_view code) {
  auto h = head();
  if (!h || h->major != kMajorArray || h->argument > kMaxArrayItems) return fail(code);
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
  if (n < min || n > max || n > max_string_) return fail(code);
  auto body = reader_.take(n);
  if (!body) return fail(code);
  return Bytes(body->begin(), body->end());
}

Status Decoder::done() const {
  if (!reader_.empty()) return fail(kErrTrailingData);
  return ok();
}

Status check_canonical(ByteView input, Result<Bytes> rewritten, std::string_view code) {
  if (!rewritten) return fail(rewritten.error());
  const bool same = equal_bytes(*rewritten, input);
  // The comparison must come first, because the wipe destroys one of its sides.
  secure_wipe(*rewritten);
  if (!same) return fail(code);
  return ok();
}

}  // namespace cadrem::diagnosticbundle
