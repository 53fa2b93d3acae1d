// Feeds one input to the strict JSON readers: the value tree, signals, ICE candidates and signal
// envelopes. Whatever a reader accepts must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "core/json.h"
#include "peer/signaling/envelope.h"
#include "peer/signaling/signaling.h"

namespace {

using namespace cadrem;
using namespace cadrem::signaling;

std::string candidate_json(const ICECandidateInit& c) {
  json::Writer w;
  write_json(w, c);
  return w.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);

  (void)json::parse(input);

  if (auto signal = parse_signal_json(input)) {
    const std::string text = to_json(*signal);
    auto back = parse_signal_json(text);
    if (!back || !(*back == *signal) || to_json(*back) != text) std::abort();
    (void)signal->validate();
  }

  if (auto candidate = parse_ice_candidate_json(input)) {
    const std::string text = candidate_json(*candidate);
    auto back = parse_ice_candidate_json(text);
    if (!back || !(*back == *candidate)) std::abort();
  }

  if (auto envelope = parse_envelope_json(input)) {
    const std::string text = write_envelope_json(*envelope);
    auto back = parse_envelope_json(text);
    if (!back || !(*back == *envelope)) std::abort();
  }
  return 0;
}
