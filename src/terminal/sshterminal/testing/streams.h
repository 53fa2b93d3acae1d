// Byte streams that tests stand at either end of a terminal.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/bytes.h"
#include "terminal/sshterminal/io.h"

namespace cadrem::sshterminal::testing {

// Collects what it is given.
struct StringWriter final : Writer {
  std::mutex m;
  std::string text;
  Result<size_t> write(ByteView data) override {
    std::lock_guard lock(m);
    text.append(as_chars(data));
    return data.size();
  }
};

// Keystrokes fed through a pipe; closable, so that a client can stop reading.
struct Keys final : ClosableReader {
  Pipe pipe;
  std::shared_ptr<Pipe::ReadEnd> in = pipe.reader();
  std::shared_ptr<Pipe::WriteEnd> feed = pipe.writer();
  Result<size_t> read(std::span<uint8_t> buf) override { return in->read(buf); }
  Status close() override { return in->close(); }
};

}  // namespace cadrem::sshterminal::testing
