// The tunnel's console: a byte input read line by line on a task of its own, and a byte output
// that takes each message in one write (callers recognise messages by their texts).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/line_reader.h"

namespace cadrem::tunnel {

using ConsoleInput = ByteInput;
using ConsoleOutput = ByteOutput;

// A file descriptor the caller owns and keeps open while in use.
class FdInput final : public ConsoleInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override;

 private:
  const int fd_;
};

class FdOutput final : public ConsoleOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status write(std::string_view text) override;

 private:
  const int fd_;
};

// Core's line reader with the tunnel's codes: a line that does not fit in 65,536 bytes with its
// line feed ends the input with "TUNNEL_INPUT_LINE_TOO_LONG", the plain end is
// "TUNNEL_END_OF_INPUT", and a failed read ends it with the input's own error.
class InputLines : public LineReader {
 public:
  InputLines(const Context& ctx, ConsoleInput& input);
};

}  // namespace cadrem::tunnel
