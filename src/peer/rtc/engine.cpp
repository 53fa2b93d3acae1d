/*
 * Checks an engine's settings, then ties the lifetimes of an engine, its connections and the
 * threads they share together. make_engine puts one EngineCore behind a RealEngine, and
 * create_peer_connection starts a Pc on that core and wraps it in a PcHandle. The handle passes
 * its calls straight to the Pc and owns a share of the core. The threads therefore last until the
 * engine and its handles are all gone, in whatever order the user drops them.
 */
#include "peer/rtc/engine.h"

#include <memory>
#include <utility>

#include "core/ignore.h"
#include "peer/rtc/engine_core.h"
#include "peer/rtc/peer_connection.h"

namespace cadrem::rtc {
namespace {

using detail::EngineCore;
using detail::Pc;

// What the user holds: closing it (or dropping it) closes the connection.
class PcHandle final : public PeerConnection {
 public:
  PcHandle(std::shared_ptr<EngineCore> core, std::shared_ptr<Pc> pc)
      : core_(std::move(core)), pc_(std::move(pc)) {}
  ~PcHandle() override { ignore_result(pc_->close(), "always succeeds"); }

  void set_callbacks(PeerConnectionCallbacks c) override { pc_->set_callbacks(std::move(c)); }
  Result<SessionDescription> create_offer(OfferOptions o) override { return pc_->create_offer(o); }
  Result<SessionDescription> create_answer() override { return pc_->create_answer(); }
  Status set_local_description(const SessionDescription& d) override {
    return pc_->set_local_description(d);
  }
  Status set_remote_description(const SessionDescription& d) override {
    return pc_->set_remote_description(d);
  }
  std::optional<SessionDescription> local_description() const override {
    return pc_->local_description();
  }
  std::optional<SessionDescription> remote_description() const override {
    return pc_->remote_description();
  }
  Status add_remote_candidate(const IceCandidateInit& c) override {
    return pc_->add_remote_candidate(c);
  }
  bool gathering_complete() const override { return pc_->gathering_complete(); }
  PeerConnectionState connection_state() const override { return pc_->connection_state(); }
  IceConnectionState ice_connection_state() const override { return pc_->ice_connection_state(); }
  std::optional<CandidatePair> selected_candidate_pair() const override {
    return pc_->selected_candidate_pair();
  }
  std::optional<Error> failure() const override { return pc_->failure(); }
  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                           DataChannelInit init) override {
    return pc_->create_data_channel(std::move(label), std::move(init));
  }
  Status close() override { return pc_->close(); }
  Pc& impl() { return *pc_; }

 private:
  // Declared before pc_, so it is destroyed after it: the Pc was given only a raw pointer to the
  // core, and this share keeps that pointer valid while the handle lets the Pc go.
  std::shared_ptr<EngineCore> core_;
  std::shared_ptr<Pc> pc_;
};

class RealEngine final : public Engine {
 public:
  explicit RealEngine(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      PeerConnectionConfig config) override {
    auto pc = std::make_shared<Pc>(core_.get(), std::move(config));
    // init() is a separate step because a constructor cannot return a Status. On failure the
    // half-started Pc is closed before its last reference goes, and no handle is made for it.
    if (auto st = pc->init(); !st) {
      ignore_result(pc->close(), "always succeeds; the start's error is the one reported");
      return fail(st.error());
    }
    return std::shared_ptr<PeerConnection>(std::make_shared<PcHandle>(core_, pc));
  }

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace

namespace detail {
// The three test hooks reach the Pc through the handle. The dynamic_cast gives null for another
// implementation of PeerConnection, which is reported instead of touched.
bool open_on_wrong_parity_for_testing(PeerConnection& pc) {
  auto* handle = dynamic_cast<PcHandle*>(&pc);
  if (!handle) return false;
  handle->impl().use_wrong_parity();
  return true;
}
bool hold_local_candidates_for_testing(PeerConnection& pc, std::function<void()> hold) {
  auto* handle = dynamic_cast<PcHandle*>(&pc);
  if (!handle) return false;
  handle->impl().hold_local_candidates(std::move(hold));
  return true;
}
std::optional<std::chrono::nanoseconds> agent_thread_delay_for_testing(PeerConnection& pc) {
  auto* handle = dynamic_cast<PcHandle*>(&pc);
  if (!handle) return std::nullopt;
  return handle->impl().agent_thread_delay();
}
}  // namespace detail

Result<std::shared_ptr<Engine>> make_engine(EngineConfig config) {
  using std::chrono::milliseconds;
  // Zero is refused along with negative values, and before the core is made, so a bad
  // configuration starts no thread.
  if (config.disconnected_timeout <= milliseconds(0) || config.failed_timeout <= milliseconds(0) ||
      config.keep_alive_interval <= milliseconds(0))
    return fail(kErrConfigInvalid, "time-outs and keep-alive must be positive");
  auto core = std::make_shared<EngineCore>(config);
  return std::shared_ptr<Engine>(std::make_shared<RealEngine>(core));
}

}  // namespace cadrem::rtc
