// The byte stream a multiplexer session runs over.
#pragma once

#include <cstddef>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::yamux {

class Conn {
 public:
  virtual ~Conn() = default;
  // At least one byte, or an error (also at the end of the stream). Called by one task only.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // All of `data`, or an error. Called by one task only.
  virtual Status write(ByteView data) = 0;
  // Idempotent; wakes a blocked read or write.
  virtual void close() = 0;
};

}  // namespace cadrem::yamux
