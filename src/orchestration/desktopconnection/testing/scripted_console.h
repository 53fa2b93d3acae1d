// Test helpers: a console that follows a script instead of connecting anywhere, and an entropy
// source that counts, so identifiers are known in advance.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue.h"
#include "core/random.h"
#include "orchestration/desktopconnection/manager.h"

namespace cadrem::desktopconnection::testing {

enum class Script {
  kEndAtOnce,        // returns without error
  kFail,             // returns the configured error
  kReadUntilClosed,  // reads its input until the pipe or the context ends
  kIgnoreContext,    // returns only once released
};

class ScriptedConsole final : public ConsoleRunner {
 public:
  explicit ScriptedConsole(Script script = Script::kReadUntilClosed) : script_(script) {}
  void set_script(Script s, std::string error_code = "CONSOLE_FAILED");
  // Lets every run under kIgnoreContext return.
  void release() { released_.set(); }
  // Each run's arguments, in the order the runs began.
  std::vector<ConsoleRequest> requests();
  // The lines the runs read, in order.
  std::vector<std::string> lines();
  // Set once a run has begun (the first one).
  const Event& began() const { return began_; }

  Status run(const Context& ctx, const ConsoleRequest& request, ByteInput& input,
             ByteOutput& output) override;

 private:
  std::mutex m_;
  Script script_;
  std::string error_code_ = "CONSOLE_FAILED";
  std::vector<ConsoleRequest> requests_;
  std::vector<std::string> lines_;
  Event began_;
  Event released_;
};

// Fills every read with the bytes 0, 1, 2, ... counting on across reads.
class CountingEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return ok();
  }

 private:
  std::atomic<uint8_t> next_{0};
};

}  // namespace cadrem::desktopconnection::testing
