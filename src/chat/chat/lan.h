// The LAN path: a TCP listener for incoming chat connections, the discovery responder and a
// periodic search that tell where other devices listen, and dial, which returns a mutually
// authenticated TLS connection to one member. Only members that share a live conversation with
// the local member are ever connected, in either direction.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat/store.h"
#include "chat/chat/stream.h"
#include "chat/chat/tcp.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"

namespace cadrem::chat {

inline constexpr std::string_view kErrLanUnavailable = "CHAT_LAN_UNAVAILABLE";
inline constexpr std::string_view kErrLanDiscoveryUnavailable = "CHAT_LAN_DISCOVERY_UNAVAILABLE";
inline constexpr std::string_view kErrLanDiscoveryConfig = "CHAT_LAN_DISCOVERY_CONFIG_INVALID";
inline constexpr std::string_view kErrLanPeerUnreachable = "CHAT_LAN_PEER_UNREACHABLE";
inline constexpr std::string_view kLanListenAddress = "0.0.0.0:39178";
inline constexpr std::string_view kLanDiscoveryAddress = "0.0.0.0:39177";

struct LanStatus {
  std::string listener;  // "listening", "unavailable" or "disabled"
  bool listener_fallback = false;
  std::string listener_error;
  std::string discovery_error;
};
// The empty and false fields are left out.
void write_json(json::Writer& w, const LanStatus& s);

using ServeDiscovery = std::function<Status(const Context&, std::string_view bind, uint16_t port,
                                            const std::function<void()>& ready)>;
using FindDevices = std::function<Result<std::vector<std::string>>(const Context&)>;

struct LanOptions {
  // The wall clock of the connection policies; the steady clock of the handshake and dial bounds.
  LanOptions(const Clock& wall_clock, const SteadyClock& steady_clock)
      : wall(&wall_clock), steady(&steady_clock) {}
  std::string discovery_bind = std::string(kLanDiscoveryAddress);
  ServeDiscovery serve;  // the discovery responder (devicediscovery's when unset)
  FindDevices find;      // the search (devicediscovery's when unset)
  std::chrono::nanoseconds serve_retry = std::chrono::seconds(1);
  std::chrono::nanoseconds refresh = std::chrono::seconds(10);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds hint_timeout = std::chrono::seconds(1);
  size_t handshake_slots = 4;
  // Of those, what one source address may hold at a time: idle connections from one host keep
  // no member out.
  size_t handshake_slots_per_source = 1;
  const Clock* wall;
  const SteadyClock* steady;
};

class Lan {
 public:
  // With discovery on, `options` must hold serve and find ("CHAT_LAN_DISCOVERY_CONFIG_INVALID").
  static Result<std::unique_ptr<Lan>> open(const Context& ctx, Store& store,
                                           std::string_view listen, bool discover,
                                           LanOptions options);
  // devicediscovery's responder on 0.0.0.0:39177 and its search.
  static Result<std::unique_ptr<Lan>> open(const Context& ctx, Store& store,
                                           std::string_view listen, bool discover,
                                           const Clock& wall, const SteadyClock& steady);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  LanStatus status();
  // A TLS connection to the member: the side with the smaller identifier waits for the other
  // to connect, the other connects to the discovered hints.
  Result<Stream> dial(const Context& ctx, const Member& peer);
  // Ends the transport and waits for its tasks. Harmless twice.
  void close();
  // The member shares a conversation with the local member that is neither paused nor left,
  // lists both, and allows connections now.
  bool known(const std::string& member_id);
  // "127.0.0.1:<listener port>".
  std::string address() const;
  uint16_t port() const { return listener_.port(); }

 private:
  struct Handoff;

  Lan(const Context& ctx, Store& store, TcpListener listener, bool discover, LanOptions options);
  void start();
  void accept_loop();
  bool take_slot(uint32_t source);
  void release_slot(uint32_t source);
  void handshake(Stream conn);
  void serve_loop();
  void refresh_loop();
  void refresh();

  Context ctx_;
  Canceler cancel_;
  Store& store_;
  TcpListener listener_;
  const bool discover_;
  const LanOptions options_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handoff>> waiting_;
  std::vector<std::string> hints_;
  bool serve_failed_ = false;
  bool find_failed_ = false;
  Event ready_;  // the first search has finished (at once without discovery)

  std::mutex slots_mu_;  // over the two below; taken with no other lock held
  size_t slots_ = 0;
  std::map<uint32_t, size_t> slots_by_source_;
  std::once_flag close_once_;
  TaskGroup tasks_;
};

}  // namespace cadrem::chat
