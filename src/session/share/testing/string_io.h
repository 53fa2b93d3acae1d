// Test helpers: an input that hands out a fixed text in small pieces (then stays open until its
// context ends, or ends), and an output that keeps what was written.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>

#include "core/queue.h"
#include "session/share/lines.h"

namespace cadrem::share::testing {

class StringInput final : public Input {
 public:
  explicit StringInput(std::string text, bool stay_open = false, size_t piece = 1000)
      : text_(std::move(text)), stay_open_(stay_open), piece_(piece) {}
  Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override {
    if (pos_ == text_.size()) {
      if (!stay_open_) return size_t{0};
      ctx.wait();
      return fail(*ctx.err());
    }
    const size_t n = std::min({out.size(), piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool stay_open_;
  size_t piece_;
};

class StringOutput final : public Output {
 public:
  Status write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
    return ok();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace cadrem::share::testing
