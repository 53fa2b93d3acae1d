// The one cryptographically secure random source (getrandom), and an injectable entropy source
// for the few places that take one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem {

class EntropySource {
 public:
  virtual ~EntropySource() = default;
  // Fills the whole span or fails; a short read is an error.
  virtual Status read(std::span<uint8_t> out) = 0;
};

// The system's source.
EntropySource& system_entropy();

// Fills `out` from the system source. Fails only if the kernel refuses (never silently short).
Status random_fill(std::span<uint8_t> out);
Bytes random_bytes(size_t n);
SecretBytes random_secret(size_t n);
// 16 random bytes as 32 lower-case hexadecimal digits (connection, session, transfer ids).
std::string random_hex_id();
// Uniform in [0, bound) without modulo bias; bound > 0.
uint64_t random_uniform(uint64_t bound);

}  // namespace cadrem
