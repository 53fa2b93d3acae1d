// The encrypted control record of a peer session and its associated data. Each record carries one
// capability, stream-control or lane-control record, sealed under the direction's key; the header
// fields are bound to the ciphertext through the associated data, which is the same record with
// the ciphertext's length in place of the ciphertext.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::controlrecord {

inline constexpr uint32_t kKind = 96;
inline constexpr size_t kAttemptIdSize = 16;
inline constexpr uint32_t kDirectionInitiator = 1;
inline constexpr uint32_t kDirectionJoiner = 2;
inline constexpr uint32_t kMinCiphertextLength = 16;  // the GCM tag alone
// With a five-byte generation and counter this fills the codec's 4096-byte frame exactly.
inline constexpr uint32_t kMaxCiphertextLength = 4061;

inline constexpr std::string_view kErrRecordInvalid = "PEER_SESSION_V2_CONTROL_RECORD_INVALID";
inline constexpr std::string_view kErrVersionMismatch =
    "PEER_SESSION_V2_CONTROL_RECORD_VERSION_MISMATCH";
inline constexpr std::string_view kErrNonCanonical = "PEER_SESSION_V2_CONTROL_RECORD_NON_CANONICAL";
inline constexpr std::string_view kErrGenerationInvalid =
    "PEER_SESSION_V2_CONTROL_GENERATION_INVALID";
inline constexpr std::string_view kErrAttemptIdInvalid =
    "PEER_SESSION_V2_CONTROL_ATTEMPT_ID_INVALID";
inline constexpr std::string_view kErrDirectionInvalid =
    "PEER_SESSION_V2_CONTROL_DIRECTION_INVALID";
inline constexpr std::string_view kErrCounterInvalid = "PEER_SESSION_V2_CONTROL_COUNTER_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID";

struct Header {
  uint32_t generation = 0;  // not range-checked
  Bytes attempt_id;         // 16 bytes
  uint32_t direction = 0;   // 1 initiator, 2 joiner
  uint32_t counter = 0;     // 1 or more
  uint32_t ciphertext_length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Frame {
  Header header;
  Bytes ciphertext;  // AES-256-GCM output with its 16-byte tag
  Bytes aad;         // computed from the header, never sent
};

Status validate_header(const Header& h);

// The associated data of a record with this header.
Result<Bytes> marshal_aad(const Header& h);
// The record as sent; the frame's aad is ignored.
Result<Bytes> marshal(const Frame& f);
// A received record, with its aad filled in.
Result<Frame> unmarshal(ByteView bytes);

}  // namespace cadrem::controlrecord
