// The DCEP decoder on arbitrary input: refuse or accept, never crash; whatever it accepts
// encodes back to the same bytes (apart from the reliability of reliable channels).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "peer/rtc/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cadrem::ByteView in(data, size);
  auto m = cadrem::rtc::decode_dcep(in);
  if (!m) return 0;
  auto again = cadrem::rtc::decode_dcep(cadrem::rtc::encode_dcep(*m));
  if (!again || again->index() != m->index()) std::abort();
  if (auto* o = std::get_if<cadrem::rtc::DcepOpen>(&*m)) {
    auto& b = std::get<cadrem::rtc::DcepOpen>(*again);
    if (b.label != o->label || b.protocol != o->protocol || b.channel_type != o->channel_type)
      std::abort();
  }
  return 0;
}
