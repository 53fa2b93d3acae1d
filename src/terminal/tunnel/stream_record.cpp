/*
 * Parses a stream record, letting the kind byte decide which length is legal, and builds the short
 * records that end a direction or a whole stream.
 */
#include "terminal/tunnel/stream_record.h"

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {

Result<StreamRecord> unmarshal_stream_record(ByteView record, size_t largest) {
  if (record.empty() || record.size() > largest) return fail(kErrStreamRecordInvalid);
  StreamRecord out;
  out.kind = record[0];
  switch (out.kind) {
    case kRecordData:
      // A data record must carry at least one payload byte, so an empty write has no encoding.
      if (record.size() < 2) return fail(kErrStreamRecordInvalid);
      out.data = SecretBytes(record.subspan(1));
      return out;
    case kRecordHalfClose:
    case kRecordClose:
      if (record.size() != 1) return fail(kErrStreamRecordInvalid);
      return out;
    case kRecordReset:
      if (record.size() != 3) return fail(kErrStreamRecordInvalid);
      // Big-endian: bytes 0x01 0x02 give 0x0102, which is 258.
      out.reason = static_cast<uint16_t>(record[1] << 8 | record[2]);
      return out;
    default:
      return fail(kErrStreamRecordInvalid);
  }
}

Result<Bytes> marshal_terminal_record(uint8_t kind, uint16_t reason) {
  // A nonzero reason falls through to the refusal, as these kinds have no room to carry it.
  if ((kind == kRecordHalfClose || kind == kRecordClose) && reason == 0) return Bytes{kind};
  if (kind == kRecordReset)
    return Bytes{kind, static_cast<uint8_t>(reason >> 8), static_cast<uint8_t>(reason)};
  return fail(kErrStreamRecordInvalid);
}

}  // namespace cadrem::tunnel
