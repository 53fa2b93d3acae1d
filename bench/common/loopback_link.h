// Two ends of one direct link on loopback, made through an in-process rendezvous and admission
// service, as two devices would make it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/random.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/rtc/engine.h"
#include "service.h"

namespace cadrem::bench {

// Builds two connected link ends in one process for benchmarks to measure. LoopbackLinks starts a
// service, loads the issuer keys from its address, and gives each end a configuration of its own,
// with its own engine. The two ends then connect at the same time with one shared secret. A failed
// step ends the process through die, so a constructed object has both links.
inline nativepairing::Config loopback_config(const std::string& origin,
                                             const rendezvous::IssuerKeys& keys) {
  nativepairing::Config c(real_steady_clock(), system_clock(), system_entropy());
  c.origin = c.issuer = origin;
  c.issuers = keys;
  rtc::EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto engine = rtc::make_engine(ec);
  if (!engine) die(engine.error().text());
  c.peer_base.api = *engine;
  c.peer_base.ice_servers = std::vector<std::string>{};
  c.peer_base.stream_channels = webrtcpeer::default_stream_channel_options();
  return c;
}

// A quiet service on a free loopback port, its issuer key kept in `dir`.
inline std::unique_ptr<service::Service> start_loopback_service(const std::string& dir) {
  service::ServiceOptions so;
  // Port 0 lets the kernel pick a free port, so callers must ask port() for the real number.
  so.port = 0;
  so.issuer_key_file = dir + "/issuer-key.json";
  so.log = [](const std::string&) {};
  auto svc = service::Service::start(so);
  if (!svc) die(svc.error().text());
  return std::move(*svc);
}

struct LoopbackLinks {
  std::string dir;
  std::unique_ptr<service::Service> service;
  SecretBytes secret = random_secret(32);
  std::unique_ptr<nativepairing::Link> creator, joiner;

  explicit LoopbackLinks(const Context& ctx) {
    dir = (std::filesystem::temp_directory_path() / "link-bench-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so dir holds the real folder name from here on.
    if (!::mkdtemp(dir.data())) die("temporary folder");
    service = start_loopback_service(dir);
    const std::string origin = "http://127.0.0.1:" + std::to_string(service->port());
    auto keys = nativepairing::load_keys(Context(), origin);
    if (!keys) die(keys.error().text());
    const auto ca = loopback_config(origin, *keys), cb = loopback_config(origin, *keys);
    // The joiner connects on its own thread so that both calls are under way at once.
    auto j = std::async(std::launch::async, [&] {
      return nativepairing::connect_persistent(ctx, cb, secret.view(), false);
    });
    auto a = nativepairing::connect_persistent(ctx, ca, secret.view(), true);
    auto b = j.get();
    if (!a || !b) die("link: " + (a ? b.error().text() : a.error().text()));
    creator = std::move(*a);
    joiner = std::move(*b);
  }
  ~LoopbackLinks() {
    // Both links go before the service they were made through, and the folder last, since the
    // service's key file is in it.
    creator.reset();
    joiner.reset();
    service->stop();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace cadrem::bench
