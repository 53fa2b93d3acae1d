// The byte input and output of a line-oriented console, and its line reader: one task reads the
// input into a queue of depth 1, so the reader is at most one line ahead of its consumer.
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

namespace cadrem {

class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Some bytes, 0 at the end of input, or an error; returns once `ctx` ends at the latest.
  virtual Result<size_t> read(const Context& ctx, std::span<uint8_t> out) = 0;
};

class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // All of `text`, or an error.
  virtual Status write(std::string_view text) = 0;
};

inline constexpr size_t kMaxLineWithEnd = 65536;  // a line and its line feed

struct LineItem {
  std::string line;
  std::optional<Error> err;  // set on the last item: why the input ended
};

// How one console's reader reports its ends, by error code.
struct LineReaderCodes {
  std::string_view too_long;      // a line that does not fit
  std::string_view read_failed;   // empty: the input's own error
  std::string_view end_of_input;  // empty: the queue only closes
  std::string_view closed;        // what next() gives once the queue is closed and empty
};

struct LineReaderOptions {
  LineReaderCodes codes;
  bool trim = false;  // lines without their leading and trailing Unicode white space
};

// Lines end at a line feed; one carriage return before it is dropped; a last line without one
// counts when it is not empty. A line that does not fit in 65,536 bytes with its line feed, a
// failed read or the end of input queues its last item (as the codes say) and closes the queue;
// the end of the reader's context closes it with no item. What is left unread is wiped.
class LineReader {
 public:
  LineReader(const Context& ctx, ByteInput& input, LineReaderOptions options);
  ~LineReader();  // ends the task and waits for it
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Queue<LineItem>& queue() { return lines_; }
  // The next line or the last item's error; the context's error once it has ended; the closed
  // code once the queue is closed.
  Result<std::string> next(const Context& ctx);
  // Whether the reader stopped because its context ended (not at the end of the input).
  bool stopped_by_context() const { return stopped_by_context_; }

 private:
  void scan(ByteInput& input);
  bool hand_over(std::string_view line);
  void finish(std::optional<Error> last);

  const LineReaderOptions options_;
  Context ctx_;
  Canceler stop_;
  Queue<LineItem> lines_{1};
  std::atomic<bool> stopped_by_context_{false};
  TaskGroup task_;
};

}  // namespace cadrem
