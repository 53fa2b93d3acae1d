// The records inside one encrypted tunnel stream; the first byte is the kind.
//
//   kind 1 data        | 1 | payload (1 to 16353 bytes) |
//   kind 2 half-close  | 2 |
//   kind 3 reset       | 3 | reason (u16, big-endian) |
//   kind 4 close       | 4 |
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::tunnel {

inline constexpr uint8_t kRecordData = 1;
inline constexpr uint8_t kRecordHalfClose = 2;
inline constexpr uint8_t kRecordReset = 3;
inline constexpr uint8_t kRecordClose = 4;

// The encrypted stream's largest plaintext, and so the largest record.
inline constexpr size_t kMaxStreamRecord = 16354;
inline constexpr size_t kMaxStreamPayload = kMaxStreamRecord - 1;

// Reset reasons.
inline constexpr uint16_t kResetLocalFailure = 1;
inline constexpr uint16_t kResetLedger = 2;
inline constexpr uint16_t kResetIdle = 3;
inline constexpr uint16_t kResetProtocol = 4;
inline constexpr uint16_t kResetContext = 5;

struct StreamRecord {
  uint8_t kind = 0;
  SecretBytes data;  // kind 1 only: a copy of the payload
  uint16_t reason = 0;
};

// Refuses with "TUNNEL_STREAM_RECORD_INVALID" an empty record, one over `largest`, an unknown
// kind or a wrong length for the kind.
Result<StreamRecord> unmarshal_stream_record(ByteView record, size_t largest = kMaxStreamRecord);
// Half-close and close with reason 0, or a reset; anything else is refused.
Result<Bytes> marshal_terminal_record(uint8_t kind, uint16_t reason);

}  // namespace cadrem::tunnel
