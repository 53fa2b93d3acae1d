// One tunnel stream: pumps bytes between the local TCP socket and the encrypted stream in both
// directions, carries TCP half-close across, ends cleanly when both directions are finished,
// resets on any failure, times out when idle, and meters every byte in the grant's ledger.
//
// Three long tasks per bridge: Run's supervisor and the two pumps; each terminal record is sent
// by a short task of its own. Time is read only from the ledger's clock.
//
// Back-pressure: the peer-to-socket pump takes the next record only once the socket took the
// last one, so a local program that stops reading holds the stream channel's delivery back; the
// stack holds what follows for that stream alone, and a stream held past its limit is closed, so
// one stalled program never holds the other streams back. A stream that ends other than by a
// clean close resets the local connection. The bridge's lock is never held while sending, reading, writing,
// waiting or calling the ledger, so it and the ledger's lock are never held together.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "records/streamcrypto/streamcrypto.h"
#include "terminal/tunnel/ledger.h"
#include "terminal/tunnel/socket.h"
#include "terminal/tunnel/stream_record.h"

namespace cadrem::tunnel {

inline constexpr std::chrono::seconds kBridgeIdle{60};
inline constexpr std::chrono::seconds kTerminalRecordTimeout{1};

class StreamBridge {
 public:
  // "TUNNEL_BRIDGE_INVALID" without a socket, stream or ledger, or for an identifier that is
  // not 16 bytes. The stream must already be started in the ledger.
  static Result<std::shared_ptr<StreamBridge>> create(std::unique_ptr<TcpStream> socket,
                                                      std::shared_ptr<streamcrypto::Channel> secure,
                                                      std::shared_ptr<GrantLedger> ledger,
                                                      ByteView stream_id,
                                                      std::chrono::nanoseconds idle = kBridgeIdle);
  ~StreamBridge();
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  // Runs the stream to its end: nothing after a clean close, else the error that ended it.
  // The socket and the encrypted stream are closed and the stream ended in the ledger by then.
  Status run(const Context& ctx);
  const Event& done() const { return done_; }

 private:
  StreamBridge(std::unique_ptr<TcpStream> socket, std::shared_ptr<streamcrypto::Channel> secure,
               std::shared_ptr<GrantLedger> ledger, ByteView stream_id,
               std::chrono::nanoseconds idle);

  void socket_to_peer(Context run_ctx);
  void peer_to_socket(Context run_ctx);
  // A failure seen by a pump; once the run context has ended the supervisor reports instead.
  void pump_failed(const Context& run_ctx, uint16_t reason, Error e);
  void send_local_half_close(const Context& ctx);
  bool wait_local_half_sent(const Context& ctx);
  void finish_if_half_closed(const Context& ctx);
  void reset_and_terminate(uint16_t reason, Error e);
  bool claim_terminal_signal();
  Status send_terminal_record(const Context& ctx, uint8_t kind, uint16_t reason);
  void terminate(std::optional<Error> e);
  bool both_half_closed();
  void mark_activity();
  Status write_all(ByteView data);
  SteadyTime ledger_now() const { return clock_.now(); }

  std::unique_ptr<TcpStream> socket_;
  std::shared_ptr<streamcrypto::Channel> secure_;
  std::shared_ptr<GrantLedger> ledger_;
  const SteadyClock& clock_;  // the ledger's: idle time, activity and terminal-record sends
  const std::chrono::nanoseconds idle_;

  std::mutex mu_;
  std::array<uint8_t, 16> stream_id_{};
  bool started_ = false;
  SteadyTime last_active_{};
  bool local_half_ = false;
  bool local_half_sent_ = false;
  bool remote_half_ = false;
  bool remote_half_applied_ = false;
  bool terminal_ = false;
  std::optional<Error> term_err_;
  Canceler cancel_run_;
  bool signal_claimed_ = false;

  Event local_half_signal_;
  Event done_;
  Queue<char> activity_{1};
  TaskGroup sends_;  // terminal-record sends
};

}  // namespace cadrem::tunnel
