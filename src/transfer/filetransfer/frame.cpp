/*
 * Turns file transfer frames into bytes and back, and works out how many data frames a transfer
 * may use. The encoders write the 31-byte header through one helper, and the decoder reads the
 * fields back in the same order. The owning forms are thin layers: encode_data_frame converts the
 * hexadecimal id and calls encode_data_frame_with_id, while decode_data_frame copies out what
 * decode_frame_view has already checked. Nothing here keeps state between calls.
 */
#include "transfer/filetransfer/frame.h"

#include <cstring>

#include "core/encoding.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {
namespace {

// The encoder and the decoder share this test, so neither side passes a reason the other refuses.
// The match is exact, including letter case.
bool known_abort_reason(ByteView payload) {
  std::string_view p = as_chars(payload);
  return p.empty() || p == kAbortSourceChanged || p == kAbortTransferFailed;
}

// Checks nothing itself: the caller must have made sure of a 16-byte id and room for 31 bytes at
// `p`. The positions add up as 3 single bytes, 16 of id (to 19), 8 of offset (to 27) and 4 of
// length (to 31).
void write_header(uint8_t* p, uint8_t kind, ByteView id, uint64_t offset, size_t length) {
  p[0] = kFrameMagic;
  p[1] = kFrameVersion;
  p[2] = kind;
  std::memcpy(p + 3, id.data(), 16);
  store_be(p + 19, offset, 8);
  store_be(p + 27, length, 4);
}

}  // namespace

Status encode_data_frame_with_id(SecretBytes& dst, uint8_t kind, ByteView id, uint64_t offset,
                                 ByteView payload, ByteView digest) {
  // Emptied before the first check so that each refusal leaves nothing of an earlier frame behind.
  // The id, payload and digest must therefore not be views into `dst`.
  dst.resize(0);
  if (id.size() != 16) return fail(kErrFrameInvalid);
  if (kind < kFrameData || kind > kFrameCompleteAck) return fail(kErrFrameInvalid);
  if (kind == kFrameData && (payload.empty() || payload.size() > kMaxDataPayload)) {
    return fail(kErrFrameInvalid);
  }
  if (kind != kFrameData && kind != kFrameAbort && !payload.empty()) return fail(kErrFrameInvalid);
  if (kind == kFrameAbort && !known_abort_reason(payload)) return fail(kErrFrameInvalid);
  if (kind == kFrameEnd ? digest.size() != kDigestSize : !digest.empty()) {
    return fail(kErrFrameInvalid);
  }
  size_t total = kFrameHeaderSize + payload.size() + digest.size();
  if (total > kMaxFrameSize) return fail(kErrFrameInvalid);

  dst.resize(total);
  uint8_t* p = dst.data();
  // The length field counts the payload alone. An end frame states 0 although 32 digest bytes
  // follow, and the decoder relies on that.
  write_header(p, kind, id, offset, payload.size());
  if (!payload.empty()) std::memcpy(p + kFrameHeaderSize, payload.data(), payload.size());
  if (!digest.empty()) {
    std::memcpy(p + kFrameHeaderSize + payload.size(), digest.data(), digest.size());
  }
  return ok();
}

Status encode_data_frame_in_place(std::span<uint8_t> frame, ByteView id, uint64_t offset,
                                  size_t n) {
  // The upper bound on `n` is tested before the sum, so header size plus `n` cannot wrap.
  if (id.size() != 16 || n == 0 || n > kMaxDataPayload || frame.size() < kFrameHeaderSize + n) {
    return fail(kErrFrameInvalid);
  }
  write_header(frame.data(), kFrameData, id, offset, n);
  return ok();
}

Result<SecretBytes> encode_data_frame(uint8_t kind, std::string_view transfer_id, uint64_t offset,
                                      ByteView payload, ByteView digest) {
  if (!is_hex_text(transfer_id, 32)) return fail(kErrFrameInvalid);
  auto id = hex_decode(transfer_id);
  if (!id) return fail(kErrFrameInvalid);
  SecretBytes out;
  CADREM_TRY(encode_data_frame_with_id(out, kind, *id, offset, payload, digest));
  return out;
}

Result<FrameView> decode_frame_view(ByteView message) {
  // The header reads below dereference their results unchecked. This minimum guarantees them their
  // 3 + 16 + 8 + 4 = 31 bytes.
  if (message.size() < kFrameHeaderSize || message.size() > kMaxFrameSize) {
    return fail(kErrFrameInvalid);
  }
  ByteReader r(message);
  uint8_t magic = *r.u8(), version = *r.u8(), kind = *r.u8();
  if (magic != kFrameMagic || version != kFrameVersion) return fail(kErrFrameInvalid);
  if (kind < kFrameData || kind > kFrameCompleteAck) return fail(kErrFrameInvalid);
  ByteView id = *r.take(16);
  uint64_t offset = *r.u64();
  uint32_t length = *r.u32();
  if (r.remaining() < length) return fail(kErrFrameInvalid);
  // The digest is not covered by the length field, so an end frame is judged by its whole size: 63
  // - 31 leaves the 32 digest bytes. For the other kinds the length must use up the message, so a
  // payload of 100 needs exactly 131 bytes.
  if (kind == kFrameEnd) {
    if (length != 0 || message.size() != kEndFrameSize) return fail(kErrFrameInvalid);
  } else if (r.remaining() != length) {
    return fail(kErrFrameInvalid);
  }
  if (kind == kFrameData && (length == 0 || length > kMaxDataPayload)) {
    return fail(kErrFrameInvalid);
  }
  ByteView payload = *r.take(length);
  if (kind == kFrameAbort && !known_abort_reason(payload)) return fail(kErrFrameInvalid);

  FrameView f;
  f.kind = kind;
  f.id = id;
  f.offset = offset;
  f.payload = payload;
  if (kind == kFrameEnd) f.digest = r.rest();
  return f;
}

Result<WireFrame> decode_data_frame(ByteView message) {
  CADREM_ASSIGN(FrameView v, decode_frame_view(message));
  WireFrame f;
  f.kind = v.kind;
  f.transfer_id = hex_encode(v.id);
  f.offset = v.offset;
  f.payload = SecretBytes(v.payload);
  if (v.kind == kFrameEnd) f.digest = SecretBytes(v.digest);
  return f;
}

Error peer_cancel_error(ByteView reason) {
  std::string_view r = as_chars(reason);
  if (r == kAbortSourceChanged) return Error(kErrPeerSourceChanged);
  if (r == kAbortTransferFailed) return Error(kErrPeerFailed);
  return Error(kErrCancelled);
}

Error peer_cancel_error(const WireFrame& abort) { return peer_cancel_error(abort.payload.view()); }

// Rounds up by looking at the remainder instead of adding to `size` first, which could wrap near
// the top of the range. 12,257 bytes give 1 chunk, 12,258 give 2 and an empty file gives 0.
uint64_t data_frame_chunks(uint64_t size) {
  return size / kMaxDataPayload + (size % kMaxDataPayload != 0 ? 1 : 0);
}

Result<uint64_t> data_frame_budget_limit(uint64_t size) {
  uint64_t chunks = data_frame_chunks(size);
  // Doubling would wrap from 2^63 on, and the second test stops the addition of 4,096 from
  // wrapping. For 1,000,000 bytes there are 82 chunks, so the limit is 164 + 4,096 = 4,260.
  if (chunks >= (uint64_t{1} << 63)) return fail(kErrFrameBudgetExhausted);
  uint64_t twice = 2 * chunks;
  if (twice >= UINT64_MAX - 4096 + 1) return fail(kErrFrameBudgetExhausted);
  return twice + 4096;
}

}  // namespace cadrem::filetransfer
