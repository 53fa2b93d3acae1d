// The tunnel's console: a byte input read line by line on a task of its own, and a byte output
// that takes each message in one write (callers recognise messages by their texts).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"

namespace cadrem::tunnel {

inline constexpr size_t kInitialLineBuffer = 1024;
inline constexpr size_t kMaxLineBuffer = 65536;  // a line and its line feed

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // Some bytes, 0 at the end of input, or an error; returns once `ctx` ends at the latest.
  virtual Result<size_t> read(const Context& ctx, std::span<uint8_t> out) = 0;
};

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // All of `text`, or an error.
  virtual Status write(std::string_view text) = 0;
};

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

struct InputLine {
  std::string value;
  std::optional<Error> err;  // set on the last item: why the input ended
};

// Reads `input` on a task of its own until the input ends or `ctx` ends: a line ends at a line
// feed, one carriage return before it is dropped, a last line without one counts. A line that
// does not fit in 65,536 bytes with its line feed ends the input with
// "TUNNEL_INPUT_LINE_TOO_LONG"; the plain end is "TUNNEL_END_OF_INPUT".
class InputLines {
 public:
  InputLines(const Context& ctx, ConsoleInput& input);
  ~InputLines();  // ends the task and waits for it
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The next line, the error that ended the input, or the context's error.
  Result<std::string> next(const Context& ctx);

 private:
  void scan(ConsoleInput& input);

  Context ctx_;
  Canceler stop_;
  Queue<InputLine> lines_{1};
  TaskGroup task_;
};

}  // namespace cadrem::tunnel
