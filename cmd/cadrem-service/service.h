// The outside service the clients speak to, for one machine or a LAN: the admission issuer
// (POST /api/native-admission), its published keys (GET /.well-known/cadrem-native-keys.json)
// and the rendezvous rooms (WebSocket /api/rendezvous/<room>). One I/O thread serves everything;
// rooms, connections, messages and queues are bounded.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "errors.h"
#include "issuer.h"
#include "options.h"

namespace cadrem::service {

class Service {
 public:
  // Loads (or creates) the issuer key, binds and starts serving.
  static Result<std::unique_ptr<Service>> start(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const;
  const IssuerKey& issuer_key() const;
  // Closes every connection and joins the I/O thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::service
