/*
 * Sets up a peer connection between two holders of one secret, using a rendezvous room for
 * signalling, and manages its lifetime. The public connect functions fill a Setup and pass it to
 * connect_link, which obtains admission, builds client and peer, starts the pump task and waits
 * for a direct path. The pump feeds room events to the peer, while the peer's own signals leave
 * through a sender that can be cut off. The link's context ties these together: when it ends, the
 * pump stops and both parts are closed.
 */
#include "peer/nativepairing/link.h"

#include <utility>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/signaling/envelope.h"
#include "peer/signaling/signaling.h"

namespace cadrem::nativepairing {

// With persistent false, bound limits the link's whole life; with persistent true, it limits only
// the set-up.
struct Link::Setup {
  bool creator = false;
  bool persistent = false;
  std::chrono::nanoseconds bound{0};
  webrtcpeer::Options peer_options;
};

// After detach(), candidates are dropped and reported as sent, since a peer may still produce
// them; other signals fail.
Status DetachableSignalSender::send(const Context& ctx, const signaling::Signal& signal) {
  // Shared for the whole send, so that detach() waits for the ones in flight.
  ReaderLock lock(mu_);
  if (!detached_) return client_->send_signal(ctx, signal);
  if (signal.type == signaling::kSignalCandidate) return ok();
  return fail(kRendezvousDetached);
}

// Takes the lock exclusively, so once this returns no send is inside the client and no later one
// reaches it.
void DetachableSignalSender::detach() {
  WriterLock lock(mu_);
  detached_ = true;
}

// Closing must come before joining: the task waits for the context to end, and join() would
// otherwise block on it.
Link::~Link() {
  ignore_result(close(), "always succeeds");
  tasks_.join();
}

// Later calls do nothing and also return ok; a concurrent caller waits until the first has
// finished.
Status Link::close() {
  std::call_once(once_, [this] {
    cancel_();
    close_parts();
  });
  return ok();
}

// Either part may be null when connect_link returned early. Both close() and the link's task come
// here, so each part can be closed more than once.
void Link::close_parts() {
  if (peer_) ignore_result(peer_->close(), "the link's own end is what its owner sees");
  if (client_) ignore_result(client_->close(), "the link's own end is what its owner sees");
}

// Runs on the link's task until the context ends or pump_failed is called. wait_any gives the
// position in the list: 0 is the context, 1 errors, 2 signals, 3 states.
void Link::pump() {
  auto& errors = client_->errors();
  auto& signals = client_->signals();
  auto& states = client_->states();
  bool started = false;
  for (;;) {
    auto which = wait_any({&ctx_, &errors, &signals, &states});
    if (!which || *which == 0) return;
    if (*which == 1) {
      // Popping comes before the closed check, so an error still queued is reported in preference
      // to the general closed one.
      auto e = errors.try_pop();
      if (e) return pump_failed(std::move(*e));
      if (errors.closed()) return pump_failed(Error(kRendezvousClosed));
      continue;
    }
    if (*which == 2) {
      auto s = signals.try_pop();
      if (!s) {
        if (signals.closed()) return pump_failed(Error(kRendezvousClosed));
        continue;
      }
      if (auto st = peer_->handle_signal(ctx_, *s); !st) return pump_failed(st.error());
      continue;
    }
    auto state = states.try_pop();
    if (!state) {
      if (states.closed()) return pump_failed(Error(kRendezvousClosed));
      continue;
    }
    // One offer per link, however often the room says "ready".
    if (*state == rendezvous::kStateReady && creator_ && !started) {
      if (auto st = peer_->start(ctx_); !st) return pump_failed(st.error());
      started = true;
    }
  }
}

void Link::pump_failed(Error e) {
  // A direct peer needs no more signalling: it stays up, deaf to the rendezvous.
  if (peer_->state().kind == webrtcpeer::StateKind::kDirect) {
    sender_->detach();
    return;
  }
  // The failure is stored before close() because closing cancels the context, which can wake
  // connect_link to look for it.
  ignore_result(failure_.try_push(std::move(e)), "the first failure is the one kept");
  ignore_result(close(), "always succeeds");
}

// Each early return destroys the partly built link, whose destructor closes what exists so far.
Result<std::unique_ptr<Link>> connect_link(const Context& ctx, const Config& config,
                                           ByteView secret, const Link::Setup& setup) {
  if (secret.size() != signaling::kInvitationSecretSize) return fail(kConfigurationInvalid);

  std::unique_ptr<Link> link(new Link());
  link->creator_ = setup.creator;
  const SteadyClock& clock = *config.clock;
  // The set-up timer of a persistent link ends its context only while connect runs.
  AfterFunc timer_hook;
  Canceler timer_cancel;
  if (setup.persistent) {
    // Still a child of the caller's context, so cancelling that ends a persistent link even after
    // set-up.
    std::tie(link->ctx_, link->cancel_) = Context::with_cancel(ctx);
    Context timer;
    std::tie(timer, timer_cancel) =
        Context::with_timeout(Context::background(), setup.bound, clock);
    timer_hook = timer.after_func([cancel = link->cancel_] { cancel(); });
  } else {
    std::tie(link->ctx_, link->cancel_) = Context::with_timeout(ctx, setup.bound, clock);
  }
  struct StopTimer {
    AfterFunc& hook;
    Canceler& cancel;
    ~StopTimer() {
      // The hook is stopped first: cancelling the timer ends its context, and a hook still
      // attached would then cancel the link that was just set up.
      hook.stop();
      cancel();
    }
  } stop_timer{timer_hook, timer_cancel};

  const std::string_view peer_role =
      setup.creator ? webrtcpeer::kRoleInitiator : webrtcpeer::kRoleJoiner;
  // The room identifier comes from the secret, so both sides reach the same room without
  // exchanging it.
  CADREM_ASSIGN(std::string room_id, signaling::derive_room_id(secret));
  CADREM_ASSIGN(rendezvous::AdmissionHeaders headers,
                rendezvous::acquire_admission(
                    link->ctx_, config.issuer, room_id,
                    setup.creator ? nativeadmission::kRoleCreator : nativeadmission::kRoleJoiner,
                    config.issuers, *config.wall, *config.entropy, config.http_transport.get()));
  CADREM_ASSIGN(std::unique_ptr<signaling::Codec> codec, signaling::new_codec(secret, peer_role));
  CADREM_ASSIGN(std::unique_ptr<rendezvous::Client> client,
                rendezvous::new_client(config.origin, room_id, std::move(codec), headers));
  link->client_ = std::move(client);
  link->sender_ = std::make_shared<DetachableSignalSender>(link->client_);

  webrtcpeer::Options options = setup.peer_options;
  if (config.diagnostics) options.stream_channels = webrtcpeer::default_stream_channel_options();
  // Captures the shared sender, not the link, so the callback keeps the sender alive by itself.
  auto send = [sender = link->sender_](const Context& c, const signaling::Signal& s) {
    return sender->send(c, s);
  };
  CADREM_ASSIGN(link->peer_,
                webrtcpeer::Peer::create(peer_role, send, std::move(options), *config.clock));

  if (auto st = link->client_->connect(link->ctx_); !st) return std::unexpected(st.error());

  // One task: the pump, then, whenever the link context ends, closing what the link owns.
  Link* l = link.get();
  // Started only once client_, sender_ and peer_ are set, because the pump uses them unchecked.
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the task.
  l->tasks_.spawn([l] {
    l->pump();
    l->ctx_.wait();
    l->close_parts();
  });

  webrtcpeer::DirectWait wait = l->peer_->wait_direct(l->ctx_, 0);
  if (!wait.status) {
    ignore_result(l->close(), "always succeeds");
    // A failure stored by the pump says more than the ended wait, so it is returned first.
    if (auto first = l->failure_.try_pop()) return std::unexpected(std::move(*first));
    return std::unexpected(wait.status.error());
  }
  if (setup.persistent) {
    // Detached before the client closes, so that late candidates are dropped quietly. The pump may
    // then see closed queues, which pump_failed tolerates while the peer is direct.
    l->sender_->detach();
    ignore_result(l->client_->close(),
                  "the path is direct: the rendezvous connection is no longer needed");
  }
  return link;
}

namespace {

Link::Setup setup_of(bool creator, bool persistent, std::chrono::nanoseconds bound) {
  Link::Setup s;
  s.creator = creator;
  s.persistent = persistent;
  s.bound = bound;
  return s;
}

}  // namespace

// The link ends when connect_lifetime runs out, even if the path is direct by then.
Result<std::unique_ptr<Link>> connect(const Context& ctx, const Config& config, ByteView secret,
                                      bool creator) {
  Link::Setup s = setup_of(creator, false, config.connect_lifetime);
  s.peer_options = config.peer_base;
  return connect_link(ctx, config, secret, s);
}

Result<std::unique_ptr<Link>> connect_persistent(const Context& ctx, const Config& config,
                                                 ByteView secret, bool creator) {
  Link::Setup s = setup_of(creator, true, config.persistent_setup_bound);
  s.peer_options = config.peer_base;
  return connect_link(ctx, config, secret, s);
}

Result<std::unique_ptr<Link>> connect_session(const Context& ctx, const Config& config,
                                              ByteView secret, bool creator) {
  Link::Setup s = setup_of(creator, true, config.session_setup_bound);
  s.peer_options = config.peer_base;
  return connect_link(ctx, config, secret, s);
}

Result<std::unique_ptr<Link>> connect_session_with_options(const Context& ctx, const Config& config,
                                                           ByteView secret, bool creator,
                                                           const ConnectSessionOptions& options) {
  Link::Setup s = setup_of(creator, true, config.session_setup_bound);
  s.peer_options = config.peer_base;
  // Set after the copy of peer_base, which would otherwise overwrite it.
  s.peer_options.control_channel = options.control_channel;
  return connect_link(ctx, config, secret, s);
}

}  // namespace cadrem::nativepairing
