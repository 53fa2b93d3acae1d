// The joiner's loop: each accepted connection gets a fresh stream id, a lane and an open record;
// its worker waits at most 10 s for the provider's answer, which the loop routes to it.
#include <map>
#include <set>

#include "core/ignore.h"
#include "terminal/tunnel/control.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/grant.h"
#include "terminal/tunnel/loop_base.h"

namespace cadrem::tunnel {
namespace {

using webrtcpeer::StreamChannel;

// Holds either a connection or the error that ended accepting. Errors travel through the same
// queue as connections, so the loop handles connections accepted earlier first.
struct Accepted {
  std::unique_ptr<TcpConn> conn;
  std::optional<Error> err;
};

// Three kinds of task cooperate here: one accepts connections, the loop decides, and a worker runs
// each stream. Workers do not touch pending_ or tombstones_; they receive an answer through their
// own queue and report their end through post_completion, after which reap_completions updates
// both containers.
class JoinerLoop final : public LoopBase {
 public:
  JoinerLoop(const Context& ctx, TcpListener& listener, webrtcpeer::Peer& peer,
             MessageChannel& control, ByteView secret, const featurecap::Grant& grant,
             std::shared_ptr<GrantLedger> ledger, const LoopOptions& options)
      : LoopBase(ctx, peer, control, secret, grant, std::move(ledger), options),
        listener_(listener) {
    // A closed listener ends a blocked accept.
    close_listener_ = run_ctx_.after_func([&listener] { listener.close(); });
    accept_task_.spawn([this] {
      for (;;) {
        auto c = listener_.accept();
        Accepted a;
        if (c) {
          a.conn = std::move(*c);
        } else {
          a.err = c.error();
        }
        // Read before the push, because the push moves from a.
        bool last = a.err.has_value();
        // A connection the loop no longer takes is closed with the refused push.
        if (!accepts_.push(run_ctx_, std::move(a)) || last) break;
      }
      accepts_.close();
    });
  }
  ~JoinerLoop() override {
    // Cancelling comes first because it closes the listener and ends the workers' contexts;
    // without it the joins could wait for ever. The joins belong in this destructor because the
    // tasks use members that are gone by the time the base destructor runs.
    cancel_run_();
    close_listener_.stop();
    accept_task_.join();
    workers_.join();
  }

  Status run() { return exit(loop()); }

 private:
  struct Pending {
    peerstream::Control open;
    // Shared with the worker, so erasing the entry does not destroy a queue the worker may still
    // hold.
    std::shared_ptr<Queue<peerstream::Control>> response;
    // Stays true after the worker has emptied the queue, which is when try_push alone would let a
    // second answer through.
    bool delivered = false;
    Canceler cancel;
  };

  Status loop();
  Status listener_ended(const std::optional<Error>& accept_err);
  std::optional<Status> on_accepted(std::unique_ptr<TcpConn> conn);
  Status route_response(const peerstream::Control& c);
  std::optional<Status> on_stream_control(const peerstream::Control& c) override {
    if (auto routed = route_response(c); !routed) return routed;
    return std::nullopt;
  }
  void reap_completions() override;
  void worker(Context ctx, StreamKey key, peerstream::Control open,
              std::shared_ptr<Queue<peerstream::Control>> response, std::unique_ptr<TcpConn> conn);
  void shut_streams_down(uint32_t reason) override;

  TcpListener& listener_;
  AfterFunc close_listener_;
  Queue<Accepted> accepts_{1};
  std::map<StreamKey, Pending> pending_;
  // Ids of ended streams, kept so that a late answer can be told from one for a stream never
  // opened.
  std::set<StreamKey> tombstones_;
  TaskGroup accept_task_;
};

Status JoinerLoop::loop() {
  for (;;) {
    // The positions in this list are the values tested below: accepts_ is 4 and the peer's end is
    // 5, which reaches the default case. Indexes under kSharedEvents go to on_shared_event, so a
    // change of order here must be matched there and in the switch.
    auto which = wait_any(
        {&ledger_->done(), &tunnel_ctx_, &completions_, &controls_, &accepts_, &peer_.done()});
    if (!which) return std::unexpected(which.error());
    if (*which < kSharedEvents) {
      if (auto end = on_shared_event(*which)) return *end;
      continue;
    }
    switch (*which) {
      case 4: {
        auto a = accepts_.try_pop();
        if (!a) {
          // An empty queue that is still open is no event, and the loop simply waits again.
          if (accepts_.closed()) return listener_ended(std::nullopt);
          break;
        }
        if (a->err) return listener_ended(a->err);
        if (auto end = on_accepted(std::move(a->conn))) return *end;
        break;
      }
      default:
        return on_peer_end();
    }
  }
}

// A revocation cancels the run, which closes the listener: whichever of the two is seen first,
// the revocation, the deadline or the cancellation is the result, never a silent success.
Status JoinerLoop::listener_ended(const std::optional<Error>& accept_err) {
  if (ledger_->done().is_set()) return on_local_revocation();
  if (tunnel_ctx_.done()) return on_tunnel_context_end();
  // A closed socket is the expected way for accepting to end; any other accept error is reported
  // as it is.
  if (accept_err && !accept_err->is(kErrSocketClosed)) return std::unexpected(*accept_err);
  return fail(kErrListenerClosed);
}

void JoinerLoop::reap_completions() {
  while (auto c = completions_.try_pop()) {
    auto it = pending_.find(c->key);
    if (it == pending_.end()) continue;
    it->second.cancel();
    pending_.erase(it);
    // The limit bounds memory over a long run. Once it is reached, further ended ids are not
    // remembered.
    if (tombstones_.size() < kTombstoneLimit) tombstones_.insert(c->key);
  }
}

std::optional<Status> JoinerLoop::on_accepted(std::unique_ptr<TcpConn> conn) {
  // Finished streams are cleared first so that they free their places: with max_streams 2 and two
  // entries, one of them completed, the size drops to 1 and the new connection can be taken.
  reap_completions();
  SecretBytes id(16);
  if (!options_.entropy->read(std::span<uint8_t>(id.data(), id.size()))) {
    conn->close();
    return fail(kErrEntropyFailed);
  }
  // Refused by capacity or by the ledger: closed without a word, and the tunnel goes on.
  if (grant_.max_streams == 0 || pending_.size() >= grant_.max_streams ||
      !ledger_->start_stream(id.view(), ledger_->clock().now())) {
    conn->close();
    return std::nullopt;
  }
  auto [ctx, cancel] = Context::with_cancel(run_ctx_);
  peerstream::Control open;
  open.kind = peerstream::kKindOpen;
  open.generation = grant_.generation;
  open.grant_id = grant_.grant_id;
  open.stream_id.assign(id.data(), id.data() + id.size());
  open.feature = grant_.feature;
  auto response = std::make_shared<Queue<peerstream::Control>>(1);
  StreamKey key = stream_key(id.view());
  // The entry must exist before the worker starts, since the worker sends the open record and the
  // answer is routed through this map.
  pending_[key] = Pending{open, response, false, cancel};
  // A task is a copyable function: the connection travels in a box.
  auto box = std::make_shared<std::unique_ptr<TcpConn>>(std::move(conn));
  workers_.spawn([this, ctx, key, open, response, box]() mutable {
    worker(ctx, key, std::move(open), std::move(response), std::move(*box));
  });
  return std::nullopt;
}

Status JoinerLoop::route_response(const peerstream::Control& c) {
  if (c.kind != peerstream::kKindAccept && c.kind != peerstream::kKindRefuse)
    return fail(kErrControlUnexpected);
  if (c.stream_id.size() != 16) return fail(kErrControlStreamIdInvalid);
  if (c.generation != grant_.generation) return fail(kErrControlGenerationMismatch);
  // Only an accept is tied to the grant id; a refusal needs just the stream id and the generation.
  if (c.kind == peerstream::kKindAccept) {
    if (c.grant_id.size() != 16) return fail(kErrControlGrantIdInvalid);
    if (grant_.grant_id.size() != 16 || grant_.grant_id != c.grant_id)
      return fail(kErrControlGrantBindingMismatch);
  }
  StreamKey key = stream_key(c.stream_id);
  if (auto it = pending_.find(key); it != pending_.end()) {
    // The first answer sets delivered; a second one fails here for as long as the entry lives,
    // whether or not the worker has read the first.
    if (it->second.delivered || !it->second.response->try_push(c))
      return fail(kErrControlDuplicateResponse);
    it->second.delivered = true;
    return ok();
  }
  // A late answer for a stream that already ended is harmless; one for a stream never opened
  // is not.
  if (tombstones_.contains(key)) return ok();
  return fail(kErrControlStreamUnknown);
}

void JoinerLoop::worker(Context ctx, StreamKey key, peerstream::Control open,
                        std::shared_ptr<Queue<peerstream::Control>> response,
                        std::unique_ptr<TcpConn> conn) {
  // A reference into open, which must therefore stay unmoved until the worker returns.
  const Bytes& id = open.stream_id;
  std::shared_ptr<StreamChannel> lane;
  // The single way out before the bridge runs. It ends the ledger's stream begun in on_accepted,
  // closes what was opened and posts the completion that lets the loop drop the entry. The null
  // checks matter: lane is unset if opening failed, and conn has been handed over by the time
  // creating the bridge can fail.
  auto give_up = [&](Status result) {
    ledger_->end_stream(id);
    if (lane) ignore_result(lane->close(), "the stream's own result is the one reported");
    if (conn) conn->reset();  // the stream never came: no end of stream to take for an answer
    post_completion(ctx, key, std::move(result));
  };
  auto opened = peer_.open_stream_channel(ctx, id);
  if (!opened) return give_up(std::unexpected(opened.error()));
  lane = *opened;
  if (auto s = send_stream_control(ctx, control_, open); !s) return give_up(s);

  auto which = clock_.wait_until({response.get(), &ctx}, clock_.now() + kOpenResponseTimeout);
  if (!which) return give_up(fail(kErrStreamOpenTimeout));
  // The queue is read before the context's error, so an answer that arrived together with a
  // cancellation is still taken. An empty queue here means that the context ended.
  auto answer = response->try_pop();
  if (!answer) return give_up(std::unexpected(ctx.err().value_or(Error(kContextCanceled))));
  if (answer->kind == peerstream::kKindRefuse) return give_up(fail(kErrStreamRejected));
  // The answer must match the open record before any encrypted channel is built on the lane.
  if (auto v = peerstream::validate_accepted_matches_open(*answer, open); !v) return give_up(v);

  auto secure = streamcrypto::new_channel(lane,
                                          {.secret = secret_.view(),
                                           .binding = binding(id),
                                           .role = std::string(streamcrypto::kRoleResponder)},
                                          options_.entropy);
  if (!secure) return give_up(std::unexpected(secure.error()));
  std::shared_ptr<streamcrypto::Channel> channel(std::move(*secure));
  auto bridge = StreamBridge::create(std::move(conn), channel, ledger_, id, options_.bridge_idle);
  if (!bridge) {
    channel->close();
    return give_up(std::unexpected(bridge.error()));
  }
  Status result = (*bridge)->run(ctx);
  ignore_result(lane->close(), "the bridge's result is the one reported");
  // Posted last, so the loop does not count the stream as finished while its lane is still open.
  post_completion(ctx, key, std::move(result));
}

void JoinerLoop::shut_streams_down(uint32_t reason) {
  // Entries stay in pending_ after the cancel; they are removed when the workers' completions are
  // reaped.
  ledger_->revoke(reason);
  for (auto& [key, p] : pending_) p.cancel();  // each worker closes its own lane and connection
}

}  // namespace

Status run_joiner_streams(const Context& ctx, TcpListener& listener, webrtcpeer::Peer& peer,
                          MessageChannel& control, ByteView secret, const featurecap::Grant& grant,
                          std::shared_ptr<GrantLedger> ledger, const LoopOptions& options) {
  // These checks precede construction because the constructor already starts accepting
  // connections. The loop object is destroyed before this function returns, and its destructor
  // joins the tasks, so the referenced arguments need only outlive the call.
  if (!ledger) return fail(kErrGrantInvalid);
  if (!options.clock || !options.entropy) return fail(kErrContextInvalid);
  JoinerLoop loop(ctx, listener, peer, control, secret, grant, std::move(ledger), options);
  return loop.run();
}

}  // namespace cadrem::tunnel
