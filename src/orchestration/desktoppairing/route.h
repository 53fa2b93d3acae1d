// The routes by which a pairing reaches its peer: the link route (both sides hold the
// invitation secret) and the words route (both hold three words). A route runs on the pairing's
// worker until it ends; it reaches the pairing only through RouteEntry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/shortpairing/session.h"

namespace cadrem::desktoppairing {

// The route that owns the connection; once set it never changes.
enum class Path { kNone, kLink, kWords };

class Entry;

class RouteEntry {
 public:
  explicit RouteEntry(std::shared_ptr<Entry> e, std::string id) : e_(std::move(e)), id_(id) {}
  const std::string& id() const { return id_; }
  const std::shared_ptr<Entry>& entry() const { return e_; }
  Mode mode() const;
  bool creator() const;
  // A copy of the invitation secret (empty when there is none).
  SecretBytes secret() const;
  std::string words() const;
  // Claims the connection for `route`: "PAIRING_PATH_CLAIMED" when the other route owns it.
  // The link route's claim cancels the words route.
  Status claim(Path route);
  // The payload channel is open for a screen or remote connection.
  void mark_authenticated();
  // The feature is ready: the pairing no longer expires and cannot be retried.
  void mark_claimed();
  void set_phase(ViewPhase phase);
  // The words exchange while it runs; what Confirm answers to.
  void set_short_session(std::shared_ptr<shortpairing::Session> session);

 private:
  std::shared_ptr<Entry> e_;
  std::string id_;
};

using Route = std::function<Status(const Context& ctx, RouteEntry& entry)>;

struct Routes {
  Route link;
  Route words;
};

}  // namespace cadrem::desktoppairing
