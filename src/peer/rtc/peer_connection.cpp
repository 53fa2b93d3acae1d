#include "peer/rtc/peer_connection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "core/ignore.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "peer/rtc/detail/delivery.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/limits.h"
#include "peer/rtc/sctp_glue.h"
#include "peer/rtc/sdp.h"

namespace cadrem::rtc::detail {
namespace {

// The connection whose datagrams this thread is gathering into one send; they go out when its
// batch ends (or fills), in the order DTLS wrote them.
thread_local const Pc* t_batching = nullptr;

std::atomic<int> g_executor_threads{0};

gboolean cb_dtls_timer(gpointer data) {
  if (auto pc = static_cast<std::weak_ptr<Pc>*>(data)->lock()) pc->on_dtls_timer();
  return G_SOURCE_REMOVE;
}

}  // namespace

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

template <typename F, typename... T>
void Pc::emit_locked(F PeerConnectionCallbacks::*member, T... values) {
  auto self = shared_from_this();
  exec_->post([self, member, values...]() {
    F cb;
    {
      MutexLock lock(self->mu_);
      cb = self->cbs_.*member;
    }
    if (cb) cb(values...);
  });
}

// ---------------------------------------------------------------------------------------------
Status Pc::init() {
  // Two threads: one receives while the other runs tasks (executor.h).
  for (int i = 0; i < 2; ++i) {
    auto ex = exec_;
    g_executor_threads.fetch_add(1);
    // A thread refused at a process limit fails this connection only: its caller closes it,
    // which stops the executor a first thread may already run.
    Status started = core_->tasks().try_spawn([ex] {
      ex->run();
      // A connection dropped inside its own callback leaves this thread to end on its own, maybe
      // while the process exits: its OpenSSL state goes now, not at a thread exit that comes
      // late.
      OPENSSL_thread_stop();
      g_executor_threads.fetch_sub(1);
    });
    if (!started) {
      g_executor_threads.fetch_sub(1);
      // Nothing may wait in a queue that no thread may ever run: the tasks hold the connection.
      exec_->stop();
      return fail_wrap(kErrEngineFailed, started.error());
    }
  }
  auto cert = crypto::Certificate::self_signed_p256("cadrem", std::chrono::hours(24 * 30));
  if (!cert) return fail_wrap(kErrEngineFailed, cert.error());
  cert_ = *cert;
  {
    MutexLock lock(mu_);
    negotiation_.set_session(std::to_string(random_uniform(uint64_t{1} << 62)),
                             cert_.fingerprint_sha256());
  }

  auto self = shared_from_this();
  CADREM_TRY(ice_.open(std::shared_ptr<IceAgent>(self, &ice_), cfg_, exec_));
  dtls_glue_ = new std::weak_ptr<Pc>(self);
  dtls_.set_timer(core_->ctx(), cb_dtls_timer, dtls_glue_);
  return ok();
}

void Pc::set_callbacks(PeerConnectionCallbacks cbs) {
  MutexLock lock(mu_);
  cbs_ = std::move(cbs);
}

Result<SessionDescription> Pc::create_offer(OfferOptions options) {
  bool restart = false;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.may_offer());
    restart = options.ice_restart && negotiation_.has_remote();
  }
  if (restart) ice_.restart();
  MutexLock lock(mu_);
  return SessionDescription{SdpType::kOffer,
                            negotiation_.next_sdp(SdpType::kOffer, local_cands_, gathering_done_)};
}

Result<SessionDescription> Pc::create_answer() {
  MutexLock lock(mu_);
  if (closed_) return fail(kErrClosed);
  CADREM_TRY(negotiation_.may_answer());
  return SessionDescription{SdpType::kAnswer,
                            negotiation_.next_sdp(SdpType::kAnswer, local_cands_, gathering_done_)};
}

Status Pc::set_local_description(const SessionDescription& d) {
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.set_local(d.type));
    if (negotiation_.take_reemit()) reemit_candidates_locked();
    if (ice_state_ == IceConnectionState::kNew && negotiation_.has_remote()) {
      set_ice_state_locked(IceConnectionState::kChecking);
    }
  }
  return ice_.gather();
}

void Pc::reemit_candidates_locked() {
  for (const auto& c : local_cands_) {
    emit_locked(&PeerConnectionCallbacks::on_local_candidate,
                IceCandidateInit{write_candidate(c), negotiation_.mid(), 0, negotiation_.ufrag()});
  }
  if (gathering_done_) emit_locked(&PeerConnectionCallbacks::on_gathering_complete);
}

std::optional<SessionDescription> Pc::local_description() const {
  MutexLock lock(mu_);
  return negotiation_.local(local_cands_, gathering_done_);
}

std::optional<SessionDescription> Pc::remote_description() const {
  MutexLock lock(mu_);
  return negotiation_.remote_text();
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
  auto change = RemoteCredentials::kSame;
  bool start_dtls = false;
  // The association is made before the lock is taken: usrsctp's own locks come after ours on
  // its output path (usrsctp -> DTLS -> ICE), so nothing calls into usrsctp under mu_.
  std::shared_ptr<SctpConn> conn;
  bool need_conn = false;
  {
    MutexLock lock(mu_);
    need_conn = !closed_ && !negotiation_.has_remote();
  }
  if (need_conn) {
    SctpOptions so;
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
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.check_remote(is_offer, remote));
    const bool first = !negotiation_.has_remote();
    if (first && !conn) return fail(kErrInvalidState, "descriptions set concurrently");
    if (first) {
      CADREM_TRY(setup_transport_locked(remote, !is_offer, conn));
      change = RemoteCredentials::kFirst;
    } else if (negotiation_.is_restart(remote)) {
      change = RemoteCredentials::kRestart;
    }
    const uint64_t max_message = remote.max_message_size.value_or(kDefaultRemoteMaxMessageSize);
    assoc_.set_remote_max_message_locked(max_message == 0 ? kMaxMessageSize : max_message);
    negotiation_.set_remote(desc, remote, is_offer);
    if (ice_state_ == IceConnectionState::kNew && negotiation_.has_local())
      set_ice_state_locked(IceConnectionState::kChecking);
    start_dtls = ice_ever_connected_ && first && dtls_client_;
  }
  ice_.set_remote(remote, is_offer, change);
  ice_.add_remote_candidates(remote.candidates, remote.end_of_candidates);
  if (start_dtls) start_dtls_handshake();
  return ok();
}

Status Pc::add_remote_candidate(const IceCandidateInit& init) {
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    CADREM_TRY(negotiation_.check_candidate(init));
  }
  if (init.candidate.empty()) {
    ice_.add_remote_candidates({}, true);
    return ok();
  }
  CADREM_ASSIGN(auto c, parse_candidate(init.candidate));
  ice_.add_remote_candidates({c}, false);
  return ok();
}

// ---- states ----
bool Pc::gathering_complete() const {
  MutexLock lock(mu_);
  return gathering_done_;
}

PeerConnectionState Pc::connection_state() const {
  MutexLock lock(mu_);
  return pc_state_;
}

IceConnectionState Pc::ice_connection_state() const {
  MutexLock lock(mu_);
  return ice_state_;
}

std::optional<CandidatePair> Pc::selected_candidate_pair() const {
  MutexLock lock(mu_);
  return selected_;
}

std::optional<Error> Pc::failure() const {
  MutexLock lock(mu_);
  return failure_;
}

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

// ---- the ICE agent's events ----
void Pc::ice_credentials(std::string ufrag, std::string pwd, bool restart) {
  MutexLock lock(mu_);
  negotiation_.set_credentials(std::move(ufrag), std::move(pwd), restart);
}

void Pc::ice_candidate(Candidate c) {
  MutexLock lock(mu_);
  if (closed_ || local_cands_.size() >= kMaxSdpCandidates ||
      std::find(local_cands_.begin(), local_cands_.end(), c) != local_cands_.end())
    return;
  local_cands_.push_back(c);
  emit_locked(&PeerConnectionCallbacks::on_local_candidate,
              IceCandidateInit{write_candidate(c), negotiation_.mid(), 0, negotiation_.ufrag()});
}

void Pc::ice_gathering_done() {
  MutexLock lock(mu_);
  if (closed_ || gathering_done_) return;
  gathering_done_ = true;
  emit_locked(&PeerConnectionCallbacks::on_gathering_complete);
}

void Pc::ice_component_state(IceConnectionState s) {
  bool start = false;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    switch (s) {
      case IceConnectionState::kChecking:
        if (ice_state_ == IceConnectionState::kNew)
          set_ice_state_locked(IceConnectionState::kChecking);
        break;
      case IceConnectionState::kConnected:
        set_ice_state_locked(IceConnectionState::kConnected);
        if (!ice_ever_connected_) {
          ice_ever_connected_ = true;
          start = role_known_ && dtls_client_;
          if (dtls_state_ == DtlsState::kNew) set_dtls_state_locked(DtlsState::kConnecting);
        }
        break;
      case IceConnectionState::kFailed:
        fail_locked(Error(kErrIceFailed, "no usable candidate pair"));
        set_ice_state_locked(IceConnectionState::kFailed);
        break;
      default:
        break;
    }
  }
  if (start) start_dtls_handshake();
}

void Pc::ice_selected_pair(CandidatePair pair) {
  MutexLock lock(mu_);
  if (closed_) return;
  selected_ = pair;
  emit_locked(&PeerConnectionCallbacks::on_selected_pair_change, pair);
}

void Pc::ice_tick(int64_t now) {
  const auto& cfg = core_->config();
  std::shared_ptr<SctpConn> beat;
  {
    MutexLock lock(mu_);
    liveness_locked(now);
    // A quiet association is probed at the keep-alive interval, so that a live peer's answer
    // keeps the time-outs away (usrsctp's own heartbeats come an RTO later, at least a second).
    const auto interval = std::chrono::nanoseconds(cfg.keep_alive_interval).count();
    if (!closed_ && assoc_.up_locked() && now - ice_.last_rx_ns() >= interval &&
        now - last_beat_ns_ >= interval) {
      last_beat_ns_ = now;
      beat = assoc_.conn_locked();
    }
  }
  if (beat) beat->heartbeat();
}

void Pc::liveness_locked(int64_t now) {
  if (closed_ || !ice_ever_connected_) return;
  const auto next = ice_.timed_state(ice_state_, now);
  if (!next) return;
  if (*next == IceConnectionState::kFailed) fail_locked(Error(kErrIceFailed, "nothing received"));
  set_ice_state_locked(*next);
}

// ---- DTLS ----
void Pc::flush() {
  MutexLock lock(flush_mu_);
  dtls_.take(flushing_);
  if (flushing_.empty()) return;
  ice_.send(flushing_);
  flushing_.clear();
}

void Pc::flush_unless_batching(size_t waiting) {
  if (t_batching != this || waiting >= kSendBatch) flush();
}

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
    MutexLock lock(mu_);
    fail_locked(std::move(*failure));
    set_dtls_state_locked(DtlsState::kFailed);
  }
}

void Pc::ice_datagram(const uint8_t* data, size_t len) {
  t_batching = this;
  on_datagram(data, len);
  if (fed_ >= kReceiveBatch) {
    after_datagrams();
  } else if (whole_message_ && rx_conn_ && fed_ - serviced_at_ >= kWholeMessageSpacing) {
    // Its callback goes to the other thread: this one has the rest of the batch to read, and
    // the data it lets go to send.
    whole_message_ = false;
    serviced_at_ = fed_;
    exec_->hand_off_posts(true);
    rx_conn_->service();
    exec_->hand_off_posts(hand_off_);
  }
}

void Pc::on_datagram(const uint8_t* data, size_t len) {
  // RFC 7983: DTLS records begin with 20..63. STUN reaches us only when the kernel coalesced it
  // with DTLS datagrams (libnice takes a STUN message alone).
  if (len == 0 || (data[0] > 3 && data[0] < 20) || data[0] > 63) return;
  auto& r = received_;
  dtls_.receive(ByteView(data, len), r);  // what it wrote leaves with the batch
  if (r.lost_stun) ice_.pause_coalescing();
  if (r.failure) {
    MutexLock lock(mu_);
    fail_locked(std::move(*r.failure));
    set_dtls_state_locked(DtlsState::kFailed);
    return;
  }
  if (r.connected) dtls_connected();
  auto conn = assoc_.conn();
  // The DTLS lock is released here: usrsctp's output path takes it.
  if (conn && !r.records.empty()) {
    for (const auto& a : r.records) {
      if (!whole_message_) whole_message_ = sctp_carries_whole_message(a);
      conn->input(a, true);
    }
    fed_ += static_cast<int>(r.records.size());
  }
  if (r.closed) {
    after_datagrams();  // what came before the close is read first
    assoc_.sctp_closed();
  }
}

void Pc::after_datagrams() {
  // A full batch is a burst: its messages go to the executor's other thread, which delivers
  // them while this one reads on; a batch of one or two (an exchange) is delivered by this
  // thread, at once, once it has read it.
  if (fed_ >= kReceiveBatch) exec_->hand_off_posts(hand_off_ = true);
  if (fed_ > 0 && fed_ <= 2) exec_->hand_off_posts(hand_off_ = false);
  // The association comes once, when DTLS is up, and stays until the connection closes.
  if (fed_ > 0 || !rx_conn_) rx_conn_ = assoc_.conn();
  if (rx_conn_) {
    // Read what the batch completed right here, outside every usrsctp callback: a hop to the
    // worker per packet costs more than the reading itself.
    if (fed_ > 0) rx_conn_->service();
    rx_conn_->begin_deferring();
    rx_conn_->send_deferred();
  }
  fed_ = 0;
  whole_message_ = false;
  serviced_at_ = -kWholeMessageSpacing;
  // What the batch made usrsctp send (acknowledgements, the data they let go) leaves now.
  if (t_batching == this) {
    t_batching = nullptr;
    flush();
  }
}

void Pc::ice_receiver_idle() {
  if (!rx_conn_ || !rx_conn_->has_deferred()) return;
  OutputBatch batch(this);
  rx_conn_->send_deferred();
}

void Pc::ice_receiver_sleeps() {
  if (!rx_conn_) return;
  OutputBatch batch(this);
  rx_conn_->end_deferring();
}

void Pc::dtls_connected() {
  std::shared_ptr<SctpConn> conn;
  uint16_t port;
  {
    MutexLock lock(mu_);
    set_dtls_state_locked(DtlsState::kConnected);
    conn = assoc_.conn_locked();
    port = assoc_.remote_port_locked();
  }
  if (conn) {
    ignore_result(conn->connect(port),
                  "a refused start leaves the channels unopened, as a silent peer does; their "
                  "users' time-outs report it");
  }
}

void Pc::association_output(ByteView packet) { flush_unless_batching(dtls_.write(packet)); }

void Pc::association_closed_locked() {
  if (dtls_state_ == DtlsState::kConnected) set_dtls_state_locked(DtlsState::kClosed);
}

// ---- channels ----
void Pc::channel_opened_locked(std::shared_ptr<DataChannel> ch) {
  emit_locked(&PeerConnectionCallbacks::on_data_channel, std::move(ch));
}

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
    MutexLock lock(mu_);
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
  ice_.close();
  core_->invoke([this] {
    dtls_.stop_timer();
    delete dtls_glue_;
    dtls_glue_ = nullptr;
  });
  dtls_.release();
  auto self = shared_from_this();
  exec_->post([self] {
    std::vector<std::shared_ptr<Channel>> chans;
    {
      MutexLock lock(self->mu_);
      self->cbs_ = {};
      chans = self->assoc_.release_locked();
    }
    for (auto& ch : chans) ch->delivery_->clear_callbacks();
  });
  exec_->stop();
  return ok();
}

std::chrono::nanoseconds Pc::agent_thread_delay() {
  const auto queued = core_->clock().now();
  SteadyTime ran;
  core_->invoke([&] { ran = core_->clock().now(); });
  return ran - queued;
}

int executor_threads_for_testing() { return g_executor_threads.load(); }

}  // namespace cadrem::rtc::detail
