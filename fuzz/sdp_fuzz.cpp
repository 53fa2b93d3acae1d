// The SDP reader on arbitrary input: it must refuse or accept, never crash; an accepted
// description must survive writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool offer : {true, false}) {
    auto d = cadrem::rtc::parse_sdp(text, offer);
    if (!d) continue;
    auto again = cadrem::rtc::parse_sdp(cadrem::rtc::write_sdp(*d), offer);
    if (!again || again->candidates != d->candidates || again->fingerprint != d->fingerprint ||
        again->ice_ufrag != d->ice_ufrag)
      std::abort();
  }
  (void)cadrem::rtc::parse_candidate(text);
  return 0;
}
