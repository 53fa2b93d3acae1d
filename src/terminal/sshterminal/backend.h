// What a terminal runs: a back-end knows which shell to run, as which user and where, and starts
// one process per call; a process is that shell as a byte stream with a size, an exit code and a
// close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"

namespace cadrem::sshterminal {

inline constexpr uint32_t kMaxTerminalSide = 1000;

// In JSON the keys are "Columns" and "Rows".
struct Size {
  uint32_t columns = 0;
  uint32_t rows = 0;
  bool valid() const {
    return columns >= 1 && columns <= kMaxTerminalSide && rows >= 1 && rows <= kMaxTerminalSide;
  }
  friend bool operator==(const Size&, const Size&) = default;
};

// A terminal that names no size of its own.
inline constexpr Size kDefaultSize{80, 24};

// JSON keys "account", "shell", "directory".
struct Details {
  std::string account;
  std::string shell;
  std::string directory;
  friend bool operator==(const Details&, const Details&) = default;
};

class Process {
 public:
  struct Exit {
    uint32_t code = 0;
    // Absent after an ordinary exit.
    std::optional<Error> error;
  };

  virtual ~Process() = default;
  // Ends the process if it still runs, waits until reaping is complete and returns wait()'s error.
  virtual Status close() = 0;
  // The next bytes of terminal output (at least one); kErrEndOfInput once the process has ended
  // and its output is drained, kErrClosed after close.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual Status resize(Size size) = 0;
  // Blocks until the process has been reaped; any number of callers may wait.
  virtual Exit wait() = 0;
  // Terminal input; all of it or an error.
  virtual Result<size_t> write(ByteView data) = 0;

  // For a caller that serves the process from an event loop of its own: a descriptor that polls
  // readable when output waits or has ended, or -1 when only the blocking calls above serve.
  virtual int ready_fd() const { return -1; }
  // Without blocking: output as read() gives it, but 0 bytes when none waits.
  virtual Result<size_t> read_now(std::span<uint8_t> buf);
  // Without blocking: as much of `data` as the terminal takes now (0 bytes when it is full).
  virtual Result<size_t> write_now(ByteView data);
};

// The longest command a client may give, in bytes.
inline constexpr size_t kMaxCommand = 4096;

class Backend {
 public:
  virtual ~Backend() = default;
  // What the back-end grants, shown to the user before approval.
  virtual std::string description() const = 0;
  // An empty command is an interactive shell; otherwise the shell runs the command and the
  // process ends with it. The process lives until it ends, `ctx` ends or it is closed.
  virtual Result<std::unique_ptr<Process>> start(const Context& ctx, Size size,
                                                 std::string_view command) = 0;
  // Back-ends that can say what they run.
  virtual std::optional<Details> details() const { return std::nullopt; }
};

// The back-end's details, or empty ones when it offers none.
Details backend_details(const Backend& backend);

// The current user's shell: "bash" (/bin/bash) or "sh" (/bin/sh), started on a pseudo terminal in
// `directory` (empty: the home folder). Refused under euid 0.
Result<std::shared_ptr<Backend>> new_backend_at(std::string_view shell, std::string_view directory);

// Fails with the elevation text when the program runs as root.
Status ordinary_user();

}  // namespace cadrem::sshterminal
