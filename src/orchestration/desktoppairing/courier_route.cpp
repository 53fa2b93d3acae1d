// The link route, and the second half of the words route: connect with the secret, open the
// payload channel, claim the connection and hand the channel over.
#include <memory>
#include <utility>

#include "core/ignore.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/routes.h"
#include "pairing/savedconnection/enrollment.h"
#include "pairing/savedconnection/errors.h"
#include "peer/payload/channel.h"

namespace cadrem::desktoppairing {

Status Manager::run_courier(const Context& ctx, const std::string& id,
                            const std::shared_ptr<Entry>& e, SecretBytes secret, bool creator,
                            Path route) {
  if (route == Path::kNone) return fail(kErrPathInvalid);
  const Mode mode = e->mode();

  // The words route's links are persistent; a collaboration's link only relays two texts.
  Result<std::unique_ptr<nativepairing::Link>> connected =
      route == Path::kWords
          ? nativepairing::connect_persistent(ctx, config_, secret.view(), creator)
      : mode == Mode::kCollaboration
          ? nativepairing::connect(ctx, config_, secret.view(), creator)
          : nativepairing::connect_session(ctx, config_, secret.view(), creator);
  if (!connected) return fail(connected.error());
  std::unique_ptr<nativepairing::Link> link = std::move(*connected);
  struct CloseLink {
    nativepairing::Link& l;
    ~CloseLink() { ignore_result(l.close(), "always no error"); }
  } close_link{*link};

  // The encrypted payload channel over the link's peer.
  auto opened = payload::Channel::open(ctx, link->peer(), secret.view(),
                                       creator ? payload::kRoleInitiator : payload::kRoleJoiner,
                                       entropy_, clock_);
  if (!opened) return fail(opened.error());
  std::shared_ptr<payload::Channel> channel = std::move(*opened);
  struct CloseChannel {
    payload::Channel& c;
    ~CloseChannel() { ignore_result(c.close(), "nobody is left to act on its result"); }
  } close_channel{*channel};
  secret.clear();  // the channel holds its own keys now

  // The exchange has done its work; its locator link is no longer needed.
  if (route == Path::kWords) e->close_short_session();

  RouteEntry handle(e, id);
  CADREM_TRY(handle.claim(route));

  // Remembering the peer: enrolled when both sides want it, else a link's offer declined.
  CADREM_ASSIGN(std::optional<RememberRequest> remember, e->negotiated_remember(ctx));
  if (remember) {
    Status enrolled = enroll_saved(ctx, id, e, *channel, remember->expires_at);
    if (!enrolled && !enrolled.error().is(savedconnection::kErrDeclined)) return enrolled;
  } else if (route == Path::kLink && e->temporary_saved_link()) {
    CADREM_TRY(savedconnection::decline_enrollment(
        ctx, *channel, desktopconnection::feature_text(mode), saved_env()));
  }

  handle.mark_authenticated();

  // The peer answers measurements while the feature runs; detached before the channel closes.
  struct Detach {
    std::function<void()> stop;
    ~Detach() { stop(); }
  } detach{attach_connection_probe(ctx, id, e, link->peer())};

  return run_established(ctx, id, e, channel, creator);
}

}  // namespace cadrem::desktoppairing
