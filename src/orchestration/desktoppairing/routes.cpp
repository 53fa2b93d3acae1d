// The hand-over: an open payload channel goes to the feature's run, and what the entry shows
// follows it.
#include "orchestration/desktoppairing/routes.h"

#include <utility>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/manager.h"

namespace cadrem::desktoppairing {

Status terminal_end_error(Status result, bool ready) {
  return desktopconnection::terminal_end(std::move(result), ready);
}

Routes Manager::with_real_routes(Routes given) {
  if (!given.link) {
    given.link = [this](const Context& ctx, RouteEntry& r) -> Status {
      const auto& e = r.entry();
      return run_courier(ctx, r.id(), e, e->secret(), e->creator(), Path::kLink);
    };
  }
  if (!given.words) {
    given.words = [this](const Context& ctx, RouteEntry& r) -> Status {
      return run_words(ctx, r.id(), r.entry(), r.creator());
    };
  }
  return given;
}

Status Manager::run_established(const Context& ctx, const std::string& id,
                                const std::shared_ptr<Entry>& e,
                                std::shared_ptr<MessageChannel> channel, bool creator) {
  if (!connections_) return fail(kErrConnectionUnavailable);
  const Mode mode = e->mode();
  // An SSH connection with a terminal or network part first agrees on which it is.
  if (auto s = connections_->state(id); mode == Mode::kSsh && s && (s->terminal || s->network)) {
    Status profile = ssh_profile(ctx, id, e, *channel, creator);
    if (!profile) {
      ignore_result(channel->close(), "the profile's failure is what the pairing reports");
      return profile;
    }
  }
  // The connection's own run: it knows which it is.
  desktopconnection::RunHooks hooks;
  hooks.ready = [e] { e->show_connected(); };
  hooks.relaying = [e] { e->set_phase(ViewPhase::of(PairingPhase::kConfirming)); };
  hooks.courier_path = std::string(mode_path(mode));
  CADREM_ASSIGN(desktopconnection::RunEnd end,
                connections_->run(ctx, id, std::move(channel), std::move(hooks)));
  if (end == desktopconnection::RunEnd::kClosed) {
    e->show_closed();
    ignore_result(connections_->stop(id), "an orderly end: how the stop goes changes nothing");
  }
  return ok();
}

}  // namespace cadrem::desktoppairing
