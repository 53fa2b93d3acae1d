// The hand-over: an open payload channel goes to the feature's run, and what the entry shows
// follows it.
#include "orchestration/desktoppairing/routes.h"

#include <atomic>
#include <utility>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/failure.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/invitationcourier/courier.h"
#include "screen/screenvideo/protocol.h"
#include "terminal/networksession/errors.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::desktoppairing {

Status terminal_end_error(Status result, bool ready) {
  // The terminal session reports the viewer's orderly close as its end of input (joined with
  // how the SSH server closed), the provider's normal end.
  const bool ended = !result && (result.error().is(kErrEndOfStream) ||
                                 result.error().is(sshterminal::kErrEndOfInput));
  if (!ready && (result || ended)) {
    if (result) return fail(kErrClosedBeforeReady);
    return fail_wrap(kErrClosedBeforeReady, result.error());
  }
  if (ready && ended) return ok();
  return result;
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
  // The joiner's connection may have changed kind.
  auto s = connections_->state(id);
  auto close_and_stop = [&] {
    e->show_closed();
    ignore_result(connections_->stop(id), "an orderly end: how the stop goes changes nothing");
  };
  auto ready = [e] { e->show_connected(); };

  if (s && s->terminal) {
    std::atomic<bool> became_ready{false};
    Status run = connections_->run_terminal(ctx, id, channel, [&] {
      became_ready = true;
      ready();
    });
    CADREM_TRY(terminal_end_error(std::move(run), became_ready));
    close_and_stop();
    return ok();
  }
  if (s && s->network) {
    Status run = connections_->run_network(ctx, id, channel, ready);
    if (!run && (run.error().is(networksession::kEndOfStream) || run.error().is(kErrEndOfStream))) {
      close_and_stop();
      return ok();
    }
    return run;
  }
  if (mode == Mode::kScreen || mode == Mode::kRemote) {
    Status run = connections_->run_screen(ctx, id, channel, ready);
    if (!run && input_safety_stop(run.error())) return run;
    if (!run && run.error().is(screenvideo::kErrStopped)) {
      close_and_stop();
      return ok();
    }
    return run;
  }

  // A pipe-driven session: the channel only carries its invitation and answer.
  auto courier = invitationcourier::Courier::create(channel, mode_path(mode));
  if (!courier) {
    ignore_result(channel->close(), "the configuration error is what the pairing reports");
    return fail(courier.error());
  }
  e->set_phase(ViewPhase::of(PairingPhase::kConfirming));
  CADREM_TRY(connections_->pair_with_courier(ctx, id, std::move(*courier)));
  // Connected as the other runs are once ready, so the pairing no longer expires.
  ready();
  return ok();
}

}  // namespace cadrem::desktoppairing
