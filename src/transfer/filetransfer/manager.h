// The public face of file transfer: the transfer sessions of one user by identifier, and the
// user's decisions on them. Every operation returns at once (the few that wait say so); the
// connecting, hashing and transferring run in tasks the sessions own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "peer/nativepairing/link.h"
#include "transfer/filetransfer/connector.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"
#include "transfer/filetransfer/snapshot.h"

namespace cadrem::filetransfer {

inline constexpr size_t kMaxSessions = 4;
inline constexpr auto kStopWait = std::chrono::seconds(3);

class TransferSession;
struct SessionEnv;
enum class SessionRole;

struct ManagerOptions {
  // Empty members take default_connector()'s.
  Connector connector;
  // Required: the steady clock of the set-up deadline, the time budgets and the timers (tests
  // drive a manual one), and the wall clock of the invitation links. Without both, no session
  // can be made ("FILE_TRANSFER_STATE_INVALID").
  const SteadyClock* clock = nullptr;
  const Clock* wall = nullptr;
};

class Manager {
 public:
  Manager(const Context& ctx, nativepairing::Config config, ManagerOptions options = {});
  // Closes every session and waits for their tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new sending session with its invitation link.
  Result<SessionSnapshot> create();
  // A new receiving session from a pasted invitation link.
  Result<SessionSnapshot> join(std::string_view invitation);

  Result<SessionSnapshot> state(std::string_view session_id);
  Result<std::vector<Offer>> offers(std::string_view session_id);
  Result<std::vector<Progress>> transfers(std::string_view session_id);

  // Prepares the file to send in the background; it is offered once the link is ready.
  Status begin_source(std::string_view session_id, std::string_view path);
  // The same preparation, waited for.
  Result<Offer> choose_source(std::string_view session_id, std::string_view path);

  // Receives the pending offer into `target` in the background.
  Status accept(std::string_view session_id, std::string_view transfer_id, std::string_view target);
  // Waits for the refusal to be sent.
  Status reject(std::string_view session_id, std::string_view transfer_id);
  // Stops the running transfer of either side (waits at most 1 second for the notices).
  Status cancel(std::string_view session_id, std::string_view transfer_id);
  // Removes the partial file and journal that an ended receive kept.
  Status discard(std::string_view session_id, std::string_view transfer_id);
  // Tells the peer, closes the session, waits up to 3 s for its tasks and removes it.
  Status stop(std::string_view session_id);
  // Closes every session; they stay registered (and readable).
  void close();

 private:
  Result<std::shared_ptr<TransferSession>> find(std::string_view session_id);
  Result<SessionSnapshot> register_session(std::string id, SessionRole role, std::string link,
                                           SecretBytes secret, WallTime deadline);
  std::string invitation_origin() const;
  Status has_clocks() const;

  Context ctx_;
  std::shared_ptr<SessionEnv> env_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<TransferSession>, std::less<>> sessions_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cadrem::filetransfer
