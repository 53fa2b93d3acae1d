// The provider's loop: a stream starts once both its lane and its open record are there, in
// either order, and within 10 s of the first; the worker dials the target once and accepts.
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

// A stream id moves through three containers: pending_ while one half is missing, active_ while a
// worker serves it, tombstones_ once it is spent. Whichever of on_lane and on_stream_control
// brings the second half calls start_stream. Workers do not touch the containers: they report
// through post_completion, and reap then retires the key on the loop's side, which is why there is
// no lock here.
class ProviderLoop final : public LoopBase {
 public:
  ProviderLoop(const Context& ctx, webrtcpeer::Peer& peer, MessageChannel& control, ByteView secret,
               const featurecap::Grant& grant, const Descriptor& target,
               std::shared_ptr<GrantLedger> ledger, const LoopOptions& options)
      : LoopBase(ctx, peer, control, secret, grant, std::move(ledger), options), target_(target) {}
  // Workers hold a bare pointer to this object and read target_, so they are joined here, before
  // the members go.
  ~ProviderLoop() override { workers_.join(); }

  Status run() { return exit(loop()); }

 private:
  struct Pending {
    std::optional<peerstream::Control> open;
    std::shared_ptr<StreamChannel> lane;
    SteadyTime started;
  };
  struct Active {
    Canceler cancel;
    std::shared_ptr<StreamChannel> lane;
  };

  Status loop();
  void scan(SteadyTime now);
  void reap_completions() override;
  void reap(const StreamCompletion& c);
  std::optional<Status> on_lane(std::shared_ptr<StreamChannel> lane);
  std::optional<Status> on_stream_control(const peerstream::Control& c) override;
  // A waiting half takes a place just as a running stream does: with max_streams 4, three active
  // and one pending give 4 < 4, and a new id is refused.
  bool capacity_available() const {
    return grant_.max_streams > 0 && pending_.size() + active_.size() < grant_.max_streams;
  }
  void start_stream(const StreamKey& key, Pending& p);
  void worker(Context ctx, StreamKey key, peerstream::Control open,
              std::shared_ptr<StreamChannel> lane);
  void shut_streams_down(uint32_t reason) override;

  const Descriptor target_;
  std::map<StreamKey, Pending> pending_;
  std::map<StreamKey, Active> active_;
  // Spent ids, refused if they come again. The set only grows; reaching kTombstoneLimit ends the
  // tunnel, which bounds it.
  std::set<StreamKey> tombstones_;
};

Status ProviderLoop::loop() {
  Queue<std::shared_ptr<StreamChannel>>* lanes = peer_.incoming_stream_channels();
  if (!lanes) return fail(kErrStreamTransportClosed);
  SteadyTime next_scan = clock_.now() + kPendingScanInterval;
  for (;;) {
    // The switch below goes by position in this list: lanes is 4 and the peer's end is 5, the
    // default case. Positions under kSharedEvents go to on_shared_event, so a new entry must not
    // shift the others.
    auto which = clock_.wait_until(
        {&ledger_->done(), &tunnel_ctx_, &completions_, &controls_, lanes, &peer_.done()},
        next_scan);
    if (!which) {
      SteadyTime now = clock_.now();
      scan(now);
      next_scan = now + kPendingScanInterval;
      continue;
    }
    if (*which < kSharedEvents) {
      if (auto end = on_shared_event(*which)) return *end;
      continue;
    }
    switch (*which) {
      case 4: {
        auto lane = lanes->try_pop();
        if (!lane) {
          // An empty pop from an open queue is a wake-up with nothing to do. From a closed one it
          // ends the loop, and a revoke, if there is one, is reported rather than the lost
          // transport.
          if (lanes->closed()) {
            if (auto revoked = revoke_on_its_way()) return *revoked;
            return std::unexpected(context_error_or(Error(kErrStreamTransportClosed)));
          }
          break;
        }
        if (auto end = on_lane(std::move(*lane))) return *end;
        break;
      }
      default:
        return on_peer_end();
    }
  }
}

void ProviderLoop::scan(SteadyTime now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // An age equal to kPendingStreamTimeout is already too late. Ages are looked at only during a
    // scan, so a half can stay somewhat past its limit.
    if (now - it->second.started < kPendingStreamTimeout) {
      ++it;
      continue;
    }
    // The open record came alone: refuse it and give its ledger slot back. A lane alone is
    // closed without a word, as nothing asked for it.
    if (it->second.open) {
      send_rejected_best_effort(it->second.open->stream_id, kRejectIncomplete);
      ledger_->end_stream(it->second.open->stream_id);
    }
    if (it->second.lane)
      ignore_result(it->second.lane->close(),
                    "the stream is dropped; how its lane closes changes nothing");
    // If the missing half still turns up it meets the tombstone: a late lane is closed, a late
    // open record is rejected with kRejectIdUsed.
    tombstones_.insert(it->first);
    it = pending_.erase(it);
  }
}

void ProviderLoop::reap_completions() {
  while (auto c = completions_.try_pop()) reap(*c);
}

void ProviderLoop::reap(const StreamCompletion& c) {
  auto it = active_.find(c.key);
  if (it == active_.end()) return;
  it->second.cancel();
  active_.erase(it);
  tombstones_.insert(c.key);
}

// An empty result keeps the loop going, a Status ends the tunnel. Here only the spent id budget
// does the latter; other refused lanes are just closed.
std::optional<Status> ProviderLoop::on_lane(std::shared_ptr<StreamChannel> lane) {
  if (lane->err()) return std::nullopt;  // closed before we came to it
  // A finished worker counts in active_ until it is reaped. Without this step a stream that has
  // ended could cost the new one its place.
  reap_completions();
  if (tombstones_.size() >= kTombstoneLimit) {
    ignore_result(lane->close(), "the lane is refused; its close changes nothing");
    return fail(kErrStreamIdBudget);
  }
  StreamKey key = stream_key(lane->stream_id());
  if (tombstones_.contains(key) || active_.contains(key)) {
    ignore_result(lane->close(), "the lane is refused; its close changes nothing");
    return std::nullopt;
  }
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // Only a new key needs room: a second half joins the place its first half already took.
    if (!capacity_available()) {
      ignore_result(lane->close(), "the lane is refused; its close changes nothing");
      return std::nullopt;
    }
    it = pending_.emplace(key, Pending{std::nullopt, nullptr, clock_.now()}).first;
  }
  if (it->second.lane) {
    ignore_result(lane->close(), "the lane is refused; its close changes nothing");
    return std::nullopt;
  }
  it->second.lane = std::move(lane);
  if (it->second.open) {
    // start_stream copies out of the pending entry, so the erase has to come after it, here and in
    // on_stream_control.
    start_stream(key, it->second);
    pending_.erase(it);
  }
  return std::nullopt;
}

std::optional<Status> ProviderLoop::on_stream_control(const peerstream::Control& c) {
  reap_completions();
  if (tombstones_.size() >= kTombstoneLimit) return fail(kErrStreamIdBudget);
  // A record of another kind, or one outside the grant, ends the whole tunnel, while a reused id
  // or a lack of room costs just that stream.
  if (c.kind != peerstream::kKindOpen || !peerstream::validate_open_within_grant(c, grant_))
    return fail(kErrStreamOpenInvalid);
  StreamKey key = stream_key(c.stream_id);
  auto it = pending_.find(key);
  if (tombstones_.contains(key) || active_.contains(key) ||
      (it != pending_.end() && it->second.open)) {
    send_rejected_best_effort(c.stream_id, kRejectIdUsed);
    return std::nullopt;
  }
  // An id refused here gets no tombstone and may be opened again later; one the ledger refuses
  // below is spent.
  if (it == pending_.end() && !capacity_available()) {
    send_rejected_best_effort(c.stream_id, kRejectCapacity);
    return std::nullopt;
  }
  // The ledger slot is taken before the record is stored, so a pending entry with an open record
  // has a slot. scan relies on this when it gives the slot back.
  if (!ledger_->start_stream(c.stream_id, ledger_->clock().now())) {
    if (it != pending_.end()) {
      if (it->second.lane)
        ignore_result(it->second.lane->close(),
                      "the stream is dropped; how its lane closes changes nothing");
      pending_.erase(it);
    }
    tombstones_.insert(key);
    send_rejected_best_effort(c.stream_id, kRejectCapacity);
    return std::nullopt;
  }
  if (it == pending_.end())
    it = pending_.emplace(key, Pending{std::nullopt, nullptr, clock_.now()}).first;
  it->second.open = c;
  if (it->second.lane) {
    start_stream(key, it->second);
    pending_.erase(it);
  }
  return std::nullopt;
}

void ProviderLoop::start_stream(const StreamKey& key, Pending& p) {
  auto [ctx, cancel] = Context::with_cancel(run_ctx_);
  active_[key] = Active{cancel, p.lane};
  workers_.spawn([this, ctx, key, open = *p.open, lane = p.lane]() mutable {
    worker(ctx, key, std::move(open), std::move(lane));
  });
}

void ProviderLoop::worker(Context ctx, StreamKey key, peerstream::Control open,
                          std::shared_ptr<StreamChannel> lane) {
  const Bytes& id = open.stream_id;
  // The way out for failures. The ledger slot is freed before the completion is posted, so it is
  // already back when the loop reaps the stream. conn is null when no socket is left here to
  // reset.
  auto give_up = [&](Status result, TcpStream* conn) {
    if (conn) conn->reset();
    ignore_result(lane->close(), "the stream's own result is the one reported");
    ledger_->end_stream(id);
    post_completion(ctx, key, std::move(result));
  };
  auto conn = options_.dial ? dial_exact(ctx, grant_.feature, target_, options_.dial)
                            : dial_exact(ctx, grant_.feature, target_);
  if (!conn) {
    send_rejected_best_effort(id, kRejectDialFailed);
    give_up(std::unexpected(conn.error()), nullptr);
    return;
  }
  // The accept goes out only after the dial has succeeded, so an accepted stream has a connected
  // target behind it.
  peerstream::Control accept;
  accept.kind = peerstream::kKindAccept;
  accept.generation = grant_.generation;
  accept.grant_id = grant_.grant_id;
  accept.stream_id = id;
  if (auto s = send_stream_control(ctx, control_, accept); !s) {
    give_up(s, conn->get());
    return;
  }
  auto secure = streamcrypto::new_channel(lane,
                                          {.secret = secret_.view(),
                                           .binding = binding(id),
                                           .role = std::string(streamcrypto::kRoleInitiator)},
                                          options_.entropy);
  if (!secure) {
    give_up(std::unexpected(secure.error()), conn->get());
    return;
  }
  std::shared_ptr<streamcrypto::Channel> channel(std::move(*secure));
  auto bridge = StreamBridge::create(std::move(*conn), channel, ledger_, id, options_.bridge_idle);
  if (!bridge) {
    channel->close();
    give_up(std::unexpected(bridge.error()), nullptr);  // the refused socket is gone with it
    return;
  }
  Status result = (*bridge)->run(ctx);
  ignore_result(lane->close(), "the bridge's result is the one reported");
  post_completion(ctx, key, std::move(result));
}

// Signals the workers and does not wait: the map entries stay, and the destructor does the
// joining. The ledger is revoked before the first lane closes.
void ProviderLoop::shut_streams_down(uint32_t reason) {
  ledger_->revoke(reason);
  for (auto& [key, p] : pending_)
    if (p.lane)
      ignore_result(p.lane->close(), "the grant is revoked; how each lane closes changes nothing");
  for (auto& [key, a] : active_) {
    a.cancel();
    ignore_result(a.lane->close(), "the grant is revoked; how each lane closes changes nothing");
  }
}

}  // namespace

Status run_provider_streams(const Context& ctx, webrtcpeer::Peer& peer, MessageChannel& control,
                            ByteView secret, const featurecap::Grant& grant,
                            const Descriptor& target, std::shared_ptr<GrantLedger> ledger,
                            const LoopOptions& options) {
  if (!ledger) return fail(kErrGrantInvalid);
  if (!options.clock || !options.entropy) return fail(kErrContextInvalid);
  ProviderLoop loop(ctx, peer, control, secret, grant, target, std::move(ledger), options);
  return loop.run();
}

}  // namespace cadrem::tunnel
