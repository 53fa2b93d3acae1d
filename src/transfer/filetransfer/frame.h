// The binary data frames a file crosses the link in, interleaved with the control records on
// the payload channel. The first byte tells them apart.
//
//   0       1         2      3                19       27             31           31+L
//   +-------+---------+------+----------------+--------+--------------+------------+--------+
//   | 0x46  | version | kind | transfer id    | offset | payload len L| payload    | digest |
//   | "F"   |  0x01   | 1..6 | 16 bytes       | u64 BE | u32 BE       | L bytes    | 32 (end)|
//   +-------+---------+------+----------------+--------+--------------+------------+--------+
//
//   kind  name          offset field                 payload                      frame size
//   1     data          position of its first byte   1..12,257 file bytes         32..12,288
//   2     end           the file size                none (digest follows)        63
//   3     abort         0                            "", SOURCE_CHANGED,          31, 45, 46
//                                                    TRANSFER_FAILED
//   4     ack           bytes received in order      none                         31
//   5     complete      the file size, committed     none                         31
//   6     complete-ack  the size, echoed             none                         31
//
// A full data frame is exactly one payload-channel message (12,288 bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::filetransfer {

inline constexpr uint8_t kFrameMagic = 0x46;
inline constexpr uint8_t kFrameVersion = 0x01;
inline constexpr size_t kFrameHeaderSize = 31;
inline constexpr size_t kMaxFrameSize = 16'384;
inline constexpr size_t kMaxDataPayload = 12'257;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kEndFrameSize = kFrameHeaderSize + kDigestSize;

enum FrameKind : uint8_t {
  kFrameData = 1,
  kFrameEnd = 2,
  kFrameAbort = 3,
  kFrameAck = 4,
  kFrameComplete = 5,
  kFrameCompleteAck = 6,
};

// Abort payloads: an empty one is a user's cancellation.
inline constexpr std::string_view kAbortSourceChanged = "SOURCE_CHANGED";
inline constexpr std::string_view kAbortTransferFailed = "TRANSFER_FAILED";

struct WireFrame {
  uint8_t kind = 0;
  // 32 lower-case hexadecimal digits.
  std::string transfer_id;
  uint64_t offset = 0;
  // Copies owned by the frame, wiped when it dies.
  SecretBytes payload;
  SecretBytes digest;  // kind 2 only
};

// A decoded frame whose id, payload and digest are views into the message it was read from.
struct FrameView {
  uint8_t kind = 0;
  ByteView id;  // 16 bytes
  uint64_t offset = 0;
  ByteView payload;
  ByteView digest;  // kind 2 only
};

// Builds one frame into `dst` (resized; no allocation when its capacity suffices). Refuses with
// "FILE_TRANSFER_FRAME_INVALID", leaving `dst` empty: an id other than 16 bytes, a kind outside
// 1..6, a data payload outside 1..12,257 bytes, a payload on kinds other than data and abort, an
// abort payload other than the two reasons, a digest other than 32 bytes on an end frame or any
// digest elsewhere, and a frame over 16,384 bytes.
Status encode_data_frame_with_id(SecretBytes& dst, uint8_t kind, ByteView id, uint64_t offset,
                                 ByteView payload, ByteView digest);
// A data frame built where its payload already is: the `n` bytes at frame[31..31+n) get their
// header written in front of them, so a chunk read straight into a frame buffer is never
// copied. The same refusals as above for the id and the payload's length, and for a buffer
// shorter than the frame.
Status encode_data_frame_in_place(std::span<uint8_t> frame, ByteView id, uint64_t offset, size_t n);
// As above from the 32-digit id (either case) into a new buffer.
Result<SecretBytes> encode_data_frame(uint8_t kind, std::string_view transfer_id, uint64_t offset,
                                      ByteView payload, ByteView digest);
// Refuses ("FILE_TRANSFER_FRAME_INVALID") a wrong size, magic, version or kind, a length field
// that does not add up exactly, an end frame other than 63 bytes, a data payload outside
// 1..12,257 bytes and an unknown abort reason. Kinds 4 to 6 with a payload decode (their readers
// ignore it).
Result<WireFrame> decode_data_frame(ByteView message);
// The same checks, without copying anything out of `message`.
Result<FrameView> decode_frame_view(ByteView message);

// The error an abort frame's reason stands for ("FILE_TRANSFER_CANCELLED",
// "FILE_TRANSFER_PEER_SOURCE_CHANGED" or "FILE_TRANSFER_PEER_FAILED").
Error peer_cancel_error(const WireFrame& abort);
Error peer_cancel_error(ByteView reason);

// Data frames a receiver accepts over a transfer's whole life, across every resumption:
// 2 x ceil(size / 12,257) + 4,096. The chunk count uses 12,257 whatever the offer's chunk size,
// so a peer's small frames cannot raise the bound. "FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED" on
// overflow.
Result<uint64_t> data_frame_budget_limit(uint64_t size);
// ceil(size / 12,257).
uint64_t data_frame_chunks(uint64_t size);

}  // namespace cadrem::filetransfer
