// One connection's ICE agent: the libnice agent and its stream, gathering, candidates in both
// directions, restarts, the selected pair with its own socket, the time-outs measured from the
// last datagram received, the receive thread, and sending. The connection hears it through
// IceListener.
//
// Threads: libnice runs on the engine's GLib thread, which also delivers the listener's GLib
// events; the connection's datagrams are read by a thread of the connection's executor (its
// duty, executor.h), the receive thread below. The agent's lock
// is taken shared by every call that uses the agent and exclusively only to let it go; the
// listener's lock may be taken under it, never the other way round.
#pragma once

#include <nice/agent.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/thread_annotations.h"
#include "peer/rtc/dtls_transport.h"
#include "peer/rtc/executor.h"
#include "peer/rtc/rtc.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/selected_socket.h"

namespace cadrem::rtc::detail {

class EngineCore;

// What the agent tells its connection; no lock of the agent's is held unless said.
class IceListener {
 public:
  virtual ~IceListener() = default;
  // GLib thread: our credentials when the agent is made, and fresh ones after each restart
  // (then with the agent's lock held).
  virtual void ice_credentials(std::string ufrag, std::string pwd, bool restart) = 0;
  // GLib or receive thread (libnice reports each from the thread that learnt it): a local
  // candidate of the stream's component. The same one may come again, also after the end of
  // gathering, which comes after every candidate gathered.
  virtual void ice_candidate(Candidate c) = 0;
  virtual void ice_gathering_done() = 0;
  // GLib thread: the component is checking, connected, or failed (also how lost consent is
  // reported, RFC 7675).
  virtual void ice_component_state(IceConnectionState s) = 0;
  virtual void ice_selected_pair(CandidatePair pair) = 0;
  // Receive thread: one datagram; `ice_datagrams_end` once the agent handed over a batch.
  virtual void ice_datagram(const uint8_t* data, size_t len) = 0;
  virtual void ice_datagrams_end() = 0;
  // Receive thread: it polled and found nothing, and polls again.
  virtual void ice_receiver_idle() = 0;
  // Receive thread: it is about to sleep until a datagram comes (or to end).
  virtual void ice_receiver_sleeps() = 0;
  // GLib thread, at the liveness interval (a fifth of the disconnected time-out, within 20 to
  // 250 ms).
  virtual void ice_tick(int64_t now_ns) = 0;
};

// How a remote description changes the agent's remote credentials.
enum class RemoteCredentials { kSame, kFirst, kRestart };

class IceAgent {
 public:
  IceAgent(EngineCore* core, IceListener& listener) : core_(core), listener_(listener) {}
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Makes the agent with the configuration's servers and its liveness timer, and gives its
  // receive loop to `executor` as its duty. `self` is this agent, alive as long as its
  // connection; libnice's events hold it weakly.
  Status open(std::weak_ptr<IceAgent> self, const PeerConnectionConfig& cfg,
              std::shared_ptr<Executor> executor);
  // Gathers, the first time it is called; "RTC_ICE_FAILED" when libnice does not start.
  Status gather();
  // The offerer's side of a restart: fresh local credentials, told to the listener.
  void restart();
  // A remote description's credentials; the offerer's agent is the controlling one. On the
  // answerer's side of a restart our own credentials are renewed before the remote ones are set.
  void set_remote(const SdpDescription& remote, bool remote_offers, RemoteCredentials change);
  // Remote candidates, without `.local` names; `end`: the peer has no more.
  void add_remote_candidates(const std::vector<Candidate>& cands, bool end);

  // The datagrams in order: straight to the selected pair's socket, else through libnice.
  void send(const DatagramBatch& batch);
  // Receive thread: the selected socket reads one datagram at a time for a while.
  void pause_coalescing();

  int64_t last_rx_ns() const { return last_rx_ns_.load(); }
  // The state the time since the last datagram received calls for, from `s` (connected or
  // disconnected); none when `s` stays.
  std::optional<IceConnectionState> timed_state(IceConnectionState s, int64_t now_ns) const;

  // Tests: runs before each local candidate that libnice reports reaches the listener.
  void hold_local_candidates(std::function<void()> hold) {
    MutexLock lock(hold_mu_);
    hold_ = std::move(hold);
  }

  // Ends the receive duty, then lets the agent go on the GLib thread (its TURN allocations
  // released); no event reaches the listener afterwards.
  void close();

 private:
  struct Trampolines;
  friend struct Trampolines;
  struct Receiver;

  int64_t now_ns() const;
  // The receive duty: reads until `yield` says so.
  void receive(const std::shared_ptr<Receiver>& r, const Executor::Yield& yield);
  // GLib thread, agent lock held: fresh local credentials, told to the listener.
  void restart_local_credentials();
  // GLib thread: the selected pair's own socket for a direct UDP pair, none for a relayed one.
  void use_selected_socket(NiceCandidate* local, NiceCandidate* remote);
  // libnice's events (the GLib thread's, and the receive thread's on_received).
  void on_local_candidate(NiceCandidate* c);
  void on_gathering_done();
  void on_component_state(guint state);
  void on_selected_pair(NiceCandidate* local, NiceCandidate* remote);
  void on_received(const uint8_t* data, size_t len);
  void on_liveness_tick();

  // The engine's, alive as long as the connection that owns this agent.
  EngineCore* core_;
  IceListener& listener_;

  // libnice objects, used on the GLib thread; sends from other threads hold agent_mu_ shared.
  SharedMutex agent_mu_;
  NiceAgent* agent_ = nullptr;
  guint stream_id_ = 0;
  std::weak_ptr<IceAgent>* glue_ = nullptr;
  GSource* liveness_ = nullptr;
  // The receive duty: ended and waited for before the agent is let go.
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<Executor> executor_;
  std::atomic<bool> gathering_started_{false};
  std::atomic<int64_t> last_rx_ns_{0};
  SelectedSocket selected_socket_;
  Mutex hold_mu_;
  std::function<void()> hold_ GUARDED_BY(hold_mu_);
};

}  // namespace cadrem::rtc::detail
