// What the provider's and the joiner's stream loops share: the run context that the ledger's
// revocation also ends, the control-record task, the completion queue and worker group, the
// revocation rules and the exit clean-up. Private to the package.
#pragma once

#include <optional>
#include <string>

#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "records/peerstream/peerstream.h"
#include "records/streamcrypto/streamcrypto.h"
#include "terminal/tunnel/loops.h"
#include "terminal/tunnel/post_grant.h"

namespace cadrem::tunnel {

using StreamKey = std::string;  // the 16-byte stream id as a byte string

inline StreamKey stream_key(ByteView id) {
  return StreamKey(reinterpret_cast<const char*>(id.data()), id.size());
}

struct StreamCompletion {
  StreamKey key;
  Status result;
};

struct ControlEvent {
  PostGrantControl value;
  std::optional<Error> err;
};

class LoopBase {
 public:
  LoopBase(const LoopBase&) = delete;
  LoopBase& operator=(const LoopBase&) = delete;

 protected:
  LoopBase(const Context& ctx, webrtcpeer::Peer& peer, MessageChannel& control, ByteView secret,
           const featurecap::Grant& grant, std::shared_ptr<GrantLedger> ledger,
           const LoopOptions& options);
  virtual ~LoopBase();

  // Cancels the run context, removes and ends every stream with `reason`.
  virtual void shut_streams_down(uint32_t reason) = 0;
  virtual void reap_completions() = 0;
  // The end of the tunnel, or nothing to go on with.
  virtual std::optional<Status> on_stream_control(const peerstream::Control& c) = 0;

  // Both loops wait for these first, in this order: the ledger's revocation, the tunnel
  // context, a completion, a control record. The end of the tunnel, or nothing to go on with.
  static constexpr size_t kSharedEvents = 4;
  std::optional<Status> on_shared_event(size_t which);
  Status on_local_revocation();
  Status on_tunnel_context_end();
  Status on_peer_end();
  // A revoke sent just before the other end closed may still be on its way through the control
  // channel, which delivers what it has before it ends: it, not the close, names the cause.
  std::optional<Status> revoke_on_its_way();
  Status on_revoke(const featurecap::Revoke& r);
  // Runs the exit clean-up and hands `result` back.
  Status exit(Status result);

  Error context_error_or(Error fallback) const;
  void send_revoke_once(uint32_t reason);
  void send_rejected_best_effort(ByteView stream_id, uint32_t reason);
  void post_completion(const Context& stream_ctx, StreamKey key, Status result);
  streamcrypto::Binding binding(ByteView stream_id) const;

  const Context tunnel_ctx_;
  Context run_ctx_;
  Canceler cancel_run_;
  webrtcpeer::Peer& peer_;
  MessageChannel& control_;
  SecretBytes secret_;
  featurecap::Grant grant_;
  std::shared_ptr<GrantLedger> ledger_;
  LoopOptions options_;
  const SteadyClock& clock_;
  Queue<ControlEvent> controls_{1};
  Queue<StreamCompletion> completions_;
  bool revoke_sent_ = false;
  bool peer_revoked_ = false;
  TaskGroup workers_;  // one per started stream

 private:
  AfterFunc grant_watch_;
  TaskGroup control_task_;
};

}  // namespace cadrem::tunnel
