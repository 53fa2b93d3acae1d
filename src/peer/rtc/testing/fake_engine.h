// A scripted engine for deterministic tests of what is built on the stack. Two fake peer
// connections find each other through the descriptions they exchange (in one process) and then
// "connect" without any network: channels open, messages travel, closes propagate. Everything
// else is up to the script: the selected pair (relayed, absent, changed), states, buffered
// amounts, candidates, and a failure at any step. A test may also play the other side itself,
// with descriptions of its own and the inject_* controls. Callbacks run on a serial executor per
// peer connection, as with the real engine; flush() waits until every event posted so far has run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "peer/rtc/rtc.h"

namespace cadrem::rtc::testing {

// The operations a script can make fail.
enum class FakeStep {
  kCreatePeerConnection,
  kCreateOffer,
  kCreateAnswer,
  kSetLocalDescription,
  kSetRemoteDescription,
  kAddRemoteCandidate,
  kCreateDataChannel,
  kSend,
  kClose,
};

struct FakeScript {
  // Connect as soon as both sides hold both descriptions.
  bool auto_connect = true;
  // On set_local_description: one host candidate, then gathering complete.
  bool gather = true;
  // The pair reported on connecting; none means no pair is ever selected.
  std::optional<CandidatePair> selected_pair = host_pair();
  // Sends add their size to the buffered amount (released with set_buffered_amount).
  bool hold_sends = false;
  // Steps that fail, with the error they give.
  std::map<FakeStep, Error> failures;
  // Remote candidates refused by their text ("candidate:..."), with the error each gives.
  std::map<std::string, Error> candidate_failures;
  // local_description() gives nothing, as if the stack had lost what was set.
  bool withhold_local_description = false;
  // Off: remote descriptions are taken unread, whatever their text. No peer is found through
  // them and trickled candidates are checked against no fragment.
  bool read_remote_sdp = true;

  static CandidatePair host_pair();
  static CandidatePair relay_pair();
};

class FakeDataChannel : public DataChannel {
 public:
  // Test controls.
  virtual void set_buffered_amount(uint64_t bytes) = 0;
  // How often buffered_amount() has been read: a test learns that a sender looked at it.
  virtual uint64_t buffered_amount_reads() const = 0;
  // Delivers a message as if the remote side had sent it (text ones included).
  virtual void inject_message(Message m) = 0;
  virtual void inject_error(Error e) = 0;
  // Closes as if the remote side had closed it.
  virtual void inject_close() = 0;
  // Opens as if the remote side had accepted it (on a connection without a fake peer): the
  // state at once, the open event after.
  virtual void inject_open() = 0;
  // The two halves of inject_open(), for a test that needs the event to come late.
  virtual void inject_open_state() = 0;
  virtual void inject_open_event() = 0;
  // Every message this side sent, in order.
  virtual std::vector<Bytes> sent() const = 0;
};

class FakePeerConnection : public PeerConnection {
 public:
  virtual void set_script(FakeScript script) = 0;
  virtual FakeScript script() const = 0;
  // Connects now (for auto_connect off), reporting the scripted pair.
  virtual void connect() = 0;
  virtual void set_connection_state(PeerConnectionState s) = 0;
  virtual void set_ice_connection_state(IceConnectionState s) = 0;
  // Changes the selected pair (none: no pair) and reports the change when there is one.
  virtual void set_selected_pair(std::optional<CandidatePair> pair) = 0;
  // The change event alone: selected_candidate_pair() goes on giving what it gave, as when the
  // event runs ahead of the query.
  virtual void announce_selected_pair(CandidatePair pair) = 0;
  // The other half: the query gives the new pair (none: no pair) before any event reports it.
  virtual void replace_selected_pair(std::optional<CandidatePair> pair) = 0;
  virtual void emit_local_candidate(IceCandidateInit c) = 0;
  virtual void emit_gathering_complete() = 0;
  // A channel opened by the (imaginary) remote side: the data-channel event, then its open.
  virtual std::shared_ptr<FakeDataChannel> inject_data_channel(std::string label,
                                                               DataChannelInit init) = 0;
  virtual std::vector<std::shared_ptr<FakeDataChannel>> channels() const = 0;
  virtual std::vector<IceCandidateInit> remote_candidates() const = 0;
  virtual std::vector<OfferOptions> offers() const = 0;
  // Waits until every event posted so far has been delivered.
  virtual void flush() = 0;
  // As flush(), for at most `limit`: false if the events have not all run by then (a callback
  // that blocks).
  virtual bool flush_for(std::chrono::milliseconds limit) = 0;
};

class FakeEngine : public Engine {
 public:
  explicit FakeEngine(FakeScript script = {});
  ~FakeEngine() override;

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      PeerConnectionConfig config) override;

  // What later peer connections start with.
  void set_script(FakeScript script);
  // Every peer connection made so far, in order, with the configuration it was given.
  std::vector<std::shared_ptr<FakePeerConnection>> connections() const;
  std::vector<PeerConnectionConfig> configs() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cadrem::rtc::testing
