/*
 * Runs WebRTC-style peer connections inside one process, with no network: descriptions and
 * candidates are real SDP text, but connecting is only a change of state. Applying a local
 * description registers the connection's ICE fragment in a process-wide map, and the other side
 * finds its peer there when it applies the remote description. Once both sides are stable they
 * connect, their channels are paired, and a send hands its bytes to the other end. State sits
 * behind one mutex per connection and one per channel, while callbacks are posted to the
 * connection's executor, which runs on a thread the engine owns. When the engine goes it clears
 * callbacks before it stops the executors and joins the threads.
 */
#include "peer/rtc/testing/fake_engine.h"

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "peer/rtc/detail/delivery.h"
#include "peer/rtc/executor.h"
#include "peer/rtc/sdp.h"

namespace cadrem::rtc::testing {
namespace {

using detail::Delivery;
using detail::Executor;

// The type is compared before it is moved into the candidate; moving it first would make a host
// candidate look like any other type. A host candidate gets the higher priority.
Candidate make_candidate(std::string type, std::string address, uint16_t port) {
  Candidate c;
  c.foundation = type == "host" ? "1" : "2";
  c.priority = type == "host" ? 2130706431u : 16777215u;
  c.address = std::move(address);
  c.protocol = "udp";
  c.port = port;
  c.type = std::move(type);
  c.component = 1;
  return c;
}

}  // namespace

CandidatePair FakeScript::host_pair() {
  return {make_candidate("host", "127.0.0.1", 40001), make_candidate("host", "127.0.0.1", 40002)};
}

// The related address is where the relayed candidate was obtained from: port 40001, the same local
// port that host_pair() uses.
CandidatePair FakeScript::relay_pair() {
  CandidatePair p{make_candidate("relay", "127.0.0.1", 50001),
                  make_candidate("host", "127.0.0.1", 40002)};
  p.local.related_address = "127.0.0.1";
  p.local.related_port = 40001;
  return p;
}

namespace {

class FakePc;
// Declared ahead of FakeChannel because its constructor needs to post through a FakePc that is
// still an incomplete type there; the definition follows the class.
void post_to(const std::weak_ptr<FakePc>& pc, std::function<void()> fn);

// Guards registry(). set_remote_description() takes it while holding a connection's mu_, so code
// that holds g_mu must not go on to lock a connection.
std::mutex g_mu;
// Allocated once and never destroyed, so a connection still alive during static destruction can
// use it. Entries are not erased either: a fragment from before a restart still leads to its
// connection, and one whose connection is gone yields a weak pointer that locks to null.
std::map<std::string, std::weak_ptr<FakePc>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<FakePc>>();
  return *r;
}
// Shared by all engines in the process, so that two connections never register the same fragment.
std::atomic<uint64_t> g_next_id{1};

// One end of a data channel. Its own mutex covers the state, id, counters and sent messages;
// events go through delivery_ after that mutex is released. The connection's lock comes before the
// channel's, since pair_channels() reads state() while holding its own, so a channel must not call
// into its connection with mu_ held.
class FakeChannel final : public FakeDataChannel, public std::enable_shared_from_this<FakeChannel> {
 public:
  // The lambda copies the member pc_, not the parameter, which has already been moved from. That
  // relies on pc_ being declared before delivery_.
  FakeChannel(std::weak_ptr<FakePc> pc, std::string label, DataChannelInit init)
      : pc_(std::move(pc)),
        label_(std::move(label)),
        init_(std::move(init)),
        delivery_(std::make_shared<Delivery>(
            [pc = pc_](std::function<void()> fn) { post_to(pc, std::move(fn)); })) {}

  std::string label() const override { return label_; }
  std::string protocol() const override { return init_.protocol; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime() const override { return init_.max_packet_lifetime; }
  bool negotiated() const override { return false; }
  std::optional<uint16_t> id() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  DataChannelState state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void set_callbacks(DataChannelCallbacks callbacks) override {
    delivery_->set_callbacks(std::move(callbacks));
  }
  // Each call is counted, which lets a test see how often a sender polls; the count is why
  // buffered_reads_ is mutable.
  uint64_t buffered_amount() const override {
    std::lock_guard lock(mu_);
    ++buffered_reads_;
    return buffered_;
  }
  uint64_t buffered_amount_reads() const override {
    std::lock_guard lock(mu_);
    return buffered_reads_;
  }
  uint64_t buffered_amount_low_threshold() const override {
    std::lock_guard lock(mu_);
    return threshold_;
  }
  void set_buffered_amount_low_threshold(uint64_t bytes) override {
    std::lock_guard lock(mu_);
    threshold_ = bytes;
  }
  Status send(ByteView data) override;
  void close() override;
  void pause_delivery() override { delivery_->pause(); }
  void resume_delivery() override { delivery_->resume(); }
  void set_paused_hold_limit(uint64_t bytes) override { delivery_->set_hold_limit(bytes); }

  void set_buffered_amount(uint64_t bytes) override;
  void inject_message(Message m) override { deliver(std::move(m)); }
  void inject_error(Error e) override { delivery_->post_error(std::move(e)); }
  void inject_close() override { closed_by_remote(); }
  void inject_open() override {
    inject_open_state();
    inject_open_event();
  }
  void inject_open_state() override;
  void inject_open_event() override;
  std::vector<Bytes> sent() const override {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // ---- used by the fake peer connection ----
  void open(uint16_t id);
  bool mark_open(uint16_t id);
  void deliver(Message m) { delivery_->message(std::move(m)); }
  void closed_by_remote();
  void set_remote(std::weak_ptr<FakeChannel> r) {
    std::lock_guard lock(mu_);
    remote_ = std::move(r);
  }
  bool paired() const {
    std::lock_guard lock(mu_);
    return !remote_.expired();
  }
  const DataChannelInit& init() const { return init_; }
  bool claimed_ = false;  // guarded by the owning connection's lock: pairing or an open began
  void clear_callbacks() { delivery_->clear_callbacks(); }

 private:
  // Weak because the connection holds its channels strongly. After the connection is gone, events
  // are dropped and send() reports the channel closed.
  std::weak_ptr<FakePc> pc_;
  const std::string label_;
  const DataChannelInit init_;
  const std::shared_ptr<Delivery> delivery_;
  mutable std::mutex mu_;
  std::optional<uint16_t> id_;
  DataChannelState state_ = DataChannelState::kConnecting;
  uint64_t buffered_ = 0;
  mutable uint64_t buffered_reads_ = 0;
  uint64_t threshold_ = 0;
  std::vector<Bytes> sent_;
  // Weak so that two paired ends do not keep each other alive; an end that has gone simply
  // receives nothing.
  std::weak_ptr<FakeChannel> remote_;
};

// One side of a connection. Methods ending in _locked expect mu_ to be held by the caller, though
// post_locked() itself touches only the executor. mu_ is not recursive, so public methods leave
// their locked block before calling register_ufrag(), maybe_connect() or pair_channels().
class FakePc final : public FakePeerConnection, public std::enable_shared_from_this<FakePc> {
 public:
  FakePc(FakeScript script, std::shared_ptr<Executor> exec)
      : id_(g_next_id++), script_(std::move(script)), exec_(std::move(exec)) {
    ufrag_ = next_ufrag();
  }

  // It cannot be called from the constructor, where weak_from_this() is still empty. The
  // constructor therefore only makes the fragment, and set_local_description() registers it.
  void register_ufrag(const std::string& u) {
    std::lock_guard lock(g_mu);
    registry()[u] = weak_from_this();
  }
  // Connection 7 starts as fake7g0 and becomes fake7g1 after one restart; callers raise gen_
  // first.
  std::string next_ufrag() { return "fake" + std::to_string(id_) + "g" + std::to_string(gen_); }

  // ---- PeerConnection ----
  void set_callbacks(PeerConnectionCallbacks c) override {
    std::lock_guard lock(mu_);
    cbs_ = std::move(c);
  }
  // The scripted failure is looked at first, so an offer that fails that way is not recorded in
  // offers_, and neither is one refused because a remote offer is pending.
  Result<SessionDescription> create_offer(OfferOptions options) override {
    std::string restart_ufrag;
    {
      std::lock_guard lock(mu_);
      CADREM_TRY(check(FakeStep::kCreateOffer));
      if (signaling_ == 2) return fail(kErrInvalidState);
      offers_.push_back(options);
      // A restart needs an earlier remote description; before that the option is recorded but
      // changes nothing. The candidate is emitted again only when the new local description is
      // applied, which is what reemit_ remembers.
      if (options.ice_restart && remote_) {
        ++gen_;
        ufrag_ = restart_ufrag = next_ufrag();
        reemit_ = true;
      }
    }
    if (!restart_ufrag.empty()) register_ufrag(restart_ufrag);
    std::lock_guard lock(mu_);
    return SessionDescription{SdpType::kOffer, sdp_locked(SdpType::kOffer)};
  }
  Result<SessionDescription> create_answer() override {
    std::lock_guard lock(mu_);
    CADREM_TRY(check(FakeStep::kCreateAnswer));
    if (signaling_ != 2) return fail(kErrInvalidState);
    return SessionDescription{SdpType::kAnswer, sdp_locked(SdpType::kAnswer)};
  }
  // Only the type of the description is used. Its text is not read, and local_description() writes
  // a fresh one from the current state.
  Status set_local_description(const SessionDescription& d) override {
    std::string own_ufrag;
    {
      std::lock_guard lock(mu_);
      CADREM_TRY(check(FakeStep::kSetLocalDescription));
      if (d.type == SdpType::kOffer && signaling_ == 2) return fail(kErrInvalidState);
      if (d.type == SdpType::kAnswer && signaling_ != 2) return fail(kErrInvalidState);
      signaling_ = d.type == SdpType::kOffer ? 1 : 0;
      local_type_ = d.type;
      // Whichever description is applied first, local or remote, fixes the role for good. Later
      // offers from the other side do not change it, so the parity of stream ids stays the same
      // across renegotiation.
      if (!offerer_known_) {
        offerer_known_ = true;
        offerer_ = d.type == SdpType::kOffer;
      }
      const bool first = !gathered_started_;
      gathered_started_ = true;
      // Gathering happens on the first local description and once more after each restart. It
      // yields a single host candidate on port 40000 plus the id, so connection 3 uses 40003, and
      // the candidate is posted ahead of the gathering-complete event.
      if (script_.gather && (first || reemit_)) {
        reemit_ = false;
        Candidate c = make_candidate("host", "127.0.0.1", static_cast<uint16_t>(40000 + id_));
        local_cands_ = {c};
        gathered_ = true;
        emit_locked(&PeerConnectionCallbacks::on_local_candidate,
                    IceCandidateInit{write_candidate(c), std::string("0"), 0, ufrag_});
        post_locked([self = shared_from_this()] {
          if (auto cb = self->callback(&PeerConnectionCallbacks::on_gathering_complete)) cb();
        });
      }
      own_ufrag = ufrag_;
    }
    // The peer looks the fragment up once, while applying the description made here, so it has to
    // be registered before this returns and the caller passes that description on.
    register_ufrag(own_ufrag);
    maybe_connect();
    return ok();
  }
  // With read_remote_sdp off the text is kept but not parsed, and a default-constructed
  // description stands in for it. A parse failure returns before any state has changed.
  Status set_remote_description(const SessionDescription& d) override {
    const bool is_offer = d.type == SdpType::kOffer;
    std::string new_ufrag;
    {
      std::lock_guard lock(mu_);
      CADREM_TRY(check(FakeStep::kSetRemoteDescription));
      SdpDescription parsed;
      if (script_.read_remote_sdp) {
        CADREM_ASSIGN(parsed, parse_sdp(d.sdp, is_offer));
      }
      if (is_offer && signaling_ == 1) return fail(kErrInvalidState);
      if (!is_offer && signaling_ != 1) return fail(kErrInvalidState);
      // A new fragment in a later offer means that the peer restarted ICE, so this side restarts
      // too: when fake1g0 becomes fake1g1, fake2g0 becomes fake2g1. A changed fragment in an
      // answer does not count, as this side began that exchange.
      if (is_offer && remote_ && remote_->ice_ufrag != parsed.ice_ufrag) {
        ++gen_;
        ufrag_ = new_ufrag = next_ufrag();
        reemit_ = true;
      }
      signaling_ = is_offer ? 2 : 0;
      remote_ = parsed;
      remote_text_ = d;
      if (!offerer_known_) {
        offerer_known_ = true;
        offerer_ = !is_offer;
      }
      std::lock_guard g(g_mu);
      auto it = registry().find(parsed.ice_ufrag);
      // An unknown fragment leaves peer_ as it was. A connection that never finds a peer does not
      // connect by itself and has to be driven through connect().
      if (it != registry().end()) peer_ = it->second;
    }
    if (!new_ufrag.empty()) register_ufrag(new_ufrag);
    maybe_connect();
    return ok();
  }
  // Written anew on each call, so it includes the gathered candidate, which the text returned by
  // the first create_offer() could not have yet.
  std::optional<SessionDescription> local_description() const override {
    std::lock_guard lock(mu_);
    if (!local_type_ || script_.withhold_local_description) return std::nullopt;
    return SessionDescription{*local_type_, sdp_locked(*local_type_)};
  }
  std::optional<SessionDescription> remote_description() const override {
    std::lock_guard lock(mu_);
    return remote_text_;
  }
  Status add_remote_candidate(const IceCandidateInit& c) override {
    std::lock_guard lock(mu_);
    CADREM_TRY(check(FakeStep::kAddRemoteCandidate));
    if (auto it = script_.candidate_failures.find(c.candidate);
        it != script_.candidate_failures.end())
      return fail(it->second);
    if (closed_) return fail(kErrClosed);
    if (!remote_) return fail(kErrNoRemoteDescription);
    // An unread description has no fragment to check against.
    if (c.username_fragment && !c.username_fragment->empty() && !remote_->ice_ufrag.empty() &&
        *c.username_fragment != remote_->ice_ufrag)
      return fail(kErrStaleCandidate);
    // An empty candidate, the end-of-candidates mark, is not parsed but is still recorded in
    // remote_cands_.
    if (!c.candidate.empty()) CADREM_TRY(parse_candidate(c.candidate));
    remote_cands_.push_back(c);
    return ok();
  }
  bool gathering_complete() const override {
    std::lock_guard lock(mu_);
    return gathered_;
  }
  PeerConnectionState connection_state() const override {
    std::lock_guard lock(mu_);
    return pc_state_;
  }
  IceConnectionState ice_connection_state() const override {
    std::lock_guard lock(mu_);
    return ice_state_;
  }
  std::optional<CandidatePair> selected_candidate_pair() const override {
    std::lock_guard lock(mu_);
    return selected_;
  }
  // A scripted failure has no cause of its own.
  std::optional<Error> failure() const override {
    std::lock_guard lock(mu_);
    if (pc_state_ != PeerConnectionState::kFailed) return std::nullopt;
    return Error(kErrInjected);
  }
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                           DataChannelInit init) override {
    std::shared_ptr<FakeChannel> ch;
    {
      std::lock_guard lock(mu_);
      CADREM_TRY(check(FakeStep::kCreateDataChannel));
      if (closed_) return fail(kErrClosed);
      if (init.max_retransmits && init.max_packet_lifetime) return fail(kErrChannelInvalid);
      ch = std::make_shared<FakeChannel>(weak_from_this(), std::move(label), std::move(init));
      channels_.push_back(ch);
    }
    pair_channels();
    return std::shared_ptr<DataChannel>(ch);
  }
  // A second close succeeds without further events, unless the script fails the step, since that
  // is checked first. The channels are closed after mu_ is released because each one also closes
  // its counterpart on the other connection.
  Status close() override {
    std::vector<std::shared_ptr<FakeChannel>> chans;
    {
      std::lock_guard lock(mu_);
      CADREM_TRY(check(FakeStep::kClose));
      if (closed_) return ok();
      closed_ = true;
      chans = channels_;
      ice_state_ = IceConnectionState::kClosed;
      pc_state_ = PeerConnectionState::kClosed;
      emit_locked(&PeerConnectionCallbacks::on_ice_connection_state, ice_state_);
      emit_locked(&PeerConnectionCallbacks::on_connection_state, pc_state_);
    }
    for (auto& c : chans) c->close();
    return ok();
  }

  // ---- FakePeerConnection ----
  void set_script(FakeScript s) override {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  FakeScript script() const override {
    std::lock_guard lock(mu_);
    return script_;
  }
  // Takes effect once. Both states step through their intermediate values, so the callbacks see
  // checking before connected, as they would with a real handshake.
  void connect() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || connected_) return;
      connected_ = true;
      set_ice_locked(IceConnectionState::kChecking);
      set_pc_locked(PeerConnectionState::kConnecting);
      set_ice_locked(IceConnectionState::kConnected);
      set_pc_locked(PeerConnectionState::kConnected);
      // Events queued above cannot reach their callbacks until mu_ is free, because callback()
      // locks it. A handler for the connected state therefore already finds this pair in
      // selected_candidate_pair().
      selected_ = script_.selected_pair;
      if (selected_) emit_locked(&PeerConnectionCallbacks::on_selected_pair_change, *selected_);
    }
    pair_channels();
  }
  void set_connection_state(PeerConnectionState s) override {
    std::lock_guard lock(mu_);
    set_pc_locked(s);
  }
  void set_ice_connection_state(IceConnectionState s) override {
    std::lock_guard lock(mu_);
    set_ice_locked(s);
  }
  // Changes the stored pair and tells the callback, except that clearing the pair is silent.
  // announce_selected_pair() only tells and replace_selected_pair() only stores, so a test can
  // make the event and the getter disagree.
  void set_selected_pair(std::optional<CandidatePair> pair) override {
    std::lock_guard lock(mu_);
    selected_ = pair;
    if (pair) emit_locked(&PeerConnectionCallbacks::on_selected_pair_change, *pair);
  }
  void announce_selected_pair(CandidatePair pair) override {
    std::lock_guard lock(mu_);
    emit_locked(&PeerConnectionCallbacks::on_selected_pair_change, std::move(pair));
  }
  void replace_selected_pair(std::optional<CandidatePair> pair) override {
    std::lock_guard lock(mu_);
    selected_ = std::move(pair);
  }
  void emit_local_candidate(IceCandidateInit c) override {
    std::lock_guard lock(mu_);
    emit_locked(&PeerConnectionCallbacks::on_local_candidate, std::move(c));
  }
  void emit_gathering_complete() override {
    std::lock_guard lock(mu_);
    gathered_ = true;
    post_locked([self = shared_from_this()] {
      if (auto cb = self->callback(&PeerConnectionCallbacks::on_gathering_complete)) cb();
    });
  }
  // Needs neither a peer nor a connected state. The channel is claimed at once so that
  // pair_channels() passes over it, and its announcement is posted before its open event so that
  // the receiver can install callbacks in between.
  std::shared_ptr<FakeDataChannel> inject_data_channel(std::string label,
                                                       DataChannelInit init) override {
    auto ch = std::make_shared<FakeChannel>(weak_from_this(), std::move(label), std::move(init));
    uint16_t id;
    {
      std::lock_guard lock(mu_);
      ch->claimed_ = true;
      channels_.push_back(ch);
      id = next_id_locked(true);
      emit_locked(&PeerConnectionCallbacks::on_data_channel, std::shared_ptr<DataChannel>(ch));
    }
    ch->open(id);
    return ch;
  }
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const override {
    std::lock_guard lock(mu_);
    return {channels_.begin(), channels_.end()};
  }
  std::vector<IceCandidateInit> remote_candidates() const override {
    std::lock_guard lock(mu_);
    return remote_cands_;
  }
  std::vector<OfferOptions> offers() const override {
    std::lock_guard lock(mu_);
    return offers_;
  }
  void flush() override { exec_->flush(); }
  bool flush_for(std::chrono::milliseconds limit) override {
    // Once the engine has gone nothing more is posted, a marker included; what is queued runs
    // into cleared callbacks.
    if (engine_gone_) {
      exec_->flush();
      return true;
    }
    // Shared with the posted marker because a wait that times out returns while the marker is
    // still queued; it must then find a promise that still exists.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    exec_->post([done] { done->set_value(); });
    return ran.wait_for(limit) == std::future_status::ready;
  }

  // ---- internals ----
  void post(std::function<void()> fn) { exec_->post(std::move(fn)); }
  void post_locked(std::function<void()> fn) { exec_->post(std::move(fn)); }
  // Returns a copy, so the callback runs without mu_ and may call back into this connection.
  template <typename F>
  F callback(F PeerConnectionCallbacks::*member) {
    std::lock_guard lock(mu_);
    return cbs_.*member;
  }
  // The callback is looked up when the event runs, not when it is posted. An event queued before
  // clear_callbacks() thus finds nothing to call, and one queued before set_callbacks() reaches
  // the new callback.
  template <typename T, typename F>
  void emit_locked(F PeerConnectionCallbacks::*member, T value) {
    auto self = shared_from_this();
    exec_->post([self, member, value] {
      // An empty std::function converts to an empty one even when the signature differs, so the
      // test below still recognises a callback that was not set.
      std::function<void(T)> cb = self->callback(member);
      if (cb) cb(value);
    });
  }
  // The engine stops delivering: its executors take no more events.
  void engine_going() { engine_gone_ = true; }
  void clear_callbacks() {
    std::vector<std::shared_ptr<FakeChannel>> chans;
    {
      std::lock_guard lock(mu_);
      cbs_ = {};
      chans = channels_;
    }
    for (auto& c : chans) c->clear_callbacks();
  }

  // The stream id of a local channel that opens with no fake peer; none if it was paired,
  // injected or already opened.
  std::optional<uint16_t> claim_unpaired(FakeChannel& ch) {
    std::lock_guard lock(mu_);
    if (closed_ || ch.claimed_) return std::nullopt;
    ch.claimed_ = true;
    return next_id_locked(false);
  }

  // A channel the peer opened: the data-channel event here, then its open on both ends.
  std::shared_ptr<FakeChannel> accept_from(const std::shared_ptr<FakeChannel>& theirs,
                                           uint16_t id) {
    auto ch = std::make_shared<FakeChannel>(weak_from_this(), theirs->label(), theirs->init());
    {
      std::lock_guard lock(mu_);
      if (closed_) return nullptr;
      ch->claimed_ = true;
      channels_.push_back(ch);
      emit_locked(&PeerConnectionCallbacks::on_data_channel, std::shared_ptr<DataChannel>(ch));
    }
    // Both ends are linked before either opens, so a message sent as soon as one end is open
    // already has somewhere to go.
    ch->set_remote(theirs);
    theirs->set_remote(ch);
    ch->open(id);
    return ch;
  }

 private:
  // Expects mu_ to be held. Callers run it before they change anything, so a scripted failure
  // leaves the connection as it was.
  Status check(FakeStep step) const {
    auto it = script_.failures.find(step);
    if (it != script_.failures.end()) return fail(it->second);
    return ok();
  }
  std::string sdp_locked(SdpType type) const {
    SdpDescription d;
    d.session_id = std::to_string(id_);
    d.ice_ufrag = ufrag_;
    d.ice_pwd = "fakepasswordfakepassword";
    // Gives each connection its own fingerprint: bytes 3, 4, 5 and so on for connection 3,
    // wrapping at 256.
    for (size_t i = 0; i < d.fingerprint.size(); ++i)
      d.fingerprint[i] = static_cast<uint8_t>(id_ + i);
    d.setup = type == SdpType::kOffer ? DtlsSetup::kActpass : DtlsSetup::kActive;
    d.max_message_size = kMaxMessageSize;
    d.candidates = local_cands_;
    d.end_of_candidates = gathered_;
    return write_sdp(d);
  }
  void set_ice_locked(IceConnectionState s) {
    if (ice_state_ == s) return;
    ice_state_ = s;
    emit_locked(&PeerConnectionCallbacks::on_ice_connection_state, s);
  }
  void set_pc_locked(PeerConnectionState s) {
    if (pc_state_ == s) return;
    pc_state_ = s;
    emit_locked(&PeerConnectionCallbacks::on_connection_state, s);
  }
  // The offerer plays the DTLS server (odd ids), as with the real engine.
  uint16_t next_id_locked(bool remote_opened) {
    // The offerer's own channels are odd and the answerer's even; for a channel opened by the
    // other side it is reversed. Each counter holds 0, 2, 4, and the odd one adds 1 on return, so
    // an offerer's first three channels get 1, 3 and 5.
    const bool odd = offerer_ != remote_opened;
    uint16_t id = next_sid_[odd ? 1 : 0];
    next_sid_[odd ? 1 : 0] += 2;
    return static_cast<uint16_t>(id + (odd ? 1 : 0));
  }
  bool ready_locked() const { return local_type_ && remote_ && signaling_ == 0; }

  // Runs after each applied description, and the side that becomes stable last connects both. In a
  // plain exchange the answerer finds the offerer still waiting for the answer and returns; the
  // offerer then applies the answer and goes through, so its auto_connect setting decides. The two
  // connection locks are taken one after the other, never together, so both sides may run this at
  // once.
  void maybe_connect() {
    std::shared_ptr<FakePc> peer;
    {
      std::lock_guard lock(mu_);
      if (!script_.auto_connect || connected_ || !ready_locked()) return;
      peer = peer_.lock();
    }
    if (!peer) return;
    {
      std::lock_guard lock(peer->mu_);
      if (!peer->ready_locked()) return;
    }
    // Unless the peer was connected earlier, the pairing inside this call finds it unconnected and
    // opens nothing, which is why pair_channels() runs again once both are up.
    connect();
    peer->connect();
    pair_channels();
    peer->pair_channels();
  }

  // Opens every local channel that has no counterpart yet, once both sides are connected.
  void pair_channels() {
    std::shared_ptr<FakePc> peer;
    {
      std::lock_guard lock(mu_);
      if (!connected_ || closed_) return;
      peer = peer_.lock();
    }
    if (!peer) return;
    {
      std::lock_guard lock(peer->mu_);
      if (!peer->connected_) return;
    }
    // Channels are claimed and numbered under this lock but opened after it, because accept_from()
    // locks the peer. Claiming here also keeps two concurrent runs from opening the same channel
    // twice.
    std::vector<std::pair<std::shared_ptr<FakeChannel>, uint16_t>> todo;
    {
      std::lock_guard lock(mu_);
      for (auto& c : channels_) {
        if (c->claimed_ || c->state() != DataChannelState::kConnecting) continue;
        c->claimed_ = true;
        todo.emplace_back(c, next_id_locked(false));
      }
    }
    for (auto& [c, id] : todo) {
      if (peer->accept_from(c, id)) c->open(id);
    }
  }

  const uint64_t id_;
  mutable std::mutex mu_;
  FakeScript script_;
  std::shared_ptr<Executor> exec_;
  PeerConnectionCallbacks cbs_;
  uint32_t gen_ = 0;
  std::string ufrag_;
  int signaling_ = 0;  // 0 stable, 1 have local offer, 2 have remote offer
  std::optional<SdpType> local_type_;
  std::optional<SdpDescription> remote_;
  std::optional<SessionDescription> remote_text_;
  bool offerer_known_ = false, offerer_ = false;
  bool gathered_started_ = false, gathered_ = false, reemit_ = false;
  bool connected_ = false, closed_ = false;
  std::vector<Candidate> local_cands_;
  std::vector<IceCandidateInit> remote_cands_;
  std::vector<OfferOptions> offers_;
  std::weak_ptr<FakePc> peer_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  uint16_t next_sid_[2] = {0, 0};
  PeerConnectionState pc_state_ = PeerConnectionState::kNew;
  IceConnectionState ice_state_ = IceConnectionState::kNew;
  std::optional<CandidatePair> selected_;
  // Atomic because flush_for() reads it without mu_.
  std::atomic<bool> engine_gone_{false};
};

// ---- FakeChannel ----
void post_to(const std::weak_ptr<FakePc>& pc, std::function<void()> fn) {
  if (auto p = pc.lock()) p->post(std::move(fn));
}

// Only a connecting channel can open. False means it was already open or closed, and open() then
// posts no event.
bool FakeChannel::mark_open(uint16_t id) {
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kConnecting) return false;
    id_ = id;
    state_ = DataChannelState::kOpen;
  }
  delivery_->mark_open();
  return true;
}

void FakeChannel::open(uint16_t id) {
  if (mark_open(id)) delivery_->post_open();
}

// The id is claimed before the channel's own lock is taken, which keeps the order of connection
// first, channel second. A channel that is paired or already claimed is left alone.
void FakeChannel::inject_open_state() {
  auto pc = pc_.lock();
  if (!pc) return;
  if (auto id = pc->claim_unpaired(*this)) mark_open(*id);
}

void FakeChannel::inject_open_event() {
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kOpen) return;
  }
  delivery_->post_open();
}

Status FakeChannel::send(ByteView data) {
  auto pc = pc_.lock();
  if (!pc) return fail(kErrClosed);
  // The script is copied before mu_ is taken, since script() locks the connection.
  auto script = pc->script();
  if (auto it = script.failures.find(FakeStep::kSend); it != script.failures.end())
    return fail(it->second);
  if (data.size() > kMaxMessageSize) return fail(kErrMessageTooLarge);
  std::shared_ptr<FakeChannel> remote;
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kOpen) return fail(kErrChannelNotOpen);
    sent_.emplace_back(data.begin(), data.end());
    // Holding only makes the buffered amount grow; the message still reaches the other end. After
    // a 100-byte send the amount stays 100 higher until set_buffered_amount() or a close changes
    // it.
    if (script.hold_sends) buffered_ += data.size();
    remote = remote_.lock();
  }
  if (remote) remote->deliver(Message{Bytes(data.begin(), data.end()), false});
  return ok();
}

void FakeChannel::set_buffered_amount(uint64_t bytes) {
  bool low = false;
  {
    std::lock_guard lock(mu_);
    // Fires only on crossing the threshold from above. With a threshold of 10, going from 20 to 10
    // posts the event, while going from 10 to 5 does not.
    low = buffered_ > threshold_ && bytes <= threshold_;
    buffered_ = bytes;
  }
  if (low) delivery_->post_buffered_low();
}

// The other end is told through closed_by_remote(), which does not call back, so a close travels
// one way. It is called with mu_ released, as it locks the other channel and both ends may close
// at the same time.
void FakeChannel::close() {
  std::shared_ptr<FakeChannel> remote;
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
    buffered_ = 0;
    remote = remote_.lock();
  }
  delivery_->post_close();
  if (remote) remote->closed_by_remote();
}

void FakeChannel::closed_by_remote() {
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosed) return;
    state_ = DataChannelState::kClosed;
    buffered_ = 0;
  }
  delivery_->post_close();
}

}  // namespace

// ---- FakeEngine ----
struct FakeEngine::Impl {
  std::mutex mu;
  FakeScript script;
  std::vector<std::shared_ptr<FakePc>> pcs;
  std::vector<PeerConnectionConfig> configs;
  std::vector<std::shared_ptr<Executor>> executors;
  std::vector<std::thread> threads;
};

FakeEngine::FakeEngine(FakeScript script) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
}

FakeEngine::~FakeEngine() {
  std::vector<std::shared_ptr<FakePc>> pcs;
  std::vector<std::shared_ptr<Executor>> execs;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    pcs = impl_->pcs;
    execs = impl_->executors;
    // Moved out so that joining happens without the engine's lock, which a callback still running
    // might need.
    threads = std::move(impl_->threads);
  }
  // Nothing is delivered once the engine goes: what the callbacks point at may be gone. A
  // callback already running finishes; whatever is queued behind it finds no callbacks.
  for (auto& pc : pcs) {
    // Set before the executors stop, so that a flush_for() called later does not wait on a marker
    // that is never taken.
    pc->engine_going();
    pc->clear_callbacks();
  }
  for (auto& e : execs) e->stop();
  for (auto& pc : pcs) {
    auto s = pc->script();
    // A scripted close failure would make close() return early and leave the connection and its
    // channels open, so it is removed for this last close; the other scripted failures stay.
    s.failures.erase(FakeStep::kClose);
    pc->set_script(s);
    (void)pc->close();
  }
  for (auto& t : threads) {
    // The last handle may go inside a callback: that thread cannot join itself, and it ends
    // once the rest of its queue has run into the cleared callbacks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // A callback that was running may have installed channel callbacks meanwhile.
  for (auto& pc : pcs) pc->clear_callbacks();
}

// Each connection copies the script when it is created, so this affects only those created
// afterwards.
void FakeEngine::set_script(FakeScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

Result<std::shared_ptr<PeerConnection>> FakeEngine::create_peer_connection(
    PeerConnectionConfig config) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->script.failures.find(FakeStep::kCreatePeerConnection);
      it != impl_->script.failures.end())
    return fail(it->second);
  auto exec = std::make_shared<Executor>();
  auto pc = std::make_shared<FakePc>(impl_->script, exec);
  impl_->pcs.push_back(pc);
  impl_->configs.push_back(std::move(config));
  impl_->executors.push_back(exec);
  // The thread holds its own reference to the executor, which therefore outlives the engine if the
  // destructor has to detach the thread.
  impl_->threads.emplace_back([exec] { exec->run(); });
  return std::shared_ptr<PeerConnection>(pc);
}

// In order of creation. Connections and configs are added together and not removed while the
// engine lives, so an index here matches the same index in configs().
std::vector<std::shared_ptr<FakePeerConnection>> FakeEngine::connections() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->pcs.begin(), impl_->pcs.end()};
}

std::vector<PeerConnectionConfig> FakeEngine::configs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->configs;
}

}  // namespace cadrem::rtc::testing
