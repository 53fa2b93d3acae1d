// Construction, state, failure and closing of the peer.
#include "peer/webrtcpeer/peer.h"

#include <algorithm>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/rtc/engine.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {

namespace {

struct WaterMarks {
  uint64_t high;
  uint64_t low;
};

// Absent or zero fields take the defaults first, and the range checks then run on the merged pair.
// A caller who sets only high_water_bytes to 32768 is therefore refused with kErrLowWaterInvalid,
// because the default low mark of 65536 is above it.
Result<WaterMarks> resolve_control_channel_options(const std::optional<ControlChannelOptions>& o) {
  WaterMarks m{kDefaultControlHighWater, kDefaultControlLowWater};
  if (o) {
    if (o->high_water_bytes != 0) m.high = o->high_water_bytes;
    if (o->low_water_bytes != 0) m.low = o->low_water_bytes;
  }
  if (m.high < kMinControlHighWater || m.high > kMaxControlHighWater)
    return fail(kErrHighWaterInvalid);
  if (m.low == 0 || m.low > m.high) return fail(kErrLowWaterInvalid);
  return m;
}

// The engine counts in milliseconds; a positive duration never rounds down to zero.
std::chrono::milliseconds to_ms(std::chrono::nanoseconds d) {
  // Exact milliseconds stay as they are and anything beyond is rounded up: 1,200,000 ns becomes 2
  // ms.
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

std::string_view to_string(StateKind k) {
  switch (k) {
    case StateKind::kNew:
      return "new";
    case StateKind::kNegotiating:
      return "negotiating";
    case StateKind::kIceRestarting:
      return "ice-restarting";
    case StateKind::kChannelOpen:
      return "channel-open";
    case StateKind::kValidating:
      return "validating";
    case StateKind::kDirect:
      return "direct";
    case StateKind::kDirectnessUnverified:
      return "directness-unverified";
    case StateKind::kFailed:
      return "failed";
    case StateKind::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "new";
}

void write_json(json::Writer& w, const State& s) {
  w.begin_object();
  w.member("kind", to_string(s.kind));
  w.member("generation", s.generation);
  if (!s.reason.empty()) w.member("reason", s.reason);
  if (!s.local_candidate_type.empty()) w.member("localCandidateType", s.local_candidate_type);
  if (!s.remote_candidate_type.empty()) w.member("remoteCandidateType", s.remote_candidate_type);
  if (!s.connection_path.empty()) w.member("connectionPath", s.connection_path);
  w.end_object();
}

std::string to_json(const State& s) {
  json::Writer w;
  write_json(w, s);
  return w.str();
}

// The options are checked before an engine or connection exists, so a refusal up to that point
// leaves nothing to close.
Result<std::shared_ptr<Peer>> Peer::create(std::string_view role, SendSignal send_signal,
                                           Options options, const SteadyClock& clock) {
  if (options.datagram_channels && !options.peer_session_v2) return fail(kErrDatagramOptIn);
  if (role != kRoleInitiator && role != kRoleJoiner) return fail(kErrRoleInvalid);
  if (!send_signal) return fail(kErrSignalSenderInvalid);
  std::optional<StreamChannelOptions> streams;
  if (options.stream_channels) {
    CADREM_ASSIGN(auto resolved, resolve_stream_channel_options(*options.stream_channels));
    streams = resolved;
  }
  CADREM_ASSIGN(auto marks, resolve_control_channel_options(options.control_channel));
  if (options.ice_timeouts) {
    // Timeouts are applied only to an engine made below, so together with a caller's engine they
    // would have no effect.
    if (options.api) return fail(kErrIceTimeoutApiConflict);
    const auto& t = *options.ice_timeouts;
    // The fields default to zero, so a caller who gives timeouts must set all three; setting
    // failed alone is refused.
    if (t.disconnected.count() <= 0 || t.failed.count() <= 0 || t.keep_alive.count() <= 0)
      return fail(kErrIceTimeoutInvalid);
  }

  rtc::PeerConnectionConfig config;
  if (!options.ice_servers) {
    config.ice_servers.push_back(rtc::IceServer{{std::string(kDefaultStunUrl)}, {}, {}});
  } else if (!options.ice_servers->empty()) {
    config.ice_servers.push_back(rtc::IceServer{*options.ice_servers, {}, {}});
  }

  std::shared_ptr<rtc::Engine> engine = options.api;
  if (!engine) {
    rtc::EngineConfig ec(clock);
    if (options.ice_timeouts) {
      ec.disconnected_timeout = to_ms(options.ice_timeouts->disconnected);
      ec.failed_timeout = to_ms(options.ice_timeouts->failed);
      ec.keep_alive_interval = to_ms(options.ice_timeouts->keep_alive);
    }
    auto made = rtc::make_engine(ec);
    if (!made) return fail_wrap(kErrPeerCreateFailed, made.error());
    engine = std::move(*made);
  }
  auto pc = engine->create_peer_connection(std::move(config));
  if (!pc) return fail_wrap(kErrPeerCreateFailed, pc.error());

  auto peer =
      std::make_shared<Peer>(Private{}, std::string(role), std::move(send_signal), options, clock);
  peer->control_high_water_ = marks.high;
  peer->control_low_water_ = marks.low;
  if (streams) {
    peer->stream_config_ = streams;
    peer->incoming_streams_ = std::make_unique<Queue<std::shared_ptr<StreamChannel>>>(
        static_cast<size_t>(streams->max_active));
  }
  if (peer->datagrams_enabled_) {
    peer->incoming_datagrams_ =
        std::make_unique<Queue<std::shared_ptr<DatagramChannel>>>(kIncomingDatagramCapacity);
  }
  peer->engine_ = std::move(engine);
  peer->pc_ = std::move(*pc);
  // This has to follow make_shared, because weak_from_this gives an empty pointer until a
  // shared_ptr owns the peer. The queues, engine_ and pc_ are also set first, since a callback may
  // run as soon as it is installed.
  peer->install_handlers();

  // Only the initiator creates the control channel; for a joiner, channel_ is still empty at this
  // point.
  if (peer->initiator_) {
    rtc::DataChannelInit init;
    init.ordered = true;
    auto ch = peer->pc_->create_data_channel(std::string(kControlLabel), init);
    if (!ch) {
      ignore_result(peer->close(), "the channel's error is the one reported");
      return fail_wrap(kErrControlCreateFailed, ch.error());
    }
    peer->attach_channel(std::move(*ch));
  }
  peer->state_updates_.try_push(State{StateKind::kNew, 0, {}, {}, {}, {}});
  return peer;
}

// Members are initialised in declaration order, so role_ must stay declared before initiator_,
// which reads the member because the parameter has been moved from.
Peer::Peer(Private, std::string role, SendSignal send_signal, const Options& options,
           const SteadyClock& clock)
    : clock_(clock),
      role_(std::move(role)),
      initiator_(role_ == kRoleInitiator),
      send_signal_(std::move(send_signal)),
      disable_trickle_(options.disable_trickle_ice),
      v2_enabled_(options.peer_session_v2),
      datagrams_enabled_(options.datagram_channels) {
  state_.kind = StateKind::kNew;
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  life_ = std::move(ctx);
  end_life_ = std::move(cancel);
}

// After an explicit close this only returns the stored result. By now the handlers' weak pointers
// no longer lock, so late callbacks do nothing.
Peer::~Peer() { ignore_result(close(), "a destructor has nobody to tell"); }

void Peer::install_handlers() {
  // The peer owns pc_, which is given these callbacks; capturing a shared_ptr would form a cycle
  // and keep the destructor from running. A successful lock keeps the peer alive until the
  // callback ends.
  std::weak_ptr<Peer> w = weak_from_this();
  rtc::PeerConnectionCallbacks cbs;
  cbs.on_local_candidate = [w](rtc::IceCandidateInit c) {
    if (auto p = w.lock()) p->on_ice_candidate(c);
  };
  cbs.on_gathering_complete = [w] {
    if (auto p = w.lock()) p->on_gathering_complete();
  };
  cbs.on_connection_state = [w](rtc::PeerConnectionState s) {
    if (auto p = w.lock()) p->on_connection_state(s);
  };
  cbs.on_ice_connection_state = [w](rtc::IceConnectionState s) {
    if (auto p = w.lock()) p->on_ice_connection_state(s);
  };
  cbs.on_data_channel = [w](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto p = w.lock()) {
      p->handle_incoming_data_channel(std::move(ch));
    } else if (ch) {
      // With the peer gone, nobody else would take charge of the new channel.
      ch->close();
    }
  };
  cbs.on_selected_pair_change = [w](rtc::CandidatePair pair) {
    if (auto p = w.lock()) p->on_selected_pair_change(pair);
  };
  pc_->set_callbacks(std::move(cbs));
}

State Peer::state() const {
  MutexLock lock(mu_);
  return state_;
}

uint32_t Peer::restart_attempts() const {
  MutexLock lock(mu_);
  return restart_count_;
}

bool Peer::ended_locked() const {
  return state_.kind == StateKind::kFailed || state_.kind == StateKind::kClosed;
}

bool Peer::is_direct() const {
  MutexLock lock(mu_);
  return state_.kind == StateKind::kDirect;
}

void Peer::set_state_locked(State s, bool revalidating_direct) {
  // "failed" only moves to "closed"; "closed" never moves.
  if (state_.kind == StateKind::kClosed) return;
  if (state_.kind == StateKind::kFailed && s.kind != StateKind::kClosed) return;
  // The flag holds only in kValidating, so a change to any other kind clears it, whatever the
  // caller passed.
  revalidating_direct_ = revalidating_direct && s.kind == StateKind::kValidating;
  if (s.kind == StateKind::kDirect) path_seen_ = true;
  state_ = std::move(s);
  state_updates_.try_push(state_);
  if (v2_control_) v2_control_->on_peer_state(state_.kind, revalidating_direct_);
}

void Peer::fire_done() {
  // Both a failure and a later close come here. done_ is set before life_ is cancelled, so a
  // waiter woken through its context finds the peer already done.
  std::call_once(done_once_, [this] {
    done_->set();
    end_life_();
  });
}

void Peer::fail_peer(std::string_view reason) {
  {
    MutexLock lock(mu_);
    if (ended_locked()) return;
    // A validation started under the old serial no longer matches from here on.
    ++validation_serial_;
    set_state_locked(State{StateKind::kFailed, generation_, std::string(reason), {}, {}, {}});
  }
  // The state is already kFailed, so a waiter woken by done_ can read the reason. It fires outside
  // mu_, which state() needs.
  fire_done();
  close_path_channels(reason);
}

void Peer::close_path_channels(std::string_view reason) {
  ignore_result(close_datagram_channels(), "its errors are kept for the peer's close");
  close_stream_channels(Error(reason));
}

Status Peer::close() {
  // Concurrent callers wait for the first one to finish, and all of them get its result. Nothing
  // in close_work may call close again on the same thread, as call_once would deadlock.
  std::call_once(close_once_, [this] { close_result_ = close_work(); });
  return close_result_;
}

Status Peer::close_work() {
  // Unlike in fail_peer, done_ fires before the state changes, so a waiter may still read the
  // earlier kind from state().
  fire_done();
  // A signal already being sent ends before close returns: the caller's send function may
  // use state that goes away once its peer is closed. Later sends see the peer done.
  const bool inside_send = signal_sender_.load() == std::this_thread::get_id();
  if (!inside_send) {
    MutexLock barrier(outgoing_signal_mu_);
  }
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<V2Control> v2;
  std::vector<std::shared_ptr<StreamChannel>> streams;
  {
    // From inside a send, the negotiation step that sends holds signal_mu_, on this thread or
    // on one that waits for this send: the close goes on without it, and the step then finds
    // the peer closed.
    std::unique_lock signal_lock(signal_mu_, std::defer_lock);
    if (!inside_send) signal_lock.lock();
    MutexLock lock(mu_);
    ++validation_serial_;
    // The channels are moved out under mu_ and closed after it is released, because closing calls
    // must not run with that lock held.
    channel = std::move(channel_);
    channel_.reset();
    // Taken out before the state changes, so set_state_locked does not report kClosed to it; it is
    // closed directly further down.
    v2 = std::move(v2_control_);
    v2_control_.reset();
    streams = streams_.take_all();
    stream_frame_limits_.clear();
    channels_closed_ = true;
    // This also applies after a failure: kFailed becomes kClosed and its reason is dropped, while
    // the generation stays.
    set_state_locked(State{StateKind::kClosed, generation_, {}, {}, {}, {}});
  }
  for (auto& s : streams) ignore_result(s->close_with_reason(Error(kErrClosed)), "always succeeds");
  if (incoming_streams_) incoming_streams_->close();
  if (channel) channel->close();

  std::vector<Error> errors;
  if (v2) {
    if (auto r = v2->close(); !r) errors.push_back(r.error());
  }
  ignore_result(close_datagram_channels(), "its errors are kept and joined below");
  {
    MutexLock lock(mu_);
    // These can include errors from an earlier fail_peer, which closes the datagram channels but
    // reports nothing itself.
    if (!datagram_cleanup_errors_.empty()) errors.push_back(Error::join(datagram_cleanup_errors_));
    if (incoming_datagrams_) {
      // Emptying the queue first releases its references to channels that nobody accepted.
      while (incoming_datagrams_->try_pop()) {
      }
      incoming_datagrams_->close();
    }
  }
  if (pc_) {
    if (auto r = pc_->close(); !r) errors.push_back(r.error());
  }
  {
    MutexLock lock(incoming_mu_);
    // The flag and the queue change together under incoming_mu_, so code holding that lock never
    // sees one without the other.
    if (!incoming_closed_) {
      incoming_closed_ = true;
      incoming_frames_.close();
    }
  }
  if (errors.empty()) return ok();
  return fail(Error::join(std::move(errors)));
}

}  // namespace cadrem::webrtcpeer
