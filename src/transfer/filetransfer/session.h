// One transfer session: the connection between a sender and a receiver opened from an invitation
// link, which carries at most one file. The session keeps its state to itself and owns its tasks
// (the run task with its set-up timer, source preparation, the sender's transfer worker, the
// receiver's accept worker, timers), which end with its context; the manager only finds a
// session and calls its verbs.
//
// Locks: the manager's before a session's, a session's before its progress store's. Sends,
// closes and stops of the active transfer happen after the session lock is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/nativepairing/link.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/connector.h"
#include "transfer/filetransfer/control.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"
#include "transfer/filetransfer/snapshot.h"

namespace cadrem::filetransfer {

inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseOffer = "offer";

inline constexpr size_t kMaxPendingOffers = 8;
inline constexpr auto kSenderPoll = std::chrono::milliseconds(250);
inline constexpr auto kEndTransportDelay = std::chrono::seconds(1);
inline constexpr auto kNoticeLimit = std::chrono::seconds(1);

enum class SessionRole { kSender, kReceiver };
// "sender" or "receiver", as the hello record and the snapshot say it.
std::string_view role_text(SessionRole role);

enum class SessionPhase {
  kConnecting,
  kReady,
  kPreparing,
  kOffer,
  kOffering,
  kVerifying,
  kSending,
  kReceiving,
  kComplete,
  kFailed,
  kCancelled,
  kClosed,
};
// The snapshot's text of a phase.
std::string_view phase_text(SessionPhase phase);
// Complete, failed, cancelled or closed.
bool terminal_phase(SessionPhase phase);

// What every session of a manager shares; both clocks are always set.
struct SessionEnv {
  explicit SessionEnv(nativepairing::Config c) : config(std::move(c)) {}

  nativepairing::Config config;
  Connector connector;
  const SteadyClock* clock = nullptr;
  const Clock* wall = nullptr;
};

class TransferContext;

class TransferSession {
 public:
  TransferSession(std::shared_ptr<const SessionEnv> env, const Context& parent, std::string id,
                  SessionRole role, std::string invitation, SecretBytes secret,
                  SteadyTime setup_deadline);
  // Closes the session and waits for its tasks.
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  // Starts the run task; once.
  void start();

  SessionRole role() const { return role_; }
  SessionSnapshot snapshot();

  // ---- the sender's verbs ----
  // Prepares the file to send in the background; it is offered once the link is ready.
  Status begin_source(std::string_view path);
  // The same preparation, waited for.
  Result<Offer> choose_source(std::string_view path);

  // ---- the receiver's verbs ----
  // Receives the pending offer into `target` in the background.
  Status accept(std::string_view transfer_id, std::string_view target);
  // Waits for the refusal to be sent.
  Status reject(std::string_view transfer_id);
  // Removes the partial file and journal that an ended receive kept.
  Status discard(std::string_view transfer_id);

  // ---- either side ----
  // Stops the running transfer (waits at most 1 second for the notices).
  Status cancel(std::string_view transfer_id);
  // A sender whose offer is out asks the peer to end first (at most 1 second).
  void notify_peer_end();
  void close();
  // True when the run task has finished within `timeout` (its workers included).
  bool wait(std::chrono::nanoseconds timeout) const;
  // True when no discard runs, or the one running ended within `timeout`.
  bool wait_discard(std::chrono::nanoseconds timeout);

 private:
  // The receiver's view of the sender's prefix check for the active receive.
  struct PrefixPhaseState {
    std::string transfer_id;
    uint64_t start = 0;
    uint64_t limit = 0;
    uint64_t last = 0;
    bool ready = false;
    std::function<void()> touch;
  };
  // An ended receive whose files can still resume or be discarded.
  struct RetainedCheckpoint {
    ReceiveTarget target;
    Offer offer;
  };

  bool alive() const { return !ctx_.done(); }
  bool terminal_locked() const REQUIRES(mu_) { return terminal_phase(phase_); }

  // ---- connection and phases (session.cpp) ----
  Status connect();
  Status commit_ready(std::shared_ptr<SessionLink> link, std::shared_ptr<MessageChannel> channel);
  void run();
  void run_setup_timer();
  void fail(std::optional<Error> err);
  // The phase of a running transfer; a session that ended or closed meanwhile keeps its own.
  void advance_phase(SessionPhase phase);
  void end_transport();
  void end_transport_later();
  void expire_setup();
  void add_worker();
  void worker_done();
  void finish_transfer(const Offer& offer, std::optional<Error> err);
  void set_discardable_progress(const std::string& transfer_id, bool can_discard);

  // ---- the sender (session_send.cpp) ----
  Status begin_preparation();
  Result<Offer> prepare_source(const std::string& path);
  void run_sender();
  // The sender's transfer worker, when it may start one.
  void start_provider_transfer();
  void sender_worker(std::shared_ptr<ChannelTransport> transport,
                     std::shared_ptr<TransferContext> tc, Offer offer, std::string source_path);
  Status run_accepted_send(ChannelTransport& transport, TransferContext& tc, const Offer& offer,
                           const std::string& source_path, const ControlEnvelope& accept,
                           bool negotiated);

  // ---- the receiver (session_receive.cpp) ----
  void receive_controls();
  void handle_receiver_control(ControlEnvelope record);
  void handle_prefix_phase(const ControlEnvelope& record);
  void install_prefix_phase(const std::string& transfer_id, uint64_t offset, uint64_t size,
                            std::function<void()> touch);
  void clear_prefix_phase(const std::string& transfer_id);
  // The pending offer that accept may take, or null.
  const Offer* acceptable_locked(const std::string& transfer_id) const REQUIRES(mu_);
  void accept_worker(std::shared_ptr<TransferContext> tc, const Offer& offer,
                     const ReceiveTarget& target, std::shared_ptr<TargetLease> lease);
  Status receive_accepted(TransferContext& tc, ChannelTransport& transport, const Offer& offer,
                          const ReceiveTarget& target);
  void mark_receive_worker_finished(const std::string& transfer_id);
  bool begin_discard(const std::string& transfer_id);
  void end_discard(const std::string& transfer_id);

  const std::shared_ptr<const SessionEnv> env_;
  const SteadyClock& clock_;
  Context ctx_;
  Canceler cancel_;
  const std::string id_;
  const SessionRole role_;

  mutable Mutex mu_;
  SessionPhase phase_ GUARDED_BY(mu_) = SessionPhase::kConnecting;
  std::string error_text_ GUARDED_BY(mu_);
  std::string invitation_ GUARDED_BY(mu_);
  SecretBytes secret_ GUARDED_BY(mu_);
  std::shared_ptr<SessionLink> link_ GUARDED_BY(mu_);
  std::shared_ptr<MessageChannel> channel_ GUARDED_BY(mu_);
  std::shared_ptr<ChannelTransport> transport_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool peer_end_ack_ GUARDED_BY(mu_) = false;
  SteadyTime setup_deadline_ GUARDED_BY(mu_);
  std::string source_path_ GUARDED_BY(mu_);
  std::optional<Offer> source_offer_ GUARDED_BY(mu_);
  bool preparing_ GUARDED_BY(mu_) = false;
  std::optional<Progress> preparation_ GUARDED_BY(mu_);
  std::map<std::string, Offer, std::less<>> offers_ GUARDED_BY(mu_);
  std::optional<Offer> active_ GUARDED_BY(mu_);
  std::function<void()> active_stop_ GUARDED_BY(mu_);
  bool discard_transfer_ GUARDED_BY(mu_) = false;
  bool receive_worker_active_ GUARDED_BY(mu_) = false;
  std::map<std::string, RetainedCheckpoint, std::less<>> retained_checkpoints_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> discarding_ GUARDED_BY(mu_);
  int discard_active_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Event> discard_idle_ GUARDED_BY(mu_);
  std::optional<PrefixPhaseState> prefix_phase_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool transport_ended_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;

  Session progress_;  // its own lock, taken after mu_
  Queue<bool> end_ack_{1};
  Event done_;
  Event setup_timer_stop_;
  Mutex workers_mu_ ACQUIRED_AFTER(mu_);
  int workers_ GUARDED_BY(workers_mu_) = 0;
  std::condition_variable workers_cv_;
  // Last: the tasks end before anything above goes.
  TaskGroup tasks_;
};

// 32 lower-case hexadecimal digits from 16 bytes of the system's secure random source.
Result<std::string> random_id();

}  // namespace cadrem::filetransfer
