#include "peer/rtc/engine.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/queue.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "crypto/x509.h"
#include "peer/rtc/channel.h"
#include "peer/rtc/detail/delivery.h"
#include "peer/rtc/dtls_transport.h"
#include "peer/rtc/engine_core.h"
#include "peer/rtc/executor.h"
#include "peer/rtc/ice.h"
#include "peer/rtc/limits.h"
#include "peer/rtc/negotiation.h"
#include "peer/rtc/sctp_association.h"
#include "peer/rtc/sctp_glue.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/selected_socket.h"

namespace cadrem::rtc {
namespace {

using detail::Channel;
using detail::DatagramBatch;
using detail::Delivery;
using detail::DtlsTransport;
using detail::EngineCore;
using detail::Executor;
using detail::agent_servers;
using detail::from_nice;
using detail::local_credentials;
using detail::make_agent;
using detail::set_socket_buffers;
using detail::SctpConn;
using detail::SctpAssociation;
using detail::SctpListener;
using detail::SctpWorker;
using detail::SelectedSocket;
using detail::SendAccount;
using detail::SendParams;
using detail::to_nice;

int64_t ns_of(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}


// The connection's datagrams are read on a thread of their own, never by the GLib thread: a
// receive callback there runs for as long as datagrams keep arriving, and a receiver that falls
// behind would keep the agent's timers from running (its consent checks among them, which
// would then find consent expired once the burst ends and stop every send for good). libnice
// hands them to a main context that only that thread iterates. It stops on a flag and a wake-up
// of that context, which cannot be missed; a cancellable given to a blocking receive can be (a
// cancel that lands as the receive starts leaves it waiting for good).

struct Receiver {
  GMainContext* ctx = g_main_context_new();
  std::atomic<bool> stop{false};
  Event done;
  ~Receiver() { g_main_context_unref(ctx); }
};

class Pc;
class OutputBatch;

// The connection whose datagrams this thread is gathering into one send; they go out when its
// batch ends (or fills), in the order DTLS wrote them.
thread_local const Pc* t_batching = nullptr;

// ---------------------------------------------------------------------------------------------
enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };

class Pc final : public detail::AssociationOwner,
                 public detail::ChannelOwner,
                 public std::enable_shared_from_this<Pc> {
 public:
  Pc(EngineCore* core, PeerConnectionConfig cfg)
      : core_(core), cfg_(std::move(cfg)), exec_(std::make_shared<Executor>()) {}
  ~Pc() override = default;

  Status init();
  void set_callbacks(PeerConnectionCallbacks cbs) {
    std::lock_guard lock(mu_);
    cbs_ = std::move(cbs);
  }
  Result<SessionDescription> create_offer(OfferOptions options);
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& d);
  Status set_remote_description(const SessionDescription& d);
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const {
    std::lock_guard lock(mu_);
    return negotiation_.remote_text();
  }
  Status add_remote_candidate(const IceCandidateInit& c);
  bool gathering_complete() const {
    std::lock_guard lock(mu_);
    return gathering_done_;
  }
  PeerConnectionState connection_state() const {
    std::lock_guard lock(mu_);
    return pc_state_;
  }
  IceConnectionState ice_connection_state() const {
    std::lock_guard lock(mu_);
    return ice_state_;
  }
  std::optional<CandidatePair> selected_candidate_pair() const {
    std::lock_guard lock(mu_);
    return selected_;
  }
  std::optional<Error> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init);
  Status close();

  // ---- channels ----
  Status channel_send(Channel& ch, ByteView data) override;
  void channel_close(const std::shared_ptr<Channel>& ch) override { assoc_.close_channel(ch); }
  void post(std::function<void()> fn) override { exec_->post(std::move(fn)); }
  void inbound_done(uint64_t n) override { assoc_.inbound_done(n); }

  // ---- the association ----
  void association_output(ByteView packet) override;
  void association_closed_locked() override;
  void channel_opened_locked(std::shared_ptr<DataChannel> ch) override {
    emit_locked(&PeerConnectionCallbacks::on_data_channel, std::move(ch));
  }
  std::shared_ptr<detail::ChannelOwner> channel_owner() override { return shared_from_this(); }

  // ---- GLib thread ----
  void on_local_candidate(NiceCandidate* c);
  void on_gathering_done();
  void on_component_state(guint state);
  void on_selected_pair(NiceCandidate* l, NiceCandidate* r);
  // Receive thread: one datagram from the agent; `after_datagrams` once per batch of them.
  void on_datagram(const uint8_t* data, size_t len);
  void on_received(const uint8_t* data, size_t len) {
    t_batching = this;
    on_datagram(data, len);
    if (fed_ >= kReceiveBatch) after_datagrams();
  }
  void after_datagrams();
  void on_liveness_tick();
  void liveness_locked(int64_t now);
  void on_dtls_timer();

  Executor& executor() { return *exec_; }
  std::chrono::nanoseconds agent_thread_delay() {
    const auto queued = core_->clock().now();
    SteadyTime ran;
    core_->invoke([&] { ran = core_->clock().now(); });
    return ran - queued;
  }
  void use_wrong_parity() { assoc_.use_wrong_parity(); }

 private:
  friend class OutputBatch;
  int64_t now_ns() const { return ns_of(core_->clock().now()); }
  // What the association is told of this connection; it lives as long as the connection.
  std::weak_ptr<SctpListener> sctp_listener() {
    return std::shared_ptr<SctpListener>(shared_from_this(), &assoc_);
  }
  // The first cause of failure is the one reported.
  void fail_locked(Error e) {
    if (!failure_ && !closed_) failure_ = std::move(e);
  }
  void set_ice_state_locked(IceConnectionState s);
  void set_dtls_state_locked(DtlsState s);
  void update_pc_state_locked();
  // Sends what DTLS wrote so far, in order, whichever thread wrote it.
  void flush();
  // Flushes unless this thread gathers this connection's datagrams and the batch has room.
  void flush_unless_batching(size_t waiting) {
    if (t_batching != this || waiting >= kSendBatch) flush();
  }
  // GLib thread: the selected pair's own socket for a direct UDP pair, none for a relayed one.
  void use_selected_socket(NiceCandidate* local, NiceCandidate* remote);
  // Receive thread: the selected socket reads one datagram at a time for a while.
  void pause_coalescing();
  void start_dtls_handshake();
  void dtls_connected();
  Status setup_transport_locked(const SdpDescription& remote, bool we_offer,
                                std::shared_ptr<SctpConn>& conn);
  void reemit_candidates_locked();
  void post_gathering_complete_locked() {
    emit_locked(&PeerConnectionCallbacks::on_gathering_complete);
  }
  // GLib thread, agent lock held: fresh local credentials, the candidates to be sent again.
  void restart_local_credentials();
  void add_remote_candidates(const std::vector<Candidate>& cands, bool end);
  // The callback is read when the task runs, so one installed meanwhile still hears it.
  template <typename F, typename... T>
  void emit_locked(F PeerConnectionCallbacks::*member, T... values) {
    auto self = shared_from_this();
    exec_->post([self, member, values...]() {
      F cb;
      {
        std::lock_guard lock(self->mu_);
        cb = self->cbs_.*member;
      }
      if (cb) cb(values...);
    });
  }

  // Kept alive by the handle that owns this connection; used only through it.
  EngineCore* core_;
  PeerConnectionConfig cfg_;
  std::shared_ptr<Executor> exec_;
  crypto::Certificate cert_;

  mutable std::mutex mu_;  // a leaf: nothing else is taken while it is held
  PeerConnectionCallbacks cbs_;
  bool closed_ = false;
  detail::Negotiation negotiation_;
  bool role_known_ = false;
  bool gathering_started_ = false;
  bool gathering_done_ = false;
  std::vector<Candidate> local_cands_;
  std::optional<CandidatePair> selected_;
  IceConnectionState ice_state_ = IceConnectionState::kNew;
  DtlsState dtls_state_ = DtlsState::kNew;
  PeerConnectionState pc_state_ = PeerConnectionState::kNew;
  std::optional<Error> failure_;
  bool ice_ever_connected_ = false;
  bool dtls_client_ = false;
  // The association and its channels, guarded by mu_ as well.
  SctpAssociation assoc_{mu_, *this};

  std::atomic<int64_t> last_rx_ns_{0};
  int64_t last_beat_ns_ = 0;  // guarded by mu_

  // libnice objects, used on the GLib thread; sends from other threads hold agent_mu_ shared.
  std::shared_mutex agent_mu_;
  NiceAgent* agent_ = nullptr;
  guint stream_id_ = 0;
  std::weak_ptr<Pc>* glue_ = nullptr;
  GSource* liveness_ = nullptr;
  // The receive thread: stopped and waited for before the agent is let go.
  std::shared_ptr<Receiver> receiver_;
  // Receive thread only: datagrams that went to SCTP since it was last serviced.
  int fed_ = 0;

  DtlsTransport dtls_;
  DtlsTransport::Received received_;  // receive thread only

  // Sending: one thread at a time takes the datagrams DTLS wrote and sends them, so they leave
  // in the order of their record numbers: a direct pair's straight to its socket, a relayed
  // pair's through libnice.
  std::mutex flush_mu_;
  DatagramBatch flushing_;  // guarded by flush_mu_
  SelectedSocket selected_socket_;
};

// One connection's output gathered on this thread until the scope ends.
class OutputBatch {
 public:
  explicit OutputBatch(Pc* pc) : pc_(pc), outer_(t_batching) { t_batching = pc; }
  ~OutputBatch() {
    t_batching = outer_;
    if (outer_ != pc_) pc_->flush();
  }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

 private:
  Pc* const pc_;
  const Pc* const outer_;
};

// ---- GLib trampolines: each holds a weak reference, never keeping the connection alive ----
std::shared_ptr<Pc> glue_lock(gpointer data) {
  return data ? static_cast<std::weak_ptr<Pc>*>(data)->lock() : nullptr;
}
void cb_candidate(NiceAgent*, NiceCandidate* c, gpointer data) {
  if (auto pc = glue_lock(data)) pc->on_local_candidate(c);
}
void cb_gathering_done(NiceAgent*, guint, gpointer data) {
  if (auto pc = glue_lock(data)) pc->on_gathering_done();
}
void cb_component_state(NiceAgent*, guint, guint component, guint state, gpointer data) {
  if (component != 1) return;
  if (auto pc = glue_lock(data)) pc->on_component_state(state);
}
void cb_selected_pair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r,
                      gpointer data) {
  if (component != 1) return;
  if (auto pc = glue_lock(data)) pc->on_selected_pair(l, r);
}
void cb_drop(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}
gboolean cb_dtls_timer(gpointer data) {
  if (auto pc = glue_lock(data)) pc->on_dtls_timer();
  return G_SOURCE_REMOVE;
}

void cb_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  if (auto pc = glue_lock(data)) pc->on_received(reinterpret_cast<const uint8_t*>(buf), len);
}

void receive_loop(const std::shared_ptr<Receiver>& r, const std::weak_ptr<Pc>& weak) {
  g_main_context_push_thread_default(r->ctx);
  while (!r->stop.load()) {
    g_main_context_iteration(r->ctx, TRUE);
    if (auto pc = weak.lock()) pc->after_datagrams();
    t_batching = nullptr;
  }
  g_main_context_pop_thread_default(r->ctx);
  r->done.set();
}
gboolean cb_liveness(gpointer data) {
  if (auto pc = glue_lock(data)) pc->on_liveness_tick();
  return G_SOURCE_CONTINUE;
}

std::atomic<int> g_executor_threads{0};

// ---------------------------------------------------------------------------------------------
Status Pc::init() {
  auto ex = exec_;
  g_executor_threads.fetch_add(1);
  core_->tasks().spawn([ex] {
    ex->run();
    // A connection dropped inside its own callback leaves this thread to end on its own, maybe
    // while the process exits: its OpenSSL state goes now, not at a thread exit that comes late.
    OPENSSL_thread_stop();
    g_executor_threads.fetch_sub(1);
  });
  auto cert = crypto::Certificate::self_signed_p256("cadrem", std::chrono::hours(24 * 30));
  if (!cert) return fail_wrap(kErrEngineFailed, cert.error());
  cert_ = *cert;
  negotiation_.set_session(std::to_string(random_uniform(uint64_t{1} << 62)),
                           cert_.fingerprint_sha256());

  CADREM_ASSIGN(const auto servers, agent_servers(cfg_.ice_servers));

  auto self = shared_from_this();
  Status result = ok();
  core_->invoke([&] {
    auto made = make_agent(core_->ctx(), servers,
                           cfg_.ice_transport_policy == IceTransportPolicy::kRelay,
                           core_->config().loopback_only);
    if (!made) {
      result = fail(made.error());
      return;
    }
    auto [agent, sid] = *made;
    glue_ = new std::weak_ptr<Pc>(self);
    dtls_.set_timer(core_->ctx(), cb_dtls_timer, glue_);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(cb_candidate), glue_);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(cb_gathering_done), glue_);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(cb_component_state), glue_);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(cb_selected_pair), glue_);
    receiver_ = std::make_shared<Receiver>();
    nice_agent_attach_recv(agent, sid, 1, receiver_->ctx, cb_receive, glue_);
    core_->tasks().spawn([r = receiver_, weak = weak_from_this()] { receive_loop(r, weak); });
    {
      auto [ufrag, pwd] = local_credentials(agent, sid);
      std::lock_guard lock(mu_);
      negotiation_.set_credentials(std::move(ufrag), std::move(pwd), false);
    }
    const auto d = core_->config().disconnected_timeout;
    const auto interval = std::clamp<int64_t>(d.count() / 5, 20, 250);
    liveness_ = g_timeout_source_new(static_cast<guint>(interval));
    g_source_set_callback(liveness_, cb_liveness, glue_, nullptr);
    g_source_attach(liveness_, core_->ctx());
    std::unique_lock lock(agent_mu_);
    agent_ = agent;
    stream_id_ = sid;
  });
  return result;
}

Result<SessionDescription> Pc::create_offer(OfferOptions options) {
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.may_offer());
    restart = options.ice_restart && negotiation_.has_remote();
  }
  if (restart) {
    core_->invoke([&] {
      std::shared_lock lock(agent_mu_);
      if (!agent_) return;
      restart_local_credentials();
    });
  }
  std::lock_guard lock(mu_);
  return SessionDescription{SdpType::kOffer,
                            negotiation_.next_sdp(SdpType::kOffer, local_cands_, gathering_done_)};
}

Result<SessionDescription> Pc::create_answer() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  CADREM_TRY(negotiation_.may_answer());
  return SessionDescription{SdpType::kAnswer,
                            negotiation_.next_sdp(SdpType::kAnswer, local_cands_, gathering_done_)};
}

Status Pc::set_local_description(const SessionDescription& d) {
  bool gather = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.set_local(d.type));
    if (!gathering_started_) {
      gathering_started_ = true;
      gather = true;
    }
    if (negotiation_.take_reemit()) reemit_candidates_locked();
    if (ice_state_ == IceConnectionState::kNew && negotiation_.has_remote()) {
      set_ice_state_locked(IceConnectionState::kChecking);
    }
  }
  if (gather) {
    bool started = true;
    core_->invoke([&] {
      std::shared_lock lock(agent_mu_);
      if (agent_) {
        nice_agent_set_stream_name(agent_, stream_id_, "application");
        started = nice_agent_gather_candidates(agent_, stream_id_);
      }
    });
    if (!started) return fail(kErrIceFailed, "gathering did not start");
  }
  return ok();
}

void Pc::restart_local_credentials() {
  nice_agent_restart_stream(agent_, stream_id_);
  auto [ufrag, pwd] = local_credentials(agent_, stream_id_);
  std::lock_guard lock(mu_);
  negotiation_.set_credentials(std::move(ufrag), std::move(pwd), true);
}

void Pc::reemit_candidates_locked() {
  // After a restart the remote side knows none of our candidates under the new credentials.
  for (const auto& c : local_cands_) {
    emit_locked(&PeerConnectionCallbacks::on_local_candidate,
                IceCandidateInit{write_candidate(c), negotiation_.mid(), 0, negotiation_.ufrag()});
  }
  if (gathering_done_) post_gathering_complete_locked();
}

std::optional<SessionDescription> Pc::local_description() const {
  std::lock_guard lock(mu_);
  return negotiation_.local(local_cands_, gathering_done_);
}

Status Pc::setup_transport_locked(const SdpDescription& remote, bool we_offer,
                                  std::shared_ptr<SctpConn>& conn) {
  CADREM_ASSIGN(dtls_client_, negotiation_.choose_dtls_role(remote, we_offer));
  role_known_ = true;

  CADREM_TRY(dtls_.setup(cert_, remote.fingerprint, dtls_client_));
  assoc_.attach_locked(std::move(conn), dtls_client_, remote.sctp_port);
  return ok();
}

Status Pc::set_remote_description(const SessionDescription& desc) {
  const bool is_offer = desc.type == SdpType::kOffer;
  CADREM_ASSIGN(auto remote, parse_sdp(desc.sdp, is_offer));
  bool first = false, restart = false;
  std::vector<Candidate> cands = remote.candidates;
  const bool end = remote.end_of_candidates;
  bool start_dtls = false;
  // The association is made before the lock is taken: usrsctp's own locks come after ours on
  // its output path (usrsctp -> DTLS -> ICE), so nothing calls into usrsctp under mu_.
  std::shared_ptr<SctpConn> conn;
  bool need_conn = false;
  {
    std::lock_guard lock(mu_);
    need_conn = !closed_ && !negotiation_.has_remote();
  }
  if (need_conn) {
    detail::SctpOptions so;
    so.heartbeat_ms = static_cast<uint32_t>(core_->config().keep_alive_interval.count());
    so.max_message = kMaxMessageSize;
    auto made = SctpConn::create(core_->sctp(), sctp_listener(), so);
    if (!made) return fail_wrap(kErrSctpFailed, made.error());
    conn = *made;
  }
  // Closed outside the lock if it ends up unused (refused description, or a racing call).
  struct CloseUnused {
    std::shared_ptr<SctpConn>& c;
    ~CloseUnused() {
      if (c) c->close();
    }
  } close_unused{conn};
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.check_remote(is_offer, remote));
    first = !negotiation_.has_remote();
    restart = negotiation_.is_restart(remote);
    if (first && !conn) return fail(kErrInvalidState, "descriptions set concurrently");
    if (first) {
      CADREM_TRY(setup_transport_locked(remote, !is_offer, conn));
    }
    const uint64_t max_message = remote.max_message_size.value_or(kDefaultRemoteMaxMessageSize);
    assoc_.set_remote_max_message_locked(max_message == 0 ? kMaxMessageSize : max_message);
    negotiation_.set_remote(desc, remote, is_offer);
    if (ice_state_ == IceConnectionState::kNew && negotiation_.has_local())
      set_ice_state_locked(IceConnectionState::kChecking);
    start_dtls = ice_ever_connected_ && first && dtls_client_;
  }
  core_->invoke([&] {
    std::shared_lock lock(agent_mu_);
    if (!agent_) return;
    if (first) g_object_set(agent_, "controlling-mode", is_offer ? FALSE : TRUE, NULL);
    if (restart && is_offer) {
      // The answerer's side of a restart: fresh local credentials before the new remote ones.
      restart_local_credentials();
    }
    if (first || restart) {
      nice_agent_set_remote_credentials(agent_, stream_id_, remote.ice_ufrag.c_str(),
                                        remote.ice_pwd.c_str());
    }
  });
  add_remote_candidates(cands, end);
  if (start_dtls) start_dtls_handshake();
  return ok();
}

void Pc::add_remote_candidates(const std::vector<Candidate>& cands, bool end) {
  core_->invoke([&] {
    std::shared_lock lock(agent_mu_);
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

Status Pc::add_remote_candidate(const IceCandidateInit& init) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.check_candidate(init));
  }
  if (init.candidate.empty()) {
    add_remote_candidates({}, true);
    return ok();
  }
  CADREM_ASSIGN(auto c, parse_candidate(init.candidate));
  add_remote_candidates({c}, false);
  return ok();
}

// ---- states ----
void Pc::set_ice_state_locked(IceConnectionState s) {
  if (ice_state_ == s || closed_) return;
  ice_state_ = s;
  emit_locked(&PeerConnectionCallbacks::on_ice_connection_state, s);
  update_pc_state_locked();
}

void Pc::set_dtls_state_locked(DtlsState s) {
  if (dtls_state_ == s || closed_) return;
  dtls_state_ = s;
  update_pc_state_locked();
}

void Pc::update_pc_state_locked() {
  PeerConnectionState s;
  if (closed_) {
    s = PeerConnectionState::kClosed;
  } else if (ice_state_ == IceConnectionState::kFailed || dtls_state_ == DtlsState::kFailed) {
    s = PeerConnectionState::kFailed;
  } else if (ice_state_ == IceConnectionState::kDisconnected) {
    s = PeerConnectionState::kDisconnected;
  } else if ((ice_state_ == IceConnectionState::kConnected ||
              ice_state_ == IceConnectionState::kCompleted) &&
             (dtls_state_ == DtlsState::kConnected || dtls_state_ == DtlsState::kClosed)) {
    s = PeerConnectionState::kConnected;
  } else if (ice_state_ == IceConnectionState::kNew && dtls_state_ == DtlsState::kNew) {
    s = PeerConnectionState::kNew;
  } else {
    s = PeerConnectionState::kConnecting;
  }
  if (s == pc_state_) return;
  pc_state_ = s;
  emit_locked(&PeerConnectionCallbacks::on_connection_state, s);
}

// ---- GLib thread: ICE events ----
void Pc::on_local_candidate(NiceCandidate* nc) {
  if (nc->component_id != 1) return;
  Candidate c = from_nice(nc);
  std::lock_guard lock(mu_);
  if (closed_ || local_cands_.size() >= kMaxSdpCandidates) return;
  local_cands_.push_back(c);
  emit_locked(&PeerConnectionCallbacks::on_local_candidate,
              IceCandidateInit{write_candidate(c), negotiation_.mid(), 0, negotiation_.ufrag()});
}

void Pc::on_gathering_done() {
  {
    // Larger socket buffers than the default, so that a burst of a window's packets is not
    // dropped while this thread is busy.
    std::shared_lock lock(agent_mu_);
    if (agent_) set_socket_buffers(agent_, stream_id_, kUdpSocketBuffer);
  }
  std::lock_guard lock(mu_);
  if (closed_ || gathering_done_) return;
  gathering_done_ = true;
  post_gathering_complete_locked();
}

void Pc::on_component_state(guint state) {
  bool start = false, failed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTING:
        if (ice_state_ == IceConnectionState::kNew)
          set_ice_state_locked(IceConnectionState::kChecking);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        last_rx_ns_ = now_ns();
        set_ice_state_locked(IceConnectionState::kConnected);
        if (!ice_ever_connected_) {
          ice_ever_connected_ = true;
          start = role_known_ && dtls_client_;
          if (dtls_state_ == DtlsState::kNew) set_dtls_state_locked(DtlsState::kConnecting);
        }
        break;
      case NICE_COMPONENT_STATE_FAILED:
        failed = true;
        fail_locked(Error(kErrIceFailed, "no usable candidate pair"));
        set_ice_state_locked(IceConnectionState::kFailed);
        break;
      default:
        break;
    }
  }
  // Also how libnice reports lost consent (RFC 7675): nothing more goes to that pair.
  if (failed) selected_socket_.drop();
  if (start) start_dtls_handshake();
}

void Pc::on_selected_pair(NiceCandidate* l, NiceCandidate* r) {
  use_selected_socket(l, r);
  CandidatePair pair{from_nice(l), from_nice(r)};
  std::lock_guard lock(mu_);
  if (closed_) return;
  selected_ = pair;
  emit_locked(&PeerConnectionCallbacks::on_selected_pair_change, pair);
}

void Pc::on_liveness_tick() {
  const auto& cfg = core_->config();
  const int64_t now = now_ns();
  std::shared_ptr<SctpConn> beat;
  selected_socket_.resume_coalescing(now);
  {
    std::lock_guard lock(mu_);
    liveness_locked(now);
    // A quiet association is probed at the keep-alive interval, so that a live peer's answer
    // keeps the time-outs away (usrsctp's own heartbeats come an RTO later, at least a second).
    const auto interval = std::chrono::nanoseconds(cfg.keep_alive_interval).count();
    if (!closed_ && assoc_.up_locked() && now - last_rx_ns_.load() >= interval &&
        now - last_beat_ns_ >= interval) {
      last_beat_ns_ = now;
      beat = assoc_.conn_locked();
    }
  }
  if (beat) beat->heartbeat();
}

void Pc::liveness_locked(int64_t now) {
  const auto& cfg = core_->config();
  if (closed_ || !ice_ever_connected_) return;
  const auto since = std::chrono::nanoseconds(now - last_rx_ns_.load());
  switch (ice_state_) {
    case IceConnectionState::kConnected:
    case IceConnectionState::kCompleted:
      if (since > cfg.disconnected_timeout) set_ice_state_locked(IceConnectionState::kDisconnected);
      break;
    case IceConnectionState::kDisconnected:
      if (since > cfg.disconnected_timeout + cfg.failed_timeout) {
        fail_locked(Error(kErrIceFailed, "nothing received"));
        set_ice_state_locked(IceConnectionState::kFailed);
      } else if (since < cfg.disconnected_timeout) {
        set_ice_state_locked(IceConnectionState::kConnected);
      }
      break;
    default:
      break;
  }
}

void Pc::flush() {
  std::lock_guard lock(flush_mu_);
  dtls_.take(flushing_);
  if (flushing_.empty()) return;
  if (!selected_socket_.send(flushing_)) {
    std::shared_lock agent_lock(agent_mu_);
    for (size_t i = 0; agent_ && i < flushing_.size(); ++i) {
      const ByteView d = flushing_.at(i);
      nice_agent_send(agent_, stream_id_, 1, static_cast<guint>(d.size()),
                      reinterpret_cast<const gchar*>(d.data()));
    }
  }
  flushing_.clear();
}

void Pc::use_selected_socket(NiceCandidate* local, NiceCandidate* remote) {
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

void Pc::pause_coalescing() {
  // The ICE agent never saw that STUN message: its sender sends it again, and that copy must
  // reach the agent as a datagram of its own, or consent (RFC 7675) lapses under a long
  // transfer.
  selected_socket_.pause_coalescing(now_ns() +
                                    std::chrono::nanoseconds(kCoalescingPause).count());
}

// ---- DTLS ----

void Pc::start_dtls_handshake() {
  // GLib thread only (timer sources belong to its context).
  if (!g_main_context_is_owner(core_->ctx())) {
    auto self = shared_from_this();
    core_->invoke([self] { self->start_dtls_handshake(); });
    return;
  }
  dtls_.start();
  flush();
}

void Pc::on_dtls_timer() {
  auto failure = dtls_.on_timer();
  flush();
  if (failure) {
    std::lock_guard lock(mu_);
    fail_locked(std::move(*failure));
    set_dtls_state_locked(DtlsState::kFailed);
  }
}

void Pc::on_datagram(const uint8_t* data, size_t len) {
  last_rx_ns_ = now_ns();
  // RFC 7983: DTLS records begin with 20..63. STUN reaches us only when the kernel coalesced it
  // with DTLS datagrams (libnice takes a STUN message alone).
  if (len == 0 || (data[0] > 3 && data[0] < 20) || data[0] > 63) return;
  auto& r = received_;
  dtls_.receive(ByteView(data, len), r);  // what it wrote leaves with the batch
  if (r.lost_stun) pause_coalescing();
  if (r.failure) {
    std::lock_guard lock(mu_);
    fail_locked(std::move(*r.failure));
    set_dtls_state_locked(DtlsState::kFailed);
    return;
  }
  if (r.connected) dtls_connected();
  auto conn = assoc_.conn();
  // The DTLS lock is released here: usrsctp's output path takes it.
  if (conn && !r.records.empty()) {
    for (const auto& a : r.records) conn->input(a, true);
    fed_ += static_cast<int>(r.records.size());
  }
  if (r.closed) {
    after_datagrams();  // what came before the close is read first
    assoc_.sctp_closed();
  }
}

void Pc::after_datagrams() {
  // Read what the batch completed right here, outside every usrsctp callback: a hop to the
  // worker per packet costs more than the reading itself.
  if (fed_ > 0) {
    fed_ = 0;
    if (auto conn = assoc_.conn()) conn->service();
  }
  // What the batch made usrsctp send (acknowledgements, the data they let go) leaves now.
  if (t_batching == this) {
    t_batching = nullptr;
    flush();
  }
}

void Pc::dtls_connected() {
  std::shared_ptr<SctpConn> conn;
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    set_dtls_state_locked(DtlsState::kConnected);
    conn = assoc_.conn_locked();
    port = assoc_.remote_port_locked();
  }
  if (conn) (void)conn->connect(port);
}

void Pc::association_output(ByteView packet) { flush_unless_batching(dtls_.write(packet)); }

void Pc::association_closed_locked() {
  if (dtls_state_ == DtlsState::kConnected) set_dtls_state_locked(DtlsState::kClosed);
}

// ---- channels ----
Result<std::shared_ptr<DataChannel>> Pc::create_data_channel(std::string label,
                                                             DataChannelInit init) {
  return assoc_.create_channel(std::move(label), std::move(init));
}

Status Pc::channel_send(Channel& ch, ByteView data) {
  CADREM_ASSIGN(auto conn, assoc_.sender(ch, data.size()));
  OutputBatch batch(this);
  return SctpAssociation::send_on(*conn, ch, data);
}

Status Pc::close() {
  std::shared_ptr<SctpConn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ok();
    conn = assoc_.close_locked();
    ice_state_ = IceConnectionState::kClosed;
    emit_locked(&PeerConnectionCallbacks::on_ice_connection_state, ice_state_);
    closed_ = true;
    update_pc_state_locked();
  }
  // The abort goes out through DTLS and ICE, which still stand.
  if (conn) conn->close();
  dtls_.shutdown();
  flush();
  if (receiver_) {
    receiver_->stop = true;
    g_main_context_wakeup(receiver_->ctx);
    receiver_->done.wait();
  }
  core_->invoke([this] {
    dtls_.stop_timer();
    if (liveness_) {
      g_source_destroy(liveness_);
      g_source_unref(liveness_);
      liveness_ = nullptr;
    }
    NiceAgent* agent = nullptr;
    {
      std::unique_lock lock(agent_mu_);
      agent = agent_;
      agent_ = nullptr;
    }
    if (agent) {
      // A receiver that drops everything: without one libnice stops reading the sockets, and
      // the TURN server's answers to the closing refreshes would go unread.
      nice_agent_attach_recv(agent, stream_id_, 1, core_->ctx(), cb_drop, nullptr);
      g_signal_handlers_disconnect_by_data(agent, glue_);
      core_->close_agent(agent);
    }
    delete glue_;
    glue_ = nullptr;
  });
  selected_socket_.drop();
  dtls_.release();
  auto self = shared_from_this();
  exec_->post([self] {
    std::vector<std::shared_ptr<Channel>> chans;
    {
      std::lock_guard lock(self->mu_);
      self->cbs_ = {};
      chans = self->assoc_.release_locked();
    }
    for (auto& ch : chans) ch->delivery_->clear_callbacks();
  });
  exec_->stop();
  return ok();
}

// ---------------------------------------------------------------------------------------------
// What the user holds: closing it (or dropping it) closes the connection.
class PcHandle final : public PeerConnection {
 public:
  PcHandle(std::shared_ptr<EngineCore> core, std::shared_ptr<Pc> pc)
      : core_(std::move(core)), pc_(std::move(pc)) {}
  ~PcHandle() override { (void)pc_->close(); }

  void set_callbacks(PeerConnectionCallbacks c) override { pc_->set_callbacks(std::move(c)); }
  Result<SessionDescription> create_offer(OfferOptions o) override { return pc_->create_offer(o); }
  Result<SessionDescription> create_answer() override { return pc_->create_answer(); }
  Status set_local_description(const SessionDescription& d) override {
    return pc_->set_local_description(d);
  }
  Status set_remote_description(const SessionDescription& d) override {
    return pc_->set_remote_description(d);
  }
  std::optional<SessionDescription> local_description() const override {
    return pc_->local_description();
  }
  std::optional<SessionDescription> remote_description() const override {
    return pc_->remote_description();
  }
  Status add_remote_candidate(const IceCandidateInit& c) override {
    return pc_->add_remote_candidate(c);
  }
  bool gathering_complete() const override { return pc_->gathering_complete(); }
  PeerConnectionState connection_state() const override { return pc_->connection_state(); }
  IceConnectionState ice_connection_state() const override { return pc_->ice_connection_state(); }
  std::optional<CandidatePair> selected_candidate_pair() const override {
    return pc_->selected_candidate_pair();
  }
  std::optional<Error> failure() const override { return pc_->failure(); }
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                           DataChannelInit init) override {
    return pc_->create_data_channel(std::move(label), std::move(init));
  }
  Status close() override { return pc_->close(); }
  Pc& impl() { return *pc_; }

 private:
  std::shared_ptr<EngineCore> core_;
  std::shared_ptr<Pc> pc_;
};

class RealEngine final : public Engine {
 public:
  explicit RealEngine(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      PeerConnectionConfig config) override {
    auto pc = std::make_shared<Pc>(core_.get(), std::move(config));
    if (auto st = pc->init(); !st) {
      (void)pc->close();
      return fail(st.error());
    }
    return std::shared_ptr<PeerConnection>(std::make_shared<PcHandle>(core_, pc));
  }

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace

namespace detail {
bool open_on_wrong_parity_for_testing(PeerConnection& pc) {
  auto* handle = dynamic_cast<PcHandle*>(&pc);
  if (!handle) return false;
  handle->impl().use_wrong_parity();
  return true;
}
int executor_threads_for_testing() { return g_executor_threads.load(); }
std::optional<std::chrono::nanoseconds> agent_thread_delay_for_testing(PeerConnection& pc) {
  auto* handle = dynamic_cast<PcHandle*>(&pc);
  if (!handle) return std::nullopt;
  return handle->impl().agent_thread_delay();
}
}  // namespace detail

Result<std::shared_ptr<Engine>> make_engine(EngineConfig config) {
  using std::chrono::milliseconds;
  if (config.disconnected_timeout <= milliseconds(0) || config.failed_timeout <= milliseconds(0) ||
      config.keep_alive_interval <= milliseconds(0))
    return fail(kErrConfigInvalid, "time-outs and keep-alive must be positive");
  auto core = std::make_shared<EngineCore>(config);
  return std::shared_ptr<Engine>(std::make_shared<RealEngine>(core));
}

}  // namespace cadrem::rtc
