// Test support: two peers joined directly on loopback (no ICE servers) with a payload channel
// over their control channels; closing a channel closes its peer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/context.h"
#include "core/random.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::screenvideo::testing {

// The channels stay null until connect() has fully succeeded, and close() relies on that to work
// after a failed or absent connect().
struct PayloadPeers {
  webrtcpeer::testing::PeerPair pair;
  std::shared_ptr<webrtcpeer::Peer> provider_peer, viewer_peer;
  std::shared_ptr<payload::Channel> provider, viewer;

  // A failed assertion only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void connect(const Context& ctx) {
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    provider_peer = pair.initiator;
    viewer_peer = pair.joiner;
    SecretBytes secret = random_secret(32);
    // The joiner opens on a second thread while the initiator opens on this one, so neither open
    // has to return before the other starts.
    auto joined = std::async(std::launch::async, [&] {
      return payload::Channel::open(ctx, viewer_peer, secret.view(), payload::kRoleJoiner,
                                    system_entropy(), real_steady_clock());
    });
    auto opened = payload::Channel::open(ctx, provider_peer, secret.view(), payload::kRoleInitiator,
                                         system_entropy(), real_steady_clock());
    // Both results are in before either is checked, so the two channels are set together or not at
    // all.
    auto other = joined.get();
    ASSERT_TRUE(opened) << webrtcpeer::testing::err(opened);
    ASSERT_TRUE(other) << webrtcpeer::testing::err(other);
    provider = *opened;
    viewer = *other;
  }
  void close() {
    if (provider) (void)provider->close();
    if (viewer) (void)viewer->close();
  }
  // Also runs after an explicit close(), so each channel may be closed twice.
  ~PayloadPeers() { close(); }
};

}  // namespace cadrem::screenvideo::testing
