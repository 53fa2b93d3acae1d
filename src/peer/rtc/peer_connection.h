// The real engine's peer connection: the offer/answer state, the DTLS transport between the ICE
// agent and the SCTP association, and the connection's state machine. The engine's handle owns
// it and forwards the PeerConnection calls.
//
// Locking: mu_ is a leaf and also guards the negotiation and the association; nothing calls into
// usrsctp or libnice while it is held (the agent's time-outs read atomics only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "crypto/x509.h"
#include "peer/rtc/channel.h"
#include "peer/rtc/dtls_transport.h"
#include "peer/rtc/engine_core.h"
#include "peer/rtc/executor.h"
#include "peer/rtc/ice_agent.h"
#include "peer/rtc/negotiation.h"
#include "peer/rtc/rtc.h"
#include "peer/rtc/sctp_association.h"

namespace cadrem::rtc::detail {

class OutputBatch;

class Pc final : public AssociationOwner,
                 public ChannelOwner,
                 public IceListener,
                 public std::enable_shared_from_this<Pc> {
 public:
  Pc(EngineCore* core, PeerConnectionConfig cfg)
      : core_(core), cfg_(std::move(cfg)), exec_(std::make_shared<Executor>()) {}
  ~Pc() override = default;

  Status init();
  void set_callbacks(PeerConnectionCallbacks cbs);
  Result<SessionDescription> create_offer(OfferOptions options);
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& d);
  Status set_remote_description(const SessionDescription& d);
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  Status add_remote_candidate(const IceCandidateInit& c);
  bool gathering_complete() const;
  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  std::optional<CandidatePair> selected_candidate_pair() const;
  std::optional<Error> failure() const;
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init);
  Status close();

  // ---- channels ----
  Status channel_send(Channel& ch, ByteView data) override;
  void channel_close(const std::shared_ptr<Channel>& ch) override { assoc_.close_channel(ch); }
  void post(std::function<void()> fn) override { exec_->post(std::move(fn)); }
  void inbound_done(uint64_t n) override { assoc_.inbound_done(n); }

  // ---- the association ----
  void association_output(ByteView packet) override;
  void association_closed_locked() override REQUIRES(mu_);
  void channel_opened_locked(std::shared_ptr<DataChannel> ch) override REQUIRES(mu_);
  std::shared_ptr<ChannelOwner> channel_owner() override { return shared_from_this(); }

  // ---- the ICE agent ----
  void ice_credentials(std::string ufrag, std::string pwd, bool restart) override;
  void ice_candidate(Candidate c) override;
  void ice_gathering_done() override;
  void ice_component_state(IceConnectionState s) override;
  void ice_selected_pair(CandidatePair pair) override;
  void ice_datagram(const uint8_t* data, size_t len) override;
  void ice_datagrams_end() override { after_datagrams(); }
  void ice_receiver_idle() override;
  void ice_receiver_sleeps() override;
  void ice_tick(int64_t now_ns) override;

  // GLib thread, from the handshake's resend timer.
  void on_dtls_timer();

  // Tests.
  std::chrono::nanoseconds agent_thread_delay();
  void use_wrong_parity() { assoc_.use_wrong_parity(); }
  void hold_local_candidates(std::function<void()> hold) {
    ice_.hold_local_candidates(std::move(hold));
  }

 private:
  enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };
  friend class OutputBatch;

  // What the association is told of this connection; it lives as long as the connection.
  std::weak_ptr<SctpListener> sctp_listener() {
    return std::shared_ptr<SctpListener>(shared_from_this(), &assoc_);
  }
  // The first cause of failure is the one reported.
  void fail_locked(Error e) REQUIRES(mu_) {
    if (!failure_ && !closed_) failure_ = std::move(e);
  }
  void set_ice_state_locked(IceConnectionState s) REQUIRES(mu_);
  void set_dtls_state_locked(DtlsState s) REQUIRES(mu_);
  void update_pc_state_locked() REQUIRES(mu_);
  void liveness_locked(int64_t now) REQUIRES(mu_);
  // Sends what DTLS wrote so far, in order, whichever thread wrote it.
  void flush();
  // Flushes unless this thread gathers this connection's datagrams and the batch has room.
  void flush_unless_batching(size_t waiting);
  // Receive thread: one datagram to DTLS, its records to SCTP.
  void on_datagram(const uint8_t* data, size_t len);
  // Receive thread: what the datagrams since the last call gave to SCTP is read, and the
  // batch's output leaves.
  void after_datagrams();
  void start_dtls_handshake();
  void dtls_connected();
  Status setup_transport_locked(const SdpDescription& remote, bool we_offer,
                                std::shared_ptr<SctpConn>& conn) REQUIRES(mu_);
  // After a restart the remote side knows none of our candidates under the new credentials.
  void reemit_candidates_locked() REQUIRES(mu_);
  // The callback is read when the task runs, so one installed meanwhile still hears it.
  template <typename F, typename... T>
  void emit_locked(F PeerConnectionCallbacks::*member, T... values) REQUIRES(mu_);

  // Kept alive by the handle that owns this connection; used only through it.
  EngineCore* core_;
  PeerConnectionConfig cfg_;
  std::shared_ptr<Executor> exec_;
  crypto::Certificate cert_;

  mutable Mutex mu_;  // a leaf: nothing else is taken while it is held
  PeerConnectionCallbacks cbs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Negotiation negotiation_ GUARDED_BY(mu_);
  bool role_known_ GUARDED_BY(mu_) = false;
  bool gathering_done_ GUARDED_BY(mu_) = false;
  std::vector<Candidate> local_cands_ GUARDED_BY(mu_);
  std::optional<CandidatePair> selected_ GUARDED_BY(mu_);
  IceConnectionState ice_state_ GUARDED_BY(mu_) = IceConnectionState::kNew;
  DtlsState dtls_state_ GUARDED_BY(mu_) = DtlsState::kNew;
  PeerConnectionState pc_state_ GUARDED_BY(mu_) = PeerConnectionState::kNew;
  std::optional<Error> failure_ GUARDED_BY(mu_);
  bool ice_ever_connected_ GUARDED_BY(mu_) = false;
  bool dtls_client_ GUARDED_BY(mu_) = false;
  // The association and its channels, guarded by mu_ as well.
  SctpAssociation assoc_{mu_, *this};
  int64_t last_beat_ns_ GUARDED_BY(mu_) = 0;

  IceAgent ice_{core_, *this};
  // Receive thread only: datagrams that went to SCTP since it was last serviced, and the
  // association it services.
  int fed_ = 0;
  std::shared_ptr<SctpConn> rx_conn_;
  // A packet fed since the last service carried a whole message; where in the batch the last
  // such early service was; what the executor was last told of its posts.
  bool whole_message_ = false;
  int serviced_at_ = -kWholeMessageSpacing;
  bool hand_off_ = false;

  DtlsTransport dtls_;
  DtlsTransport::Received received_;  // receive thread only
  // The resend timer's weak reference to this connection; GLib thread once made.
  std::weak_ptr<Pc>* dtls_glue_ = nullptr;

  // Sending: one thread at a time takes the datagrams DTLS wrote and sends them, so they leave
  // in the order of their record numbers.
  Mutex flush_mu_;
  DatagramBatch flushing_ GUARDED_BY(flush_mu_);
};

}  // namespace cadrem::rtc::detail
