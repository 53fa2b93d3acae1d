// One transfer session: the connection between a sender and a receiver opened from an invitation
// link, which carries at most one file. The session owns its tasks (the run task with its set-up
// timer, the transfer worker, source preparation, timers) and ends them with its context.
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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "peer/nativepairing/link.h"
#include "transfer/filetransfer/channel_transport.h"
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

// What every session of a manager shares.
struct SessionEnv {
  nativepairing::Config config;
  Connector connector;
  const SteadyClock* clock = &real_steady_clock();
  const Clock* wall = &system_clock();
};

struct RetainedCheckpoint {
  std::string target;
  Offer offer;
};

// The receiver's view of the sender's prefix check for the active receive.
struct PrefixPhaseState {
  std::string transfer_id;
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t last = 0;
  bool ready = false;
  std::function<void()> touch;
};

class TransferContext;

class TransferSession {
 public:
  TransferSession(std::shared_ptr<const SessionEnv> env, const Context& parent, std::string id,
                  std::string role, std::string invitation, SecretBytes secret,
                  SteadyTime setup_deadline);
  // Closes the session and waits for its tasks.
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  // Starts the run task; once.
  void start();

  // ---- connection and phases ----
  void fail(std::optional<Error> err);
  // The phase of a running transfer; a session that ended or closed meanwhile keeps its own.
  void advance_phase(std::string_view phase);
  void close();
  void end_transport();
  void expire_setup();
  // True when the run task has finished within `timeout` (its workers included).
  bool wait(std::chrono::nanoseconds timeout) const;

  // ---- the run ----
  // The sender's transfer worker, when it may start one.
  void start_provider_transfer();
  void finish_transfer(const Offer& offer, std::optional<Error> err);
  void retain_terminal_checkpoint(const Offer& offer, const std::string& target);
  void mark_receive_worker_finished(const std::string& transfer_id);
  bool begin_discard(const std::string& transfer_id);
  void end_discard(const std::string& transfer_id);
  bool wait_discard(std::chrono::nanoseconds timeout);
  void set_discardable_progress(const std::string& transfer_id, bool can_discard);
  void notify_peer_end();
  SessionSnapshot snapshot();

  // ---- the receiver's prefix phase ----
  void install_prefix_phase(const std::string& transfer_id, uint64_t offset, uint64_t size,
                            std::function<void()> touch);
  void clear_prefix_phase(const std::string& transfer_id);

  // ---- worker accounting (source preparation and transfer workers) ----
  void add_worker();
  void worker_done();
  // Runs fn as a task of the session.
  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

  bool terminal_locked() const { return terminal_phase(phase); }
  bool alive() const { return !ctx.done(); }

  const std::shared_ptr<const SessionEnv> env;
  Context ctx;
  Canceler cancel;

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  const std::string id;
  const std::string role;
  std::string phase{kPhaseConnecting};
  std::string error_text;
  std::string invitation;
  SecretBytes secret;
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<MessageChannel> channel;
  std::shared_ptr<ChannelTransport> transport;
  bool ready = false;
  bool peer_end_ack = false;
  Queue<bool> end_ack{1};
  SteadyTime setup_deadline;
  std::string source_path;
  std::optional<Offer> source_offer;
  bool preparing = false;
  std::optional<Progress> preparation;
  std::map<std::string, Offer, std::less<>> offers;
  std::optional<Offer> active;
  std::function<void()> active_stop;
  bool discard_transfer = false;
  bool receive_worker_active = false;
  std::map<std::string, RetainedCheckpoint, std::less<>> retained_checkpoints;
  std::set<std::string, std::less<>> discarding;
  int discard_active = 0;
  std::shared_ptr<Event> discard_idle;
  std::optional<PrefixPhaseState> prefix_phase;
  Session progress;  // its own lock, taken after mu
  bool closed = false;
  bool transport_ended = false;

 private:
  Status connect();
  Status commit_ready(std::shared_ptr<SessionLink> link, std::shared_ptr<MessageChannel> channel);
  void run();
  void run_setup_timer();
  void run_sender();
  void receive_controls();
  void handle_receiver_control(ControlEnvelope record);
  void handle_prefix_phase(const ControlEnvelope& record);
  void sender_worker(std::shared_ptr<ChannelTransport> transport,
                     std::shared_ptr<TransferContext> tc, Offer offer, std::string source_path);
  Status run_accepted_send(ChannelTransport& transport, TransferContext& tc, const Offer& offer,
                           const std::string& source_path, const ControlEnvelope& accept,
                           bool negotiated);
  void end_transport_later();

  Event done_;
  Event setup_timer_stop_;
  bool started_ = false;
  std::mutex workers_mu_;  // taken after mu
  int workers_ = 0;
  std::condition_variable workers_cv_;
  // Last: the tasks end before anything above goes.
  TaskGroup tasks_;
};

// 32 lower-case hexadecimal digits from 16 bytes of the system's secure random source.
Result<std::string> random_id();

}  // namespace cadrem::filetransfer
