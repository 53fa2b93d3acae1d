// The SSH profile exchange: an "ssh" link serves either a terminal or network services, and the
// provider's registration decides which. The joiner switches its connection to that kind.
#include <memory>
#include <string>

#include "core/queue.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/routes.h"

namespace cadrem::desktoppairing {

// Settles in one round trip whether the connection is a terminal or a network service, then claims
// the pairing. The creator announces the kind its registration has and waits for the
// acknowledgement; the joiner switches first and acknowledges after. The member function only
// makes sure there is a registry, and the free function works with any Registry.
Status Manager::ssh_profile(const Context& ctx, const std::string& id,
                            const std::shared_ptr<Entry>& e, MessageChannel& channel,
                            bool creator) {
  if (!connections_) return fail(kErrConnectionUnavailable);
  return exchange_ssh_profile(ctx, *connections_, id, *e, channel, creator, clock_);
}

Status exchange_ssh_profile(const Context& ctx, desktopconnection::Registry& connections,
                            const std::string& id, Entry& e, MessageChannel& channel, bool creator,
                            const SteadyClock& clock) {
  // One deadline for every send and receive.
  auto [pctx, pcancel] = Context::with_timeout(ctx, kSshProfileBound, clock);
  CancelOnExit end(pcancel);
  // When pop fails, an ended context is reported with its own error; otherwise the channel has
  // closed.
  auto receive = [&]() -> Result<SecretBytes> {
    auto m = channel.incoming().pop(pctx);
    if (m) return std::move(*m);
    if (auto err = pctx.err()) return fail(*err);
    return fail(kErrSshProfileClosed);
  };
  // Compares every byte and the length, so a trailing space is a mismatch.
  auto is = [](const SecretBytes& m, std::string_view want) {
    return std::string_view(reinterpret_cast<const char*>(m.view().data()), m.size()) == want;
  };

  if (creator) {
    CADREM_ASSIGN(desktopconnection::Snapshot s, connections.state(id));
    CADREM_TRY(channel.send(pctx, as_bytes(s.terminal ? kSshProfileTerminal : kSshProfileService)));
    CADREM_ASSIGN(SecretBytes reply, receive());
    if (!is(reply, kSshProfileAck)) return fail(kErrSshProfileMismatch);
  } else {
    CADREM_ASSIGN(SecretBytes announced, receive());
    const bool terminal = is(announced, kSshProfileTerminal);
    if (!terminal && !is(announced, kSshProfileService)) return fail(kErrSshProfileMismatch);
    // Switching comes before the acknowledgement, so a failed switch is never confirmed to the
    // provider.
    CADREM_TRY(connections.select_ssh_join(id, terminal));
    CADREM_TRY(channel.send(pctx, as_bytes(kSshProfileAck)));
  }

  // Claimed last, and refused if the pairing has expired meanwhile.
  return e.claim_profile(clock);
}

}  // namespace cadrem::desktoppairing
