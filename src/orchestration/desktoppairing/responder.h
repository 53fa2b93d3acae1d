// The background responder: while it runs, every usable saved grant has one worker that keeps an
// authenticated link to the other device's worker of the same grant, in a room derived from the
// grant's secret. A start message over that link makes both sides create the grant's connection,
// approve it without asking anybody, and run it as after a fresh pairing. Private to the package.
//
// Locks: a worker's `mu` before the manager's registry lock before an entry's lock; the
// responder's `mu` only guards the worker map. `begin` calls `validate` and `on_session` with the
// worker's lock held, so neither may call back into the responder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/thread_annotations.h"
#include "orchestration/desktoppairing/manager.h"
#include "pairing/savedconnection/grant.h"

namespace cadrem::desktoppairing {

inline constexpr std::string_view kErrSavedPeerUnavailable = "SAVED_PEER_UNAVAILABLE";
inline constexpr std::string_view kErrSavedStartInvalid = "SAVED_START_INVALID";
inline constexpr std::string_view kErrSavedReconnectFailed = "SAVED_RECONNECT_FAILED";

// The background messages, byte for byte.
inline constexpr std::string_view kSavedStart = "cadrem.saved.start.v1";
inline constexpr std::string_view kSavedUnavailable = "cadrem.saved.unavailable.v1";
inline constexpr std::string_view kSavedUnavailableAck = "cadrem.saved.unavailable-ack.v1";
// What the background link's room is derived from, keyed with the grant's secret.
inline constexpr std::string_view kSavedBackgroundLabel = "cadrem.saved.background.v1";

inline constexpr std::chrono::seconds kResponderScan{1};
inline constexpr std::chrono::seconds kBackoffFirst{1};
inline constexpr std::chrono::seconds kBackoffDoubleBelow{15};
inline constexpr std::chrono::seconds kActivationLimit{300};
inline constexpr std::chrono::seconds kRefusalAckWait{3};
inline constexpr std::chrono::milliseconds kActivationTick{100};
inline constexpr std::chrono::milliseconds kApprovalTick{20};

// The background link's invitation secret for a grant secret.
SecretBytes background_locator(ByteView grant_secret);

class SavedResponder : public std::enable_shared_from_this<SavedResponder> {
 public:
  SavedResponder(Manager& m, Context ctx, Canceler cancel, Manager::SavedValidate validate,
                 Manager::SavedObserver on_session);
  // Starts the run task on the manager's task group.
  void start();
  void cancel() { cancel_(); }
  // What the manager's resume returns while the responder exists.
  Result<Snapshot> resume(std::string_view grant_id);

 private:
  struct Activation;
  struct Worker;

  void run();
  std::shared_ptr<Worker> worker(const std::string& grant_id);
  void run_worker(const std::shared_ptr<Worker>& w);
  // `subject` is set to the activation whose start it sent, received or ran.
  Status serve(const std::shared_ptr<Worker>& w, const savedconnection::Grant& grant,
               std::shared_ptr<Activation>& subject);
  Result<std::shared_ptr<Activation>> begin(const std::shared_ptr<Worker>& w);
  // Its session is over (or can no longer start), though not necessarily finished yet.
  bool ended(Activation& a);
  void finish(const std::shared_ptr<Worker>& w, const std::shared_ptr<Activation>& a,
              const Status& result);
  // The finishing work, once per activation; without the worker's lock.
  void finish_once(Activation& a, const Status& result);
  // False only when the worker's context ended.
  bool wait(const std::shared_ptr<Worker>& w, std::chrono::nanoseconds d);
  void notify_session(const std::string& id);

  Manager& m_;
  const Context ctx_;
  const Canceler cancel_;
  const Manager::SavedValidate validate_;
  const Manager::SavedObserver on_session_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_ GUARDED_BY(mu_);
};

}  // namespace cadrem::desktoppairing
