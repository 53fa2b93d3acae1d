// Reads one input as control-stream lines: each must decode as a request or a snapshot or be
// refused, and whatever decodes must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/networkconfig/records.h"

namespace {

template <typename T>
void round_trip(std::string_view line) {
  auto r = cadrem::networkconfig::from_json<T>(line);
  if (!r) return;
  auto again = cadrem::networkconfig::from_json<T>(cadrem::networkconfig::to_json(*r));
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    round_trip<cadrem::networkconfig::Request>(line);
    round_trip<cadrem::networkconfig::Snapshot>(line);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
