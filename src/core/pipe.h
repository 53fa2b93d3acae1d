// An in-memory, unbuffered byte pipe between a writer and a reader task: a write returns once the
// reader has taken all of it, so a slow reader holds the writer back instead of growing a buffer,
// and a write fails at once when either end is closed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/line_reader.h"

namespace cadrem {

inline constexpr std::string_view kErrPipeClosed = "PIPE_CLOSED";

class Pipe {
 public:
  struct State;

  class ReadEnd final : public ByteInput {
   public:
    // Some bytes; 0 once the write end is closed and everything written is read (or the write
    // end's error); "PIPE_CLOSED" after this end was closed; the context's error when it ends.
    Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override;
    // A waiting and every later write fails with "PIPE_CLOSED", and so does a later read.
    void close();

   private:
    friend class Pipe;
    explicit ReadEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class WriteEnd final : public ByteOutput {
   public:
    // All of `text` once the reader took it; "PIPE_CLOSED" when either end is or gets closed
    // first. One write at a time: a second writer waits for the first.
    Status write(std::string_view text) override;
    Status write(ByteView data);
    // The reader sees the end of input (or `error`) once the written bytes are read. Later
    // closes change nothing.
    void close(std::optional<Error> error = std::nullopt);

   private:
    friend class Pipe;
    explicit WriteEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  Pipe();
  std::shared_ptr<ReadEnd> reader() const;
  std::shared_ptr<WriteEnd> writer() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cadrem
