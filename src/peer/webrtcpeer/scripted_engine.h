// A scriptable rtc::Engine for deterministic peer tests: the test decides what each stack call
// gives and when each event fires. Events run on one serial thread per peer connection, as in
// the real stack, and never under a lock of this file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtc/rtc.h"

namespace cadrem::webrtcpeer::testing {

// Plays the WebRTC stack for peer tests: calls answer at once from stored state or a scripted
// error, while events are queued to one thread per peer connection, which its channels share.
// State changes on the calling thread before its event is posted, so a getter can be ahead of the
// callbacks. Each event copies the current callbacks under the object's mutex and runs them
// without it, so a callback may call back into the object. A test fills in the script, lets the
// peer create its connection, fires events and uses sync() to wait for them.
class SerialExecutor {
 public:
  SerialExecutor() : thread_([this] { run(); }) {}
  ~SerialExecutor() {
    {
      std::lock_guard lock(m_);
      // Set under m_, so that run() cannot miss it between testing its condition and going to
      // sleep.
      stopping_ = true;
    }
    cv_.notify_all();
    // The last owner may go inside an event: that thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      // run() leaves only when the queue is empty, so the join also waits for the events still
      // queued.
      thread_.join();
    }
  }
  // May be called from inside an event too; the new one then runs after those already queued.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // Waits until everything posted before has run (false if it is stuck).
  bool sync(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The promise is shared because the marker stays queued after a timeout and still sets it
    // later. Called on the executor's own thread, sync() uses up the whole limit and gives false,
    // since the marker cannot run before the current event ends.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([done] { done->set_value(); });
    return f.wait_for(limit) == std::future_status::ready;
  }

 private:
  void run() {
    for (;;) {
      // Declared inside the loop, so what an event captured is released after each turn, on this
      // thread and without m_.
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !q_.empty(); });
        // Stopping alone does not end the loop: with three events left, all three run first.
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stopping_ = false;
  // Last on purpose: members are built in this order, and run() uses the mutex, the queue and the
  // flag as soon as the thread starts.
  std::thread thread_;
};

// A channel begins as connecting and opens only when the test says so. Its queued events hold a
// bare pointer to it, so it has to outlive them; ScriptedPc keeps its channels and waits for the
// executor before dropping them. m_ guards the callbacks, the sent frames and grow_on_send_, and
// the rest of the changing state is atomic.
class ScriptedChannel final : public rtc::DataChannel {
 public:
  ScriptedChannel(std::shared_ptr<SerialExecutor> exec, std::string label,
                  rtc::DataChannelInit init, bool negotiated = false)
      : exec_(std::move(exec)),
        label_(std::move(label)),
        init_(std::move(init)),
        negotiated_(negotiated) {}

  std::string label() const override { return label_; }
  std::string protocol() const override { return init_.protocol; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime() const override { return init_.max_packet_lifetime; }
  bool negotiated() const override { return negotiated_; }
  std::optional<uint16_t> id() const override { return std::nullopt; }
  rtc::DataChannelState state() const override { return state_.load(); }

  // Events already queued use the new callbacks as well, because they look them up when they run.
  void set_callbacks(rtc::DataChannelCallbacks callbacks) override {
    std::lock_guard lock(m_);
    cbs_ = std::move(callbacks);
  }
  uint64_t buffered_amount() const override { return buffered_.load(); }
  uint64_t buffered_amount_low_threshold() const override { return threshold_.load(); }
  void set_buffered_amount_low_threshold(uint64_t bytes) override { threshold_ = bytes; }

  Status send(ByteView data) override {
    if (state_.load() != rtc::DataChannelState::kOpen) return fail(rtc::kErrChannelNotOpen);
    std::lock_guard lock(m_);
    sent_.emplace_back(data.begin(), data.end());
    // Nothing drains by itself: with growth on, two sends of 100 bytes leave 200 buffered until
    // the test calls drain_to() or set_buffered(). With growth off the amount stays as it was.
    if (grow_on_send_) buffered_ += data.size();
    return ok();
  }
  void close() override {
    // The exchange lets only the first close through, local or remote, so on_close is posted once
    // and close_calls() never passes 1.
    if (state_.exchange(rtc::DataChannelState::kClosed) == rtc::DataChannelState::kClosed) return;
    ++close_calls_;
    post_close();
  }

  // ---- the test's side ----
  void open() {
    mark_open();
    fire_open();
  }
  // The two halves of open(): the state the stack reports, and the event that follows.
  void mark_open() {
    // A channel closed in the meantime stays closed.
    auto connecting = rtc::DataChannelState::kConnecting;
    state_.compare_exchange_strong(connecting, rtc::DataChannelState::kOpen);
  }
  void fire_open() {
    post([this](auto& cbs) {
      // Closing is tested again when the event runs: after fire_open() and then close(), a still
      // queued open event stays silent.
      if (cbs.on_open && !closed()) cbs.on_open();
    });
  }
  void receive(Bytes data, bool text = false) {
    // The message sits behind a shared pointer so that the event, a const copy of the lambda, can
    // still move it out. The channel state is not consulted, so a test can deliver data before
    // opening or after closing.
    auto shared = std::make_shared<rtc::Message>(rtc::Message{std::move(data), text});
    post([shared](auto& cbs) {
      if (cbs.on_message) cbs.on_message(std::move(*shared));
    });
  }
  // Leaves close_calls_ alone, which lets a test tell the peer's own close from the other side's.
  void remote_close() {
    if (state_.exchange(rtc::DataChannelState::kClosed) == rtc::DataChannelState::kClosed) return;
    post_close();
  }
  // Only the event is fired; the channel keeps its state, and a close has to be asked for
  // separately.
  void error() {
    post([](auto& cbs) {
      if (cbs.on_error) cbs.on_error(Error(rtc::kErrInjected));
    });
  }
  // Fires no low event, even when the amount falls below the threshold.
  void set_buffered(uint64_t n) { buffered_ = n; }
  // Drains to `n`, firing the low event when the threshold is crossed downwards.
  void drain_to(uint64_t n) {
    const uint64_t before = buffered_.exchange(n);
    // With a threshold of 100, going from 300 to 100 fires, while going from 100 to 0 does not, as
    // the amount was not above the threshold before.
    if (before > threshold_.load() && n <= threshold_.load()) {
      post([](auto& cbs) {
        if (cbs.on_buffered_amount_low) cbs.on_buffered_amount_low();
      });
    }
  }
  void grow_on_send(bool on) {
    std::lock_guard lock(m_);
    grow_on_send_ = on;
  }
  std::vector<Bytes> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }
  bool closed() const { return state_.load() == rtc::DataChannelState::kClosed; }
  int close_calls() const { return close_calls_.load(); }
  const rtc::DataChannelInit& init() const { return init_; }

 private:
  void post_close() {
    post([](auto& cbs) {
      if (cbs.on_close) cbs.on_close();
    });
  }
  template <typename F>
  void post(F fn) {
    // The callbacks are read when the event runs, as the real stack does.
    exec_->post([this, fn] {
      rtc::DataChannelCallbacks cbs;
      {
        std::lock_guard lock(m_);
        // Copied so that the callback runs without m_; a callback that calls send() would
        // otherwise lock the same mutex twice and hang.
        cbs = cbs_;
      }
      fn(cbs);
    });
  }

  std::shared_ptr<SerialExecutor> exec_;
  std::string label_;
  rtc::DataChannelInit init_;
  bool negotiated_;
  std::atomic<rtc::DataChannelState> state_{rtc::DataChannelState::kConnecting};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> threshold_{0};
  std::atomic<int> close_calls_{0};
  mutable std::mutex m_;
  rtc::DataChannelCallbacks cbs_;
  std::vector<Bytes> sent_;
  bool grow_on_send_ = false;
};

// What a scripted call gives; unset means success.
struct Script {
  std::optional<Error> create_offer;
  std::optional<Error> create_answer;
  std::optional<Error> set_local;
  std::optional<Error> set_remote;
  std::optional<Error> create_channel;
  // Setting the local description still succeeds; only reading it back gives nothing.
  bool local_description_missing = false;
  bool auto_gather = true;  // gathering completes as soon as a local description is set
};

inline rtc::Candidate candidate(std::string type, std::string address, uint16_t port,
                                std::string foundation = "1") {
  rtc::Candidate c;
  c.foundation = std::move(foundation);
  c.priority = 100;
  c.address = std::move(address);
  c.protocol = "udp";
  c.port = port;
  c.type = std::move(type);
  return c;
}

// Records what the peer hands over and negotiates nothing. Connection and ICE states move only
// when the test sets them, except that close() reports the connection closed.
class ScriptedPc final : public rtc::PeerConnection {
 public:
  explicit ScriptedPc(rtc::PeerConnectionConfig config, Script script)
      : config_(std::move(config)), script_(std::move(script)) {}
  ~ScriptedPc() override {
    // Events still queued may reach channels: let them run before the channels go.
    exec_->sync();
  }

  void set_callbacks(rtc::PeerConnectionCallbacks callbacks) override {
    std::lock_guard lock(m_);
    cbs_ = std::move(callbacks);
  }

  Result<rtc::SessionDescription> create_offer(rtc::OfferOptions options) override {
    std::lock_guard lock(m_);
    if (script_.create_offer) return fail(*script_.create_offer);
    // A restart changes the ufrag for good: a first plain offer carries local0, a restart local1,
    // and a plain offer after it local1 again. A scripted failure returns earlier and leaves both
    // the serial and the record untouched.
    if (options.ice_restart) ++ufrag_serial_;
    offers_ice_restart_.push_back(options.ice_restart);
    return rtc::SessionDescription{rtc::SdpType::kOffer, sdp_locked("offer")};
  }
  Result<rtc::SessionDescription> create_answer() override {
    std::lock_guard lock(m_);
    if (script_.create_answer) return fail(*script_.create_answer);
    // Any remote description will do; its type is not looked at.
    if (!remote_) return fail(rtc::kErrNoRemoteDescription);
    return rtc::SessionDescription{rtc::SdpType::kAnswer, sdp_locked("answer")};
  }
  Status set_local_description(const rtc::SessionDescription& d) override {
    bool gather;
    {
      std::lock_guard lock(m_);
      if (script_.set_local) return fail(*script_.set_local);
      local_ = d;
      gather = script_.auto_gather;
    }
    // gathering_complete() is already true when this call returns, while the callback comes later
    // on the executor. Each successful call posts that event again.
    if (gather) complete_gathering();
    return ok();
  }
  Status set_remote_description(const rtc::SessionDescription& d) override {
    std::lock_guard lock(m_);
    if (script_.set_remote) return fail(*script_.set_remote);
    remote_ = d;
    return ok();
  }
  std::optional<rtc::SessionDescription> local_description() const override {
    std::lock_guard lock(m_);
    if (script_.local_description_missing) return std::nullopt;
    return local_;
  }
  std::optional<rtc::SessionDescription> remote_description() const override {
    std::lock_guard lock(m_);
    return remote_;
  }
  // Refuses candidates before a remote description and any whose text holds "bad".
  Status add_remote_candidate(const rtc::IceCandidateInit& c) override {
    std::lock_guard lock(m_);
    if (!remote_) return fail(rtc::kErrNoRemoteDescription);
    if (c.candidate.find("bad") != std::string::npos) return fail(rtc::kErrCandidateInvalid);
    added_.push_back(c);
    return ok();
  }
  bool gathering_complete() const override { return gathered_.load(); }
  rtc::PeerConnectionState connection_state() const override { return pc_state_.load(); }
  rtc::IceConnectionState ice_connection_state() const override { return ice_state_.load(); }
  std::optional<rtc::CandidatePair> selected_candidate_pair() const override {
    std::lock_guard lock(m_);
    return selected_;
  }
  Result<std::shared_ptr<rtc::DataChannel>> create_data_channel(
      std::string label, rtc::DataChannelInit init) override {
    std::lock_guard lock(m_);
    // Being closed comes before the scripted error, so a closed connection gives kErrClosed
    // whatever the script says.
    if (closed_) return fail(rtc::kErrClosed);
    if (script_.create_channel) return fail(*script_.create_channel);
    auto ch = std::make_shared<ScriptedChannel>(exec_, std::move(label), std::move(init));
    // Kept for created() to find, and to hold the channel alive for its queued events. It stays
    // connecting until the test opens it.
    created_.push_back(ch);
    return std::shared_ptr<rtc::DataChannel>(ch);
  }
  Status close() override {
    std::vector<std::shared_ptr<ScriptedChannel>> channels;
    {
      std::lock_guard lock(m_);
      // A second close succeeds without effect, so close_calls() counts at most one.
      if (closed_) return ok();
      closed_ = true;
      channels = created_;
      channels.insert(channels.end(), incoming_.begin(), incoming_.end());
    }
    ++close_calls_;
    // Runs on the copied list without m_. The channels' close events are queued ahead of the
    // connection's kClosed; a channel already closed adds none.
    for (auto& ch : channels) ch->close();
    connection_state(rtc::PeerConnectionState::kClosed);
    return ok();
  }

  // ---- the test's side ----
  Script& script() { return script_; }  // change before the call it scripts
  const rtc::PeerConnectionConfig& config() const { return config_; }
  void complete_gathering() {
    gathered_ = true;
    post([](auto& cbs) {
      if (cbs.on_gathering_complete) cbs.on_gathering_complete();
    });
  }
  void local_candidate(std::string text) {
    // The ufrag is a fixed text, independent of the serial one in sdp_locked().
    auto c = rtc::IceCandidateInit{std::move(text), "0", 0, "localufrag"};
    post([c](auto& cbs) {
      if (cbs.on_local_candidate) cbs.on_local_candidate(c);
    });
  }
  void connection_state(rtc::PeerConnectionState s) {
    // Stored before the event is posted: after kConnected and kClosed in quick succession, the
    // callback for kConnected may already read kClosed from connection_state().
    pc_state_ = s;
    post([s](auto& cbs) {
      if (cbs.on_connection_state) cbs.on_connection_state(s);
    });
  }
  // Independent of connection_state(): a test that wants both to move sets both.
  void ice_state(rtc::IceConnectionState s) {
    ice_state_ = s;
    post([s](auto& cbs) {
      if (cbs.on_ice_connection_state) cbs.on_ice_connection_state(s);
    });
  }
  // What selected_candidate_pair() gives from now on, announced with the change event.
  void select(std::optional<rtc::CandidatePair> pair) {
    {
      std::lock_guard lock(m_);
      selected_ = pair;
    }
    // Clearing the pair changes what the getter gives but fires no event.
    if (pair) announce(*pair);
  }
  // The change event alone.
  void announce(rtc::CandidatePair pair) {
    post([pair](auto& cbs) {
      if (cbs.on_selected_pair_change) cbs.on_selected_pair_change(pair);
    });
  }
  // The other side opens a data channel.
  std::shared_ptr<ScriptedChannel> remote_channel(std::string label, rtc::DataChannelInit init = {},
                                                  bool open = true, bool negotiated = false) {
    auto ch =
        std::make_shared<ScriptedChannel>(exec_, std::move(label), std::move(init), negotiated);
    {
      std::lock_guard lock(m_);
      // Kept apart from created_, so created() does not find channels of the other side, though
      // close() closes both kinds.
      incoming_.push_back(ch);
    }
    post([ch](auto& cbs) {
      if (cbs.on_data_channel) cbs.on_data_channel(ch);
    });
    // Queued after the announcement, so on_data_channel runs before on_open. The state reads open
    // at once, perhaps before the announcement has run; pass false to keep the channel connecting.
    if (open) ch->open();
    return ch;
  }
  // Gives the oldest channel when a label was used twice, and null when there is none.
  std::shared_ptr<ScriptedChannel> created(std::string_view label) {
    std::lock_guard lock(m_);
    for (auto& ch : created_)
      if (ch->label() == label) return ch;
    return nullptr;
  }
  size_t created_count() {
    std::lock_guard lock(m_);
    return created_.size();
  }
  std::vector<rtc::IceCandidateInit> added() {
    std::lock_guard lock(m_);
    return added_;
  }
  std::vector<bool> offers_ice_restart() {
    std::lock_guard lock(m_);
    return offers_ice_restart_;
  }
  int close_calls() const { return close_calls_.load(); }
  bool sync(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return exec_->sync(limit);
  }

 private:
  // The caller holds m_, which guards the serial. Offer and answer differ only in the session
  // name, and the password stays the same across restarts.
  std::string sdp_locked(const char* what) const {
    return std::string("v=0\r\ns=") + what + "\r\na=ice-ufrag:local" +
           std::to_string(ufrag_serial_) + "\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n";
  }
  template <typename F>
  void post(F fn) {
    // Events hold a bare pointer to this object, which is why the destructor waits for the queue.
    exec_->post([this, fn] {
      rtc::PeerConnectionCallbacks cbs;
      {
        std::lock_guard lock(m_);
        cbs = cbs_;
      }
      fn(cbs);
    });
  }

  // Shared with the channels, so one that a test still holds keeps the thread alive. Declared
  // first, it is released after the other members.
  std::shared_ptr<SerialExecutor> exec_ = std::make_shared<SerialExecutor>();
  rtc::PeerConnectionConfig config_;
  mutable std::mutex m_;
  Script script_;
  rtc::PeerConnectionCallbacks cbs_;
  std::optional<rtc::SessionDescription> local_, remote_;
  std::optional<rtc::CandidatePair> selected_;
  std::vector<rtc::IceCandidateInit> added_;
  std::vector<std::shared_ptr<ScriptedChannel>> created_, incoming_;
  std::vector<bool> offers_ice_restart_;
  int ufrag_serial_ = 0;
  bool closed_ = false;
  std::atomic<bool> gathered_{false};
  std::atomic<int> close_calls_{0};
  std::atomic<rtc::PeerConnectionState> pc_state_{rtc::PeerConnectionState::kNew};
  std::atomic<rtc::IceConnectionState> ice_state_{rtc::IceConnectionState::kNew};
};

// Hands out scripted connections and keeps each one alive as long as the engine lives, so a test
// can still look at it after the peer has let go.
class ScriptedEngine final : public rtc::Engine {
 public:
  Result<std::shared_ptr<rtc::PeerConnection>> create_peer_connection(
      rtc::PeerConnectionConfig config) override {
    std::lock_guard lock(m_);
    // Stays in force until the test clears it, and a refused creation leaves last() as it was.
    if (create_error) return fail(*create_error);
    // The script is copied: later changes to next reach only later connections, and an existing
    // one is changed through its own script().
    auto pc = std::make_shared<ScriptedPc>(std::move(config), next);
    pcs_.push_back(pc);
    return std::shared_ptr<rtc::PeerConnection>(pc);
  }
  std::shared_ptr<ScriptedPc> last() {
    std::lock_guard lock(m_);
    return pcs_.empty() ? nullptr : pcs_.back();
  }

  std::optional<Error> create_error;
  Script next;  // the script of the next peer connection

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<ScriptedPc>> pcs_;
};

}  // namespace cadrem::webrtcpeer::testing
