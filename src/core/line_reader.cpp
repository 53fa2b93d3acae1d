/*
 * Turns a byte stream into lines on a background task. scan cuts its buffer at line feeds,
 * hand_over strips each line and pushes it to the queue, and finish may add a closing error before
 * it closes the queue. next takes the items out on the consumer's side.
 */
#include "core/line_reader.h"

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "core/white_space.h"

namespace cadrem {
namespace {

constexpr size_t kReadChunk = 4096;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(const Context& ctx, ByteInput& input, LineReaderOptions options)
    : options_(options) {
  // The derived context lets the destructor stop the task without ending the caller's. `input` is
  // held by reference and must outlive the task.
  auto [c, cancel] = Context::with_cancel(ctx);
  ctx_ = c;
  stop_ = cancel;
  task_.spawn([this, &input] { scan(input); });
}

LineReader::~LineReader() {
  // Cancel before joining, since the task may be blocked in a push or a read until its context
  // ends.
  stop_();
  task_.join();
}

bool LineReader::hand_over(std::string_view line) {
  line = without_cr(line);
  if (options_.trim) line = trim_white_space(line);
  if (lines_.push(ctx_, LineItem{std::string(line), std::nullopt})) return true;
  stopped_by_context_ = true;
  return false;
}

// The last item goes only to a reader still listening: once the context has ended, the queue
// just closes.
void LineReader::finish(std::optional<Error> last) {
  if (ctx_.done()) {
    stopped_by_context_ = true;
  } else if (last) {
    ignore_result(lines_.push(ctx_, LineItem{"", std::move(last)}),
                  "fails only once the reader's context has ended, when nobody reads");
  }
  lines_.close();
}

void LineReader::scan(ByteInput& input) {
  std::string buf;
  buf.reserve(kReadChunk);
  uint8_t chunk[kReadChunk];
  const LineReaderCodes& codes = options_.codes;
  auto code = [](std::string_view c) -> std::optional<Error> {
    if (c.empty()) return std::nullopt;
    return Error(c);
  };
  std::optional<Error> last;
  for (;;) {
    size_t start = 0;
    bool stopped = false;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!hand_over(std::string_view(buf).substr(start, nl - start))) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // Erased once after the loop, because the views handed over point into buf. With "a\nb\nc", a
    // and b are gone, start is 4 and c stays.
    buf.erase(0, start);
    if (buf.size() >= kMaxLineWithEnd) {
      last = code(codes.too_long);
      break;
    }
    // At least 1, since a full buffer was refused above; a zero-length read could pass for the end
    // of input. With 65,000 bytes buffered it is 536.
    const size_t room = std::min(sizeof chunk, kMaxLineWithEnd - buf.size());
    auto got = input.read(ctx_, std::span<uint8_t>(chunk, room));
    if (!got) {
      last =
          codes.read_failed.empty() ? std::optional<Error>(got.error()) : code(codes.read_failed);
      break;
    }
    if (*got == 0) {
      if (!buf.empty() && !hand_over(buf)) break;
      last = code(codes.end_of_input);
      break;
    }
    buf.append(reinterpret_cast<const char*>(chunk), *got);
  }
  secure_wipe(buf.data(), buf.size());
  secure_wipe(chunk, sizeof chunk);
  finish(std::move(last));
}

Result<std::string> LineReader::next(const Context& ctx) {
  auto item = lines_.pop(ctx);
  if (!item) {
    // The caller's context comes first, as its end also makes pop fail.
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (item.error().is(kQueueClosed)) return fail(options_.codes.closed);
    return fail(item.error());
  }
  if (item->err) return std::unexpected(*item->err);
  return std::move(item->line);
}

}  // namespace cadrem
