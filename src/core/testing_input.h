// Test helper (header only; production code never includes it): a byte input that hands out a
// fixed text in pieces, then ends, fails, or stays open until the reader's context ends.
#pragma once

#include <algorithm>
#include <string>

#include "core/line_reader.h"

namespace cadrem::testing {

class TextInput : public ByteInput {
 public:
  enum End { kEnds, kFails, kStaysOpen };
  static constexpr std::string_view kReadFailed = "TEST_READ_FAILED";

  explicit TextInput(std::string text, End end = kEnds, size_t piece = 1000)
      : text_(std::move(text)), end_(end), piece_(piece) {}
  Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override {
    if (pos_ == text_.size()) {
      if (end_ == kEnds) return size_t{0};
      if (end_ == kFails) return fail(kReadFailed);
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
  End end_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace cadrem::testing
