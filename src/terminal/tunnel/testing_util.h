// Shared fixtures of the tunnel's tests.
#pragma once

#include <chrono>
#include <string>

#include "core/encoding.h"
#include "core/random.h"
#include "records/featurecap/records.h"
#include "records/tcpresource/tcpresource.h"
#include "terminal/tunnel/grant.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::tunnel::testing {

// The channel secret both ends of a test share.
inline const Bytes kSecret(32, 0x42);

inline Bytes loopback_resource(uint32_t port = 22) {
  return *tcpresource::marshal(Descriptor{4, {127, 0, 0, 1}, port});
}

inline featurecap::Grant make_grant(uint32_t max_streams = 4, uint32_t max_bytes = 1 << 26,
                                    uint32_t valid_for_ms = 600000, Feature feature = kFeatureTcp) {
  featurecap::Grant g;
  g.generation = 3;
  g.request_id = Bytes(16, 0x11);
  g.grant_id = Bytes(16, 0x22);
  g.feature = feature;
  g.resource_descriptor = loopback_resource();
  g.valid_for_ms = valid_for_ms;
  g.max_streams = max_streams;
  g.max_bytes = max_bytes;
  return g;
}

inline Bytes stream_id(uint32_t n) {
  Bytes id(16, 0);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return id;
}

// An entropy source that gives out fewer bytes than asked.
struct FailingEntropy final : EntropySource {
  Status read(std::span<uint8_t>) override { return fail("ENTROPY_SHORT"); }
};

}  // namespace cadrem::tunnel::testing
