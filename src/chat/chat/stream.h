// A reliable, ordered, bidirectional byte stream: a TCP connection, the byte-stream face of a
// payload channel, or TLS over either.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/steady_clock.h"

namespace cadrem::chat {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte, or "CHAT_STREAM_ENDED" at the end of the stream. One reader at a time.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // All of `data`, or the error with nothing more written. Writers may call from several tasks.
  virtual Status write(ByteView data) = 0;
  // Idempotent; wakes a blocked read or write.
  virtual void close() = 0;
  // One deadline for both directions, on clock(); nullopt clears it.
  virtual void set_deadline(std::optional<SteadyTime> t) = 0;
  // The clock the deadlines are on; it outlives the stream.
  virtual const SteadyClock& clock() const = 0;
};

using Stream = std::shared_ptr<ByteStream>;

// Reads exactly out.size() bytes.
Status read_full(ByteStream& s, std::span<uint8_t> out);

}  // namespace cadrem::chat
