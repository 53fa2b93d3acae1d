// The loopback call transport of browser mode: POST /rpc/<Method> with the JSON array of
// arguments, on 127.0.0.1 at a port the system picks.
//
// Every call carries the per-run token (32 random bytes, in hex) in the X-Cadrem-Token header;
// the page learns it once, from the fragment of the address printed at start. Host must be
// exactly 127.0.0.1:<port>, an Origin other than that address is refused, no CORS header is ever
// sent and every answer is "Cache-Control: no-store". Anything else gets 403. A reply is 200 with
// the JSON result, or 400 with the error's text.
//
// Tasks: one accept task; one task per connection (at most kMaxConnections at once, each read
// bounded in size and time). stop() ends the accept task and unblocks every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/random.h"

namespace cadrem::desktopcontrol {

class DesktopService;

inline constexpr size_t kMaxConnections = 16;
inline constexpr size_t kMaxCallBody = 64 * 1024;
inline constexpr std::string_view kTokenHeader = "X-Cadrem-Token";

class LoopbackTransport {
 public:
  static Result<std::unique_ptr<LoopbackTransport>> start(DesktopService& service,
                                                          EntropySource& entropy);
  ~LoopbackTransport();
  LoopbackTransport(const LoopbackTransport&) = delete;
  LoopbackTransport& operator=(const LoopbackTransport&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/#<hex>".
  std::string page_url() const;
  // The token in hex (for tests).
  const std::string& token() const;
  void stop();

  struct Impl;

 private:
  explicit LoopbackTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::desktopcontrol
