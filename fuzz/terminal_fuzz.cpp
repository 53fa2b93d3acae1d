// Feeds one input to the terminal session's readers: the peer's hello (both roles), the lease,
// relay records and the desktop's options. Whatever a reader accepts must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "terminal/terminalsession/records.h"

using namespace cadrem;
using namespace cadrem::terminalsession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  for (bool own_provider : {false, true}) {
    if (auto h = parse_hello(input, own_provider)) {
      if (encode_hello(*h) != as_chars(input)) std::abort();
    }
  }
  for (int64_t minutes : {5, 60, -1}) {
    if (auto l = parse_lease(input, minutes)) {
      auto again = parse_lease(as_bytes(encode_lease(*l)), minutes);
      if (!again || again->seconds != l->seconds || again->expires != l->expires) std::abort();
    }
  }
  if (auto r = parse_relay(input)) {
    if (r->kind == RelayKind::kData && r->data.size() + 1 != size) std::abort();
  }
  (void)parse_options(as_chars(input));
  return 0;
}
