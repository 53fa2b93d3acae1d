/*
 * Pairs two callers in one process that bring the same secret in opposite roles. The connector's
 * link step and take both go through meet, which marks the caller's side of a room as taken and
 * waits for the other side or the end of the context. The connector's channel step then hands over
 * the end its link already holds.
 */
#include "transfer/filetransfer/testing/mem_rendezvous.h"

#include "core/encoding.h"
#include "peer/payload/mem_transport.h"

namespace cadrem::filetransfer::testing {
namespace {

class MemoryLink final : public SessionLink {
 public:
  explicit MemoryLink(std::shared_ptr<MemoryRendezvous::Carrier> end) : end_(std::move(end)) {}
  void close() override { (void)end_->close(); }  // always succeeds
  std::string connection_path() const override { return "loopback"; }
  const std::shared_ptr<MemoryRendezvous::Carrier>& end() const { return end_; }

 private:
  std::shared_ptr<MemoryRendezvous::Carrier> end_;
};

}  // namespace

std::shared_ptr<MemoryRendezvous::Carrier> MemoryRendezvous::meet(const Context& ctx,
                                                                  ByteView secret, bool creator) {
  std::shared_ptr<Room> room;
  const int side = creator ? 0 : 1;
  {
    std::lock_guard lock(mu_);
    auto& r = rooms_[hex_encode(secret)];
    // A side that is already taken starts a new room, so a secret can be reused: after a creator
    // and a joiner, a second creator gets a fresh pair. Callers in the old room keep it alive
    // through their own pointer.
    if (!r || r->taken[side]) {
      r = std::make_shared<Room>();
      auto [a, b] = payload::testing::mem_channel_pair();
      r->ends[0] = a;
      r->ends[1] = b;
      // Runs before either end is handed out, so taps see the first message. mu_ is held, so the
      // callback must not call back into this object.
      if (on_pair_) on_pair_(*a, *b);
    }
    room = r;
    room->taken[side] = true;
    ++links_;
    if (room->taken[0] && room->taken[1]) room->both.set();
  }
  // Waits without mu_, which the other side needs in order to arrive.
  if (auto woke = wait_any({&room->both, &ctx}); !woke || *woke != 0) return nullptr;
  return room->ends[side];
}

Connector MemoryRendezvous::connector() {
  Connector c;
  // Captures this, so the rendezvous must outlive the connector.
  c.link = [this](const Context& ctx, const nativepairing::Config&, ByteView secret,
                  bool creator) -> Result<std::unique_ptr<SessionLink>> {
    auto end = meet(ctx, secret, creator);
    if (!end) return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
    return std::make_unique<MemoryLink>(std::move(end));
  };
  c.channel = [](const Context&, SessionLink& link, ByteView,
                 bool) -> Result<std::shared_ptr<MessageChannel>> {
    // The cast is valid only for links made by the link step above.
    return std::shared_ptr<MessageChannel>(static_cast<MemoryLink&>(link).end());
  };
  return c;
}

std::shared_ptr<MemoryRendezvous::Carrier> MemoryRendezvous::take(const Context& ctx,
                                                                  ByteView secret, bool creator) {
  return meet(ctx, secret, creator);
}

void MemoryRendezvous::on_pair(std::function<void(Carrier&, Carrier&)> fn) {
  std::lock_guard lock(mu_);
  on_pair_ = std::move(fn);
}

int MemoryRendezvous::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

}  // namespace cadrem::filetransfer::testing
