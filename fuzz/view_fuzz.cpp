// What a page sends to a connection's views. At an even first byte, the rest is one video socket
// client message: text is a keyframe request only when it is exactly "keyframe", binary must be
// a receiver report ("CVR4") within its limits, as the socket judges them. At an odd one, the
// rest is a run of terminal view steps: the shell's output, the page's reads at its cursors and
// its input chunks. A read must hand back exactly the output stream's bytes at its cursor, and a
// cursor outside the kept output must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/context.h"
#include "orchestration/desktopconnection/terminal_view.h"
#include "screen/screenvideo/protocol.h"

namespace {

using namespace cadrem;
using namespace cadrem::desktopconnection;

void check(bool ok) {
  if (!ok) std::abort();
}

void video(bool text, ByteView message) {
  if (text) {
    (void)(as_chars(message) == "keyframe");
    return;
  }
  auto r = screenvideo::parse_receiver_report(message);
  if (!r) return;
  check(message.size() == 12 && std::memcmp(message.data(), "CVR4", 4) == 0);
  check(r->pending <= 128 && r->delay_ms <= 2000);
  auto back = screenvideo::receiver_report_message(*r);
  check(back.size() == message.size() && std::memcmp(back.data(), message.data(), 12) == 0);
}

class Steps {
 public:
  explicit Steps(ByteView in) : in_(in) {}
  bool more() const { return !in_.empty(); }
  uint8_t byte() {
    if (in_.empty()) return 0;
    uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }

 private:
  ByteView in_;
};

void terminal(ByteView input) {
  TerminalView view(Context::background());
  Steps s(input);
  std::string stream;  // every byte the shell wrote, by absolute position
  uint64_t kept_from = 0;  // the oldest position the view may still hold
  uint64_t next = 0;       // the cursor the last read gave
  std::string typed;       // the page's input not yet taken by the session
  while (s.more()) {
    const uint8_t op = s.byte();
    switch (op % 5) {
      case 0: {  // output: a run of one byte, up to 64 KiB, 4 MiB in all
        const size_t n = static_cast<size_t>(s.byte()) * 256 + s.byte();
        const char c = static_cast<char>(s.byte());
        if (stream.size() + n > (size_t{4} << 20)) break;
        view.observe(as_bytes(std::string(n, c)));
        stream.append(n, c);
        break;
      }
      case 1:
      case 2: {  // the page reads at the last cursor, or one of its choosing
        const bool provider = op & 8;
        const uint64_t after = op % 5 == 1 ? next : s.u64() % (stream.size() + 2);
        auto out = view.read_output(after, provider);
        if (!out) {
          check(out.error().is(kErrTerminalCursorInvalid));
          break;
        }
        const uint64_t start = after + out->skipped;
        check(start <= stream.size() && start >= kept_from);
        check(out->data.size() <= kTerminalReadBytes);
        check(out->next == start + out->data.size());
        check(out->data.empty() ||
              std::memcmp(out->data.data(), stream.data() + start, out->data.size()) == 0);
        check(out->skipped == 0 || provider);
        kept_from = start;
        next = out->next;
        break;
      }
      case 3: {  // input from the page
        Bytes chunk(s.byte() + size_t{1});
        for (auto& b : chunk) b = s.byte();
        const std::string text(as_chars(chunk));
        auto st = view.offer_input(std::move(chunk));
        if (st) {
          typed += text;
        } else {
          check(st.error().is(kErrTerminalBackpressure));
        }
        break;
      }
      default: {  // the session takes some input, in the order the page gave it
        uint8_t buf[64];
        const size_t want = s.byte() % sizeof buf + 1;
        if (typed.empty()) break;  // a read would wait for the page
        auto got = view.read(std::span<uint8_t>(buf, want));
        check(got && *got >= 1 && *got <= want && *got <= typed.size());
        check(std::memcmp(buf, typed.data(), *got) == 0);
        typed.erase(0, *got);
        break;
      }
    }
  }
  (void)view.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    video(data[0] & 2, rest);
  } else {
    terminal(rest);
  }
  return 0;
}
