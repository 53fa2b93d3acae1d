// Byte streams between the terminal's parts: readers and writers, an in-memory reader, a
// synchronous in-process pipe, and what a terminal view offers besides its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/pipe.h"
#include "core/queue.h"
#include "terminal/sshterminal/backend.h"

namespace cadrem::sshterminal {

class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or an error: kErrEndOfInput at the end of the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All of `data`, or an error.
  virtual Result<size_t> write(ByteView data) = 0;
};

// A reader whose close ends a read in progress.
class ClosableReader : public Reader {
 public:
  virtual Status close() = 0;
};

// Reads bytes held in memory; knows what remains.
class BufferReader final : public Reader {
 public:
  explicit BufferReader(Bytes data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  size_t remaining() const;

 private:
  mutable std::mutex m_;
  Bytes data_;
  size_t offset_ = 0;
};

// A synchronous in-process pipe (core's, behind this package's reader and writer): a write
// returns once readers have taken all of it, so a slow reader holds the writer back instead of
// growing a buffer.
class Pipe {
 public:
  Pipe() = default;

  class ReadEnd final : public ClosableReader {
   public:
    Result<size_t> read(std::span<uint8_t> buf) override;
    // Later writes fail with kErrClosed.
    Status close() override;

   private:
    friend class Pipe;
    explicit ReadEnd(std::shared_ptr<cadrem::Pipe::ReadEnd> r) : r_(std::move(r)) {}
    std::shared_ptr<cadrem::Pipe::ReadEnd> r_;
  };
  class WriteEnd final : public Writer {
   public:
    Result<size_t> write(ByteView data) override;
    // Readers see the end of the stream (or `error`) once the written bytes are read.
    void close(std::optional<Error> error = std::nullopt);

   private:
    friend class Pipe;
    explicit WriteEnd(std::shared_ptr<cadrem::Pipe::WriteEnd> w) : w_(std::move(w)) {}
    std::shared_ptr<cadrem::Pipe::WriteEnd> w_;
  };

  std::shared_ptr<ReadEnd> reader() const {
    return std::shared_ptr<ReadEnd>(new ReadEnd(pipe_.reader()));
  }
  std::shared_ptr<WriteEnd> writer() const {
    return std::shared_ptr<WriteEnd>(new WriteEnd(pipe_.writer()));
  }

 private:
  cadrem::Pipe pipe_;
};

// What a terminal view offers besides reading and writing (a reader that is also a view).
class TerminalView {
 public:
  virtual ~TerminalView() = default;
  // On before the session starts, off when it ends.
  virtual Status interactive(bool on) = 0;
  // New sizes the user chose; closed when the view ends.
  virtual Queue<Size>& resize_events() = 0;
  virtual Size size() = 0;
};

// An input whose blocked read ends with the context: a closable reader is closed once, when the
// context ends or `close` is called (which first detaches it from the context); an in-memory
// reader needs nothing. Any other reader is kErrArguments.
struct CancellableInput {
  Reader* reader = nullptr;
  std::function<void()> close;
};
Result<CancellableInput> cancellable_input(const Context& ctx, Reader* reader);

// Serialises whole writes to one writer across several users.
class SynchronizedWriter final : public Writer {
 public:
  SynchronizedWriter(std::shared_ptr<std::mutex> mu, Writer* w) : mu_(std::move(mu)), w_(w) {}
  Result<size_t> write(ByteView data) override {
    std::lock_guard lock(*mu_);
    return w_->write(data);
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  Writer* w_;
};

}  // namespace cadrem::sshterminal
