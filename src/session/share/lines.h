// The console's byte input and output, and the line reader: one task per run reads the input
// into a queue of depth 1, so it is at most one line ahead.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"

namespace cadrem::share {

inline constexpr size_t kFirstLineBuffer = 4096;
inline constexpr size_t kMaxLine = 65536;  // a line with its line end

class Input {
 public:
  virtual ~Input() = default;
  // Some bytes, 0 at the end of input, or an error; returns once `ctx` ends at the latest.
  virtual Result<size_t> read(const Context& ctx, std::span<uint8_t> out) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // All of `text`, or an error.
  virtual Status write(std::string_view text) = 0;
};

struct InputResult {
  std::string line;  // trimmed
  std::optional<Error> err;
};

// `s` without leading and trailing characters of the Unicode White_Space property; bytes that
// are not valid UTF-8 stop the trim.
std::string_view trim_space(std::string_view s);

// Lines end at a line feed; a carriage return before it is dropped; a last line without one
// counts when it is not empty. A read error or a line that does not fit in 65,536 bytes with
// its end queues "SHARE_INPUT_INVALID" and closes the queue; the end of input closes it.
class LineReader {
 public:
  LineReader(const Context& ctx, Input& input);
  ~LineReader();  // ends the task and waits for it
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Queue<InputResult>& queue() { return lines_; }
  // The next line; the context's error when it ends first, "SHARE_INPUT_CLOSED" once the queue
  // is closed, or the item's error.
  Result<std::string> next(const Context& ctx);
  // Whether the reader stopped because its context ended (not at the end of the input).
  bool stopped_by_context() const { return stopped_by_context_; }

 private:
  void scan(Input& input);
  bool hand_over(InputResult item);

  Context ctx_;
  Canceler stop_;
  Queue<InputResult> lines_{1};
  std::atomic<bool> stopped_by_context_{false};
  TaskGroup task_;
};

}  // namespace cadrem::share
