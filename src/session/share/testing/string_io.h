// Test helpers: an input that hands out a fixed text in small pieces (then stays open until its
// context ends, or ends), and an output that keeps what was written.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/queue.h"
#include "core/testing_input.h"
#include "session/share/lines.h"

namespace cadrem::share::testing {

class StringInput final : public ::cadrem::testing::TextInput {
 public:
  explicit StringInput(std::string text, bool stay_open = false, size_t piece = 1000)
      : TextInput(std::move(text), stay_open ? kStaysOpen : kEnds, piece) {}
};

// Bytes written by the test as it goes; the end of input once closed.
class PipeInput final : public Input {
 public:
  void write(std::string text) { (void)chunks_.try_push(std::move(text)); }
  void close() { chunks_.close(); }
  Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override {
    if (rest_.empty()) {
      auto next = chunks_.pop(ctx);
      if (!next) {
        if (next.error().is(kQueueClosed)) return size_t{0};
        return fail(next.error());
      }
      rest_ = std::move(*next);
    }
    const size_t n = std::min(out.size(), rest_.size());
    std::copy_n(rest_.data(), n, out.data());
    rest_.erase(0, n);
    return n;
  }

 private:
  Queue<std::string> chunks_{64};
  std::string rest_;
};

class StringOutput final : public Output {
 public:
  Status write(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      text_ += text;
    }
    grew_.notify_all();
    return ok();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits (in real time, at most `limit`) until the output holds `needle`.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::string text_;
};

}  // namespace cadrem::share::testing
