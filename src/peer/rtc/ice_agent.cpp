#include "peer/rtc/ice_agent.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "peer/rtc/engine_core.h"
#include "peer/rtc/ice.h"
#include "peer/rtc/limits.h"

namespace cadrem::rtc::detail {

// The connection's datagrams are read on a thread of the connection's executor, never by the
// GLib thread: a receive callback there runs for as long as datagrams keep arriving, and a
// receiver that falls behind would keep the agent's timers from running (its consent checks
// among them, which would then find consent expired once the burst ends and stop every send for
// good). libnice hands them to a main context that only the thread on duty iterates. The duty
// ends on a flag and a wake-up of that context, which cannot be missed; a cancellable given to a
// blocking receive can be (a cancel that lands as the receive starts leaves it waiting for good).
struct IceAgent::Receiver {
  GMainContext* ctx = g_main_context_new();
  ~Receiver() { g_main_context_unref(ctx); }
};

// ---- GLib trampolines: each holds a weak reference, never keeping the connection alive ----
struct IceAgent::Trampolines {
  static std::shared_ptr<IceAgent> lock(gpointer data) {
    return data ? static_cast<std::weak_ptr<IceAgent>*>(data)->lock() : nullptr;
  }
  static void candidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    if (auto a = lock(data)) a->on_local_candidate(c);
  }
  static void gathering_done(NiceAgent*, guint, gpointer data) {
    if (auto a = lock(data)) a->on_gathering_done();
  }
  static void component_state(NiceAgent*, guint, guint component, guint state, gpointer data) {
    if (component != 1) return;
    if (auto a = lock(data)) a->on_component_state(state);
  }
  static void selected_pair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r,
                            gpointer data) {
    if (component != 1) return;
    if (auto a = lock(data)) a->on_selected_pair(l, r);
  }
  static void drop(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
  static void receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    if (auto a = lock(data)) a->on_received(reinterpret_cast<const uint8_t*>(buf), len);
  }
  static gboolean liveness(gpointer data) {
    if (auto a = lock(data)) a->on_liveness_tick();
    return G_SOURCE_CONTINUE;
  }
};

void IceAgent::receive(const std::shared_ptr<Receiver>& r, const Executor::Yield& yield) {
  g_main_context_push_thread_default(r->ctx);
  // The poll is bounded in real time whatever clock the engine's time-outs follow: a test's
  // manual clock would keep this thread awake for good.
  const SteadyClock& clock = real_steady_clock();
  // The duty comes to a thread after a batch that gave the last one work, so an answer to that
  // work may be near: it polls first.
  SteadyTime last = clock.now();  // the last batch dispatched
  while (!yield()) {
    if (clock.now() - last < kReceiveSpin) {
      if (!g_main_context_iteration(r->ctx, FALSE)) {
        listener_.ice_receiver_idle();
        continue;
      }
    } else {
      listener_.ice_receiver_sleeps();
      // What the sends it let go made happen (a buffered-low event) is not left waiting.
      if (yield()) break;
      g_main_context_iteration(r->ctx, TRUE);
    }
    last = clock.now();
    listener_.ice_datagrams_end();
  }
  // Sends from the thread that leaves go straight to usrsctp, and what waits for it leaves now.
  listener_.ice_receiver_sleeps();
  g_main_context_pop_thread_default(r->ctx);
}

int64_t IceAgent::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             core_->clock().now().time_since_epoch())
      .count();
}

Status IceAgent::open(std::weak_ptr<IceAgent> self, const PeerConnectionConfig& cfg,
                      std::shared_ptr<Executor> executor) {
  CADREM_ASSIGN(const auto servers, agent_servers(cfg.ice_servers));
  Status result = ok();
  core_->invoke([&] {
    auto made =
        make_agent(core_->ctx(), servers, cfg.ice_transport_policy == IceTransportPolicy::kRelay,
                   core_->config().loopback_only);
    if (!made) {
      result = fail(made.error());
      return;
    }
    auto [agent, sid] = *made;
    glue_ = new std::weak_ptr<IceAgent>(self);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(Trampolines::candidate), glue_);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(Trampolines::gathering_done),
                     glue_);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(Trampolines::component_state),
                     glue_);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(Trampolines::selected_pair),
                     glue_);
    receiver_ = std::make_shared<Receiver>();
    nice_agent_attach_recv(agent, sid, 1, receiver_->ctx, Trampolines::receive, glue_);
    executor_ = std::move(executor);
    executor_->set_duty(
        [r = receiver_, self](const Executor::Yield& yield) {
          if (auto a = self.lock()) a->receive(r, yield);
        },
        [r = receiver_] { g_main_context_wakeup(r->ctx); });
    {
      auto [ufrag, pwd] = local_credentials(agent, sid);
      listener_.ice_credentials(std::move(ufrag), std::move(pwd), false);
    }
    const auto d = core_->config().disconnected_timeout;
    const auto interval = std::clamp<int64_t>(d.count() / 5, 20, 250);
    liveness_ = g_timeout_source_new(static_cast<guint>(interval));
    g_source_set_callback(liveness_, Trampolines::liveness, glue_, nullptr);
    g_source_attach(liveness_, core_->ctx());
    WriterLock lock(agent_mu_);
    agent_ = agent;
    stream_id_ = sid;
  });
  return result;
}

Status IceAgent::gather() {
  if (gathering_started_.exchange(true)) return ok();
  bool started = true;
  core_->invoke([&] {
    ReaderLock lock(agent_mu_);
    if (agent_) {
      nice_agent_set_stream_name(agent_, stream_id_, "application");
      started = nice_agent_gather_candidates(agent_, stream_id_);
    }
  });
  if (!started) return fail(kErrIceFailed, "gathering did not start");
  return ok();
}

void IceAgent::restart() {
  core_->invoke([&] {
    ReaderLock lock(agent_mu_);
    if (!agent_) return;
    restart_local_credentials();
  });
}

void IceAgent::restart_local_credentials() {
  nice_agent_restart_stream(agent_, stream_id_);
  auto [ufrag, pwd] = local_credentials(agent_, stream_id_);
  listener_.ice_credentials(std::move(ufrag), std::move(pwd), true);
}

void IceAgent::set_remote(const SdpDescription& remote, bool remote_offers,
                          RemoteCredentials change) {
  core_->invoke([&] {
    ReaderLock lock(agent_mu_);
    if (!agent_) return;
    if (change == RemoteCredentials::kFirst)
      g_object_set(agent_, "controlling-mode", remote_offers ? FALSE : TRUE, NULL);
    if (change == RemoteCredentials::kRestart && remote_offers) {
      // The answerer's side of a restart: fresh local credentials before the new remote ones.
      restart_local_credentials();
    }
    if (change != RemoteCredentials::kSame) {
      nice_agent_set_remote_credentials(agent_, stream_id_, remote.ice_ufrag.c_str(),
                                        remote.ice_pwd.c_str());
    }
  });
}

void IceAgent::add_remote_candidates(const std::vector<Candidate>& cands, bool end) {
  core_->invoke([&] {
    ReaderLock lock(agent_mu_);
    if (!agent_) return;
    GSList* list = nullptr;
    for (const auto& c : cands) {
      if (c.address.ends_with(".local")) continue;
      if (NiceCandidate* n = to_nice(c, stream_id_)) list = g_slist_append(list, n);
    }
    if (list) nice_agent_set_remote_candidates(agent_, stream_id_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (end) nice_agent_peer_candidate_gathering_done(agent_, stream_id_);
  });
}

void IceAgent::on_local_candidate(NiceCandidate* c) {
  if (c->component_id != 1) return;
  std::function<void()> hold;
  {
    MutexLock lock(hold_mu_);
    hold = hold_;
  }
  if (hold) hold();
  listener_.ice_candidate(from_nice(c));
}

void IceAgent::on_gathering_done() {
  std::vector<Candidate> gathered;
  {
    ReaderLock lock(agent_mu_);
    if (agent_) {
      // Larger socket buffers than the default, so that a burst of a window's packets is not
      // dropped while this thread is busy.
      set_socket_buffers(agent_, stream_id_, kUdpSocketBuffer);
      gathered = gathered_candidates(agent_, stream_id_);
    }
  }
  // libnice emits its signals once it has let its lock go, on the thread that queued them: a
  // candidate learnt on the receive thread (a TURN server's answer) may still be on its way
  // while this thread reports the end of gathering. Its list has every candidate by now; the
  // listener keeps each one once.
  for (auto& c : gathered) listener_.ice_candidate(std::move(c));
  listener_.ice_gathering_done();
}

void IceAgent::on_component_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      listener_.ice_component_state(IceConnectionState::kChecking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      last_rx_ns_ = now_ns();
      listener_.ice_component_state(IceConnectionState::kConnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      listener_.ice_component_state(IceConnectionState::kFailed);
      // Also how libnice reports lost consent (RFC 7675): nothing more goes to that pair.
      selected_socket_.drop();
      break;
    default:
      break;
  }
}

void IceAgent::on_selected_pair(NiceCandidate* l, NiceCandidate* r) {
  use_selected_socket(l, r);
  listener_.ice_selected_pair(CandidatePair{from_nice(l), from_nice(r)});
}

void IceAgent::on_received(const uint8_t* data, size_t len) {
  last_rx_ns_ = now_ns();
  listener_.ice_datagram(data, len);
}

void IceAgent::on_liveness_tick() {
  const int64_t now = now_ns();
  selected_socket_.resume_coalescing(now);
  listener_.ice_tick(now);
}

std::optional<IceConnectionState> IceAgent::timed_state(IceConnectionState s,
                                                        int64_t now_ns) const {
  const auto& cfg = core_->config();
  const auto since = std::chrono::nanoseconds(now_ns - last_rx_ns_.load());
  switch (s) {
    case IceConnectionState::kConnected:
    case IceConnectionState::kCompleted:
      if (since > cfg.disconnected_timeout) return IceConnectionState::kDisconnected;
      break;
    case IceConnectionState::kDisconnected:
      if (since > cfg.disconnected_timeout + cfg.failed_timeout) return IceConnectionState::kFailed;
      if (since < cfg.disconnected_timeout) return IceConnectionState::kConnected;
      break;
    default:
      break;
  }
  return std::nullopt;
}

void IceAgent::send(const DatagramBatch& batch) {
  if (selected_socket_.send(batch)) return;
  ReaderLock agent_lock(agent_mu_);
  for (size_t i = 0; agent_ && i < batch.size(); ++i) {
    const ByteView d = batch.at(i);
    nice_agent_send(agent_, stream_id_, 1, static_cast<guint>(d.size()),
                    reinterpret_cast<const gchar*>(d.data()));
  }
}

void IceAgent::use_selected_socket(NiceCandidate* local, NiceCandidate* remote) {
  int fd = -1;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (local && remote && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
      local->transport == NICE_CANDIDATE_TRANSPORT_UDP && agent_) {
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    to_len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (GSocket* sock = nice_agent_get_selected_socket(agent_, stream_id_, 1)) {
      if (to.ss_family == AF_INET || to.ss_family == AF_INET6)
        fd = fcntl(g_socket_get_fd(sock), F_DUPFD_CLOEXEC, 0);
      g_object_unref(sock);
    }
  }
  selected_socket_.use(fd, to, to_len);
}

void IceAgent::pause_coalescing() {
  // The ICE agent never saw that STUN message: its sender sends it again, and that copy must
  // reach the agent as a datagram of its own, or consent (RFC 7675) lapses under a long
  // transfer.
  selected_socket_.pause_coalescing(now_ns() + std::chrono::nanoseconds(kCoalescingPause).count());
}

void IceAgent::close() {
  if (executor_) executor_->end_duty();
  core_->invoke([this] {
    if (liveness_) {
      g_source_destroy(liveness_);
      g_source_unref(liveness_);
      liveness_ = nullptr;
    }
    NiceAgent* agent = nullptr;
    {
      WriterLock lock(agent_mu_);
      agent = agent_;
      agent_ = nullptr;
    }
    if (agent) {
      // A receiver that drops everything: without one libnice stops reading the sockets, and
      // the TURN server's answers to the closing refreshes would go unread.
      nice_agent_attach_recv(agent, stream_id_, 1, core_->ctx(), Trampolines::drop, nullptr);
      g_signal_handlers_disconnect_by_data(agent, glue_);
      core_->close_agent(agent);
    }
    delete glue_;
    glue_ = nullptr;
  });
  selected_socket_.drop();
}

}  // namespace cadrem::rtc::detail
