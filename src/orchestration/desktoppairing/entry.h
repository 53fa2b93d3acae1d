// One pairing: its view and secrets under its own lock, its context and its signals. Private
// to the package; the three terminal fields belong to the manager's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "orchestration/desktoppairing/failure.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/route.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/shortpairing/words.h"
#include "peer/connectionprobe/connectionprobe.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::desktoppairing {

class Entry {
 public:
  Entry(Context ctx, Canceler cancel) : ctx(std::move(ctx)), cancel(std::move(cancel)) {}

  FailureFields failure_fields() { return {view, authenticated, claimed, expires.steady}; }

  const Context ctx;
  const Canceler cancel;
  Event done;     // the worker has finished
  Event retired;  // the entry left the map, or the manager closed: its timer gives up
  // Set once the peer's persistence intent of the words route is stored, or will never be.
  Event short_intent_done;

  // Guarded by mu:
  std::mutex mu;
  View view;
  SecretBytes secret;
  Mode mode = Mode::kSsh;
  Action action = Action::kProvide;
  std::string endpoint;
  bool claimed = false;
  bool authenticated = false;
  Expiry expires{};
  std::optional<RememberRequest> remember;
  std::string saved_id;
  std::optional<int64_t> authorization_expires_at;
  std::shared_ptr<shortpairing::Session> short_session;
  SecretBytes short_secret;
  std::optional<Canceler> link_cancel;
  std::optional<Canceler> words_cancel;
  bool via_words = false;
  bool temporary_saved_link = false;
  Path path = Path::kNone;
  std::optional<shortpairing::PersistenceIntent> short_intent;  // the peer's, on the words route
  std::shared_ptr<webrtcpeer::Peer> peer;           // the open link's, while the feature runs
  std::shared_ptr<connectionprobe::Session> probe;  // made by the first measurement

  // Set by the start, let go by the worker once it has finished: the connection counts against
  // the registry's limits while this pairing still tears down its link.
  std::shared_ptr<void> connection_hold;

  // Guarded by the manager's mu:
  std::optional<Snapshot> terminal_snapshot;
  bool terminal_delivered = false;
};

}  // namespace cadrem::desktoppairing
