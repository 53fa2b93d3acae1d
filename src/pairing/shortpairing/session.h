// Drives one Exchange over a frame transport: a driver task feeds every received frame to the
// exchange, sends what it returns, repeats the last frame while no answer comes, and ends the
// pairing on time-outs, transport loss and errors.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "pairing/shortpairing/exchange.h"

namespace cadrem::shortpairing {

// The meeting link's peer, or any other carrier of whole frames.
using Transport = FrameTransport;

inline constexpr std::string_view kTransportInvalid = "PAIRING_TRANSPORT_INVALID";
inline constexpr std::string_view kTransportClosed = "PAIRING_TRANSPORT_CLOSED";

inline constexpr auto kSessionLife = std::chrono::seconds(300);
inline constexpr auto kResendTick = std::chrono::milliseconds(500);
inline constexpr auto kResendWindow = std::chrono::seconds(15);
inline constexpr auto kSendBound = std::chrono::seconds(5);

class Session {
 public:
  // Takes ownership of the transport and starts the driver task. The exchange's deadlines are
  // instants on `clock`; the resend tick, the session's life and the send bound run on `steady`.
  static Result<std::unique_ptr<Session>> attach_with_intent(const Context& ctx, bool creator,
                                                             std::string_view words,
                                                             std::shared_ptr<Transport> transport,
                                                             const PersistenceIntent& intent,
                                                             const Clock& clock,
                                                             const SteadyClock& steady);
  static Result<std::unique_ptr<Session>> attach(const Context& ctx, bool creator,
                                                 std::string_view words,
                                                 std::shared_ptr<Transport> transport,
                                                 const Clock& clock, const SteadyClock& steady) {
    return attach_with_intent(ctx, creator, words, std::move(transport), {}, clock, steady);
  }
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creator: approve with the secret to deliver and the mode.
  Status approve(ByteView secret, std::string_view mode);
  // Joiner: the code its user typed.
  Status confirm(std::string_view code);
  // Sends the exchange's last frame again now.
  Status retry();
  Snapshot state() { return exchange_->state(); }
  // The failure that ended the driver task, if any.
  std::optional<Error> err() const;
  // Set once the driver task has ended.
  const Event& done() const { return done_; }
  void close();
  Result<Delivered> take_secret_with_intent() { return exchange_->take_secret_with_intent(); }
  Result<Delivered> take_secret() { return exchange_->take_secret(); }
  PersistenceIntent remote_intent() { return exchange_->remote_intent(); }

 private:
  Session(std::unique_ptr<Exchange> exchange, std::shared_ptr<Transport> transport, Context ctx,
          Canceler cancel, const Clock& clock, const SteadyClock& steady);
  Status send(std::vector<Bytes> frames, bool reset);
  void run(bool creator);
  // Returns true when the task should end.
  bool record(Error e);

  std::unique_ptr<Exchange> exchange_;
  std::shared_ptr<Transport> transport_;
  Context ctx_;
  Canceler cancel_;
  const Clock& clock_;
  const SteadyClock& steady_;
  Event done_;
  Event never_;  // stands in for a transport without a done signal
  mutable std::mutex mu_;
  std::optional<Error> failure_;
  std::mutex send_mu_;
  WallTime retry_until_{};
  TaskGroup tasks_;
};

}  // namespace cadrem::shortpairing
