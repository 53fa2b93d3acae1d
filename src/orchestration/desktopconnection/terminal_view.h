// The terminal view between the page and a terminal session: the page's typed chunks and sizes
// going in, the shell's output kept for the page's polled reads with absolute cursors. Private
// to the package.
//
// Locks: `mu_` guards the output and its cursors; `write_mu_` serialises the session's writers
// and is taken before `mu_`; `size_mu_` makes a size change one replace. None of them is held
// while a caller's lock is taken, and the record's lock is never held while one is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/io.h"

namespace cadrem::desktopconnection {

inline constexpr size_t kTerminalInputChunks = 16;
inline constexpr size_t kTerminalOutputBytes = 131'072;
inline constexpr size_t kTerminalReadBytes = 32'768;

inline constexpr std::string_view kErrTerminalCursorInvalid = "TERMINAL_OUTPUT_CURSOR_INVALID";
inline constexpr std::string_view kErrTerminalBackpressure = "TERMINAL_INPUT_BACKPRESSURE";

class TerminalView final : public sshterminal::ClosableReader,
                           public sshterminal::Writer,
                           public sshterminal::TerminalView {
 public:
  explicit TerminalView(Context ctx);
  ~TerminalView() override;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // The session's input: the next queued chunk (or its rest); end of input once closed.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // Closes the view once; later calls do nothing.
  Status close() override;
  bool closed() const { return closed_.is_set(); }

  // The joiner's output: waits while the buffer is full until the page has read.
  Result<size_t> write(ByteView data) override;
  // The provider's copy of the output: never waits, drops the oldest bytes.
  void observe(ByteView data);

  Status interactive(bool) override { return ok(); }
  Queue<sshterminal::Size>& resize_events() override { return resize_; }
  sshterminal::Size size() override { return {100, 28}; }

  // The page's side. Neither input call waits.
  Status offer_input(Bytes chunk);
  void replace_size(sshterminal::Size size);
  Result<TerminalOutput> read_output(uint64_t after, bool provider);

  // What passed through the view, for the history: every output byte written or observed, and
  // the input the session took (counts only).
  uint64_t output_bytes();
  uint64_t input_bytes() const { return input_taken_.load(); }

 private:
  // A fixed ring of the buffered output.
  void append_locked(ByteView data) REQUIRES(mu_);
  void drop_front_locked(size_t n) REQUIRES(mu_);

  const Context ctx_;
  Context wake_ctx_;  // ends with the view's context or its close
  Canceler wake_cancel_;
  Queue<Bytes> input_{kTerminalInputChunks};
  Queue<sshterminal::Size> resize_{1};
  Queue<bool> changed_{1};
  Event closed_;

  std::atomic<uint64_t> input_taken_{0};
  Mutex read_mu_;  // the session's reader
  Bytes remaining_ GUARDED_BY(read_mu_);
  size_t remaining_at_ GUARDED_BY(read_mu_) = 0;

  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  Mutex size_mu_;

  Mutex mu_;
  std::vector<uint8_t> ring_ GUARDED_BY(mu_) = std::vector<uint8_t>(kTerminalOutputBytes);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  uint64_t base_ GUARDED_BY(mu_) = 0;
  uint64_t delivered_ GUARDED_BY(mu_) = 0;
};

}  // namespace cadrem::desktopconnection
