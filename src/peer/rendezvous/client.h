// The WebSocket client of one rendezvous room: dials the room with the admission headers, sends
// each signal sealed by the envelope codec as one text message, opens what the other member
// sends, and follows the room state the server announces. What arrives goes into three bounded
// queues that are offered to without ever waiting; a consumer learns the end by a closed queue.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/transport.h"
#include "peer/rendezvous/url.h"
#include "peer/signaling/envelope.h"
#include "peer/signaling/signaling.h"

namespace cadrem::rendezvous {

using State = std::string;
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateClosed = "closed";

inline constexpr std::string_view kControlKind = "cadrem.rendezvous-control";
inline constexpr size_t kMaxMessageBytes = 65536;
inline constexpr size_t kStateQueueCapacity = 16;
inline constexpr size_t kSignalQueueCapacity = 128;
inline constexpr size_t kErrorQueueCapacity = 16;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::chrono::seconds kCloseTimeout{2};
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr std::string_view kCloseReason = "client closed";

inline constexpr std::string_view kConfigurationInvalid = "RENDEZVOUS_CONFIGURATION_INVALID";
inline constexpr std::string_view kSchemeInvalid = "RENDEZVOUS_SCHEME_INVALID";
inline constexpr std::string_view kClosed = "RENDEZVOUS_CLOSED";
inline constexpr std::string_view kAlreadyConnected = "RENDEZVOUS_ALREADY_CONNECTED";
inline constexpr std::string_view kConnectFailed = "RENDEZVOUS_CONNECT_FAILED";
inline constexpr std::string_view kNotOpen = "RENDEZVOUS_NOT_OPEN";
inline constexpr std::string_view kFrameInvalid = "RENDEZVOUS_FRAME_INVALID";
inline constexpr std::string_view kSendFailed = "RENDEZVOUS_SEND_FAILED";
inline constexpr std::string_view kCloseTimeoutCode = "RENDEZVOUS_CLOSE_TIMEOUT";
inline constexpr std::string_view kFrameTooLargeOrNonText =
    "RENDEZVOUS_FRAME_TOO_LARGE_OR_NON_TEXT";
inline constexpr std::string_view kSocketError = "RENDEZVOUS_SOCKET_ERROR";
inline constexpr std::string_view kSignalQueueLimit = "RENDEZVOUS_SIGNAL_QUEUE_LIMIT";
inline constexpr std::string_view kInvalidEnvelope = "RENDEZVOUS_INVALID_ENVELOPE";
inline constexpr std::string_view kControlInvalid = "RENDEZVOUS_CONTROL_INVALID";

class Client;

// A client in state "disconnected" for the room under `base_url` (ws, wss, http or https).
Result<std::unique_ptr<Client>> new_client(std::string_view base_url, std::string_view room_id,
                                           std::shared_ptr<signaling::Codec> codec,
                                           AdmissionHeaders headers);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes and joins the reader.
  ~Client();

  // Dials the room; `ctx` bounds the dial only. May run again after a failed dial.
  Status connect(const Context& ctx);
  // Seals and writes one signal; only the context's deadline is used.
  Status send_signal(const Context& ctx, const signaling::Signal& signal);

  Queue<signaling::Signal>& signals() { return signals_; }
  Queue<State>& states() { return states_; }
  Queue<Error>& errors() { return errors_; }
  State state() const;
  // The first call's socket-closing result; later calls return no error.
  Status close();

  // The room's WebSocket URL.
  std::string endpoint() const { return endpoint_.text(); }

 private:
  friend Result<std::unique_ptr<Client>> new_client(std::string_view, std::string_view,
                                                    std::shared_ptr<signaling::Codec>,
                                                    AdmissionHeaders);
  Client(Url endpoint, std::shared_ptr<signaling::Codec> codec, AdmissionHeaders headers);

  void read_loop(const std::shared_ptr<WebSocketConn>& conn);
  bool handle_control(std::string_view message);
  void set_state_locked(std::string_view state) REQUIRES(mu_);
  void emit_error(Error e) EXCLUDES(mu_);
  void emit_error_locked(Error e) REQUIRES(mu_);
  void close_outputs();

  const Url endpoint_;
  const std::shared_ptr<signaling::Codec> codec_;
  const AdmissionHeaders headers_;

  mutable Mutex mu_;  // every field below except the queues' contents
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<WebSocketConn> conn_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_){kStateDisconnected};
  Queue<State> states_{kStateQueueCapacity};
  Queue<signaling::Signal> signals_{kSignalQueueCapacity};
  Queue<Error> errors_{kErrorQueueCapacity};
  Event done_;
  Event reader_done_;
  bool close_started_ GUARDED_BY(mu_) = false;
  bool connecting_ GUARDED_BY(mu_) = false;
  std::optional<Canceler> dial_cancel_ GUARDED_BY(mu_);
  bool reader_active_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool outputs_closed_ GUARDED_BY(mu_) = false;

  TaskGroup tasks_;
};

}  // namespace cadrem::rendezvous
