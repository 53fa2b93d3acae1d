// Test helpers for links on 127.0.0.1: a configuration for the service a test started, with a
// loopback-only engine and no ICE server, and both ends of a link made at once.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/payload/channel.h"
#include "peer/rendezvous/testing/test_support.h"
#include "peer/rtc/engine.h"
#include "testing/raw_client.h"

namespace cadrem::nativepairing::testing {

using LinkResult = Result<std::unique_ptr<Link>>;
using ConnectFn = LinkResult (*)(const Context&, const Config&, ByteView, bool);

template <typename R>
std::string text_of(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

// Each call gets an engine of its own, so two links in one process are two devices.
inline Config loopback_config(const service::testing::ServiceChild& service,
                              const rendezvous::IssuerKeys& keys) {
  Config c(real_steady_clock(), system_clock(), system_entropy());
  c.origin = service.origin();
  c.issuer = service.origin();
  c.issuers = keys;
  rtc::EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto engine = rtc::make_engine(ec);
  EXPECT_TRUE(engine) << engine.error().text();
  if (engine) c.peer_base.api = *engine;
  c.peer_base.ice_servers = std::vector<std::string>{};
  return c;
}

// The creator on this task, the joiner on another, from the same secret.
inline std::pair<LinkResult, LinkResult> connect_both(const Context& ctx, ConnectFn fn,
                                                      const Config& creator_config,
                                                      const Config& joiner_config,
                                                      ByteView secret) {
  auto joiner = std::async(std::launch::async,
                           [&] { return fn(ctx, joiner_config, secret, /*creator=*/false); });
  LinkResult creator = fn(ctx, creator_config, secret, /*creator=*/true);
  return {std::move(creator), joiner.get()};
}

// The payload channel on both ends with `secret`, the creator's end as "initiator".
inline std::pair<std::shared_ptr<payload::Channel>, std::shared_ptr<payload::Channel>> open_payload(
    const Context& ctx, payload::Channel::Transport creator, payload::Channel::Transport joiner,
    ByteView secret) {
  auto j = std::async(std::launch::async, [&] {
    return payload::Channel::open(ctx, joiner, secret, payload::kRoleJoiner, system_entropy(),
                                  real_steady_clock());
  });
  auto c = payload::Channel::open(ctx, creator, secret, payload::kRoleInitiator, system_entropy(),
                                  real_steady_clock());
  auto jr = j.get();
  EXPECT_TRUE(c) << text_of(c);
  EXPECT_TRUE(jr) << text_of(jr);
  if (!c || !jr) return {};
  return {*c, *jr};
}

}  // namespace cadrem::nativepairing::testing
