#include "session/share/lines.h"

#include "core/utf8.h"
#include "session/share/errors.h"

namespace cadrem::share {
namespace {

bool white_space(uint32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

// The length of the code point that ends at `end`, or 0 when no valid one does.
size_t last_code_point(std::string_view s, size_t end, uint32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t at = end - len;
    if (utf8_decode(s.substr(at, len), cp) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  uint32_t cp = 0;
  while (!s.empty()) {
    const size_t n = utf8_decode(s, cp);
    if (n == 0 || !white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = last_code_point(s, s.size(), cp);
    if (n == 0 || !white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

LineReader::LineReader(const Context& ctx, Input& input) {
  auto [c, cancel] = Context::with_cancel(ctx);
  ctx_ = c;
  stop_ = cancel;
  task_.spawn([this, &input] { scan(input); });
}

LineReader::~LineReader() {
  stop_();
  task_.join();
}

bool LineReader::hand_over(InputResult item) {
  return static_cast<bool>(lines_.push(ctx_, std::move(item)));
}

void LineReader::scan(Input& input) {
  std::string buf;
  buf.reserve(kFirstLineBuffer);
  uint8_t chunk[kFirstLineBuffer];
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!hand_over(InputResult{std::string(trim_space(line)), std::nullopt})) {
        stopped_by_context_ = true;
        lines_.close();
        return;
      }
    }
    buf.erase(0, start);
    if (buf.size() >= kMaxLine) {
      // No line end within 65,536 bytes.
      if (!ctx_.done()) (void)hand_over(InputResult{"", Error(kErrInputInvalid)});
      lines_.close();
      return;
    }
    const size_t room = std::min(sizeof chunk, kMaxLine - buf.size());
    auto got = input.read(ctx_, std::span<uint8_t>(chunk, room));
    if (!got && ctx_.done()) {
      stopped_by_context_ = true;
      lines_.close();
      return;
    }
    if (!got) {
      (void)hand_over(InputResult{"", Error(kErrInputInvalid)});
      lines_.close();
      return;
    }
    if (*got == 0) {
      std::string_view line(buf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!buf.empty()) (void)hand_over(InputResult{std::string(trim_space(line)), std::nullopt});
      lines_.close();
      return;
    }
    buf.append(reinterpret_cast<const char*>(chunk), *got);
  }
}

Result<std::string> LineReader::next(const Context& ctx) {
  auto item = lines_.pop(ctx);
  if (!item) {
    if (item.error().is(kQueueClosed)) return fail(kErrInputClosed);
    return fail(item.error());
  }
  if (item->err) return fail(*item->err);
  return std::move(item->line);
}

}  // namespace cadrem::share
