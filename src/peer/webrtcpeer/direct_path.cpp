// The direct-path rule: the peer is usable only over a host, server-reflexive or peer-reflexive
// pair; a relayed candidate on either side fails it. Validation re-runs after every event that
// can change the path.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

namespace {

struct Ip {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 in the first four bytes
};

std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  // IPv4-mapped IPv6 (::ffff:a.b.c.d) is read as IPv4.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool is_loopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.b[i] != 0) return false;
  return ip.b[15] == 1;
}

bool is_private(const Ip& ip) {
  if (ip.v4) {
    return ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16) ||
           (ip.b[0] == 192 && ip.b[1] == 168);
  }
  return (ip.b[0] & 0xfe) == 0xfc;  // fc00::/7
}

bool is_link_local_unicast(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 169 && ip.b[1] == 254;
  return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;  // fe80::/10
}

bool is_unspecified(const Ip& ip) {
  const size_t n = ip.v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (ip.b[i] != 0) return false;
  return true;
}

bool is_multicast(const Ip& ip) {
  if (ip.v4) return (ip.b[0] & 0xf0) == 0xe0;
  return ip.b[0] == 0xff;
}

bool is_broadcast(const Ip& ip) {
  return ip.v4 && ip.b[0] == 0xff && ip.b[1] == 0xff && ip.b[2] == 0xff && ip.b[3] == 0xff;
}

bool is_global_unicast(const Ip& ip) {
  return !is_unspecified(ip) && !is_loopback(ip) && !is_multicast(ip) &&
         !is_link_local_unicast(ip) && !is_broadcast(ip);
}

bool is_direct_candidate_type(std::string_view t) {
  return t == "host" || t == "srflx" || t == "prflx";
}

bool absent(const rtc::Candidate& c) { return c.type.empty() && c.address.empty(); }

}  // namespace

std::string connection_path(std::string_view local_address, std::string_view remote_address) {
  auto a = parse_ip(local_address);
  auto b = parse_ip(remote_address);
  if (a && b && is_loopback(*a) && is_loopback(*b)) return std::string(kPathLoopback);
  auto near = [](const std::optional<Ip>& ip) {
    return ip && (is_private(*ip) || is_link_local_unicast(*ip));
  };
  if (near(a) && near(b)) return std::string(kPathPrivate);
  auto global = [](const std::optional<Ip>& ip) {
    return ip && is_global_unicast(*ip) && !is_private(*ip);
  };
  if (global(a) || global(b)) return std::string(kPathInternet);
  return std::string(kPathDirect);
}

std::string candidate_key(const rtc::Candidate& c) {
  return c.foundation + '|' + std::to_string(c.priority) + '|' + std::to_string(c.port) + '|' +
         c.protocol + '|' + c.type + '|' + c.address + '|' + std::to_string(c.component) + '|' +
         c.related_address + '|' + std::to_string(c.related_port) + '|' + c.tcp_type;
}

std::string candidate_pair_key(const std::optional<rtc::CandidatePair>& pair) {
  if (!pair || absent(pair->local) || absent(pair->remote)) return {};
  return candidate_key(pair->local) + "<->" + candidate_key(pair->remote);
}

Result<Peer::PairCheck> Peer::selected_pair_state() const {
  auto pair = pc_->selected_candidate_pair();
  if (!pair || absent(pair->local) || absent(pair->remote)) return fail(kErrPairUnavailable);
  if (pair->local.type == "relay" || pair->remote.type == "relay") return fail(kErrRelayRejected);
  if (!is_direct_candidate_type(pair->local.type) || !is_direct_candidate_type(pair->remote.type))
    return fail(kErrUnsupportedCandidate);
  PairCheck out{state(), candidate_pair_key(pair)};
  out.state.local_candidate_type = pair->local.type;
  out.state.remote_candidate_type = pair->remote.type;
  out.state.connection_path = connection_path(pair->local.address, pair->remote.address);
  return out;
}

Result<State> Peer::selected_candidate_pair() const {
  CADREM_ASSIGN(auto check, selected_pair_state());
  return check.state;
}

void Peer::start_validation() {
  uint64_t serial;
  uint32_t generation;
  {
    MutexLock lock(mu_);
    if (!channel_ || channel_->state() != rtc::DataChannelState::kOpen || ended_locked()) return;
    // Re-checking a peer that was direct (a new selected pair): the second control channel
    // holds its inbound messages meanwhile instead of closing on them.
    const bool revalidating = state_.kind == StateKind::kDirect ||
                              (state_.kind == StateKind::kValidating && revalidating_direct_);
    serial = ++validation_serial_;
    generation = generation_;
    validated_pair_key_.clear();
    set_state_locked(State{StateKind::kValidating, generation, {}, {}, {}, {}}, revalidating);
  }
  auto self = shared_from_this();
  tasks_.spawn([self, serial, generation] { self->validate_directness(serial, generation); });
}

void Peer::validate_directness(uint64_t serial, uint32_t generation) {
  auto current = [&]() REQUIRES(mu_) {
    return serial == validation_serial_ && generation == generation_ && !ended_locked();
  };
  for (int failed_checks = 0;;) {
    {
      MutexLock lock(mu_);
      if (!current()) return;
    }
    auto check = selected_pair_state();
    if (check) {
      MutexLock lock(mu_);
      if (!current()) return;
      validated_pair_key_ = check->pair_key;
      State s = std::move(check->state);
      s.kind = StateKind::kDirect;
      s.generation = generation;
      s.reason.clear();
      set_state_locked(std::move(s));
      return;
    }
    if (check.error().is(kErrRelayRejected)) {
      // Any run that meets a relayed pair fails the peer, current or not.
      fail_peer(kErrRelayRejected);
      return;
    }
    if (done_->wait_for(kValidationInterval)) return;
    if (++failed_checks < kValidationChecks) continue;
    bool gave_up = false;
    {
      MutexLock lock(mu_);
      if (current()) {
        set_state_locked(State{StateKind::kDirectnessUnverified,
                               generation,
                               std::string(kErrPairUnavailable),
                               {},
                               {},
                               {}});
        gave_up = true;
      }
    }
    if (gave_up) close_path_channels(kReasonDirectnessUnverified);
    return;
  }
}

void Peer::validate_unless_accepted(const std::string& pair_key) {
  {
    MutexLock lock(mu_);
    if (state_.kind == StateKind::kDirect && !pair_key.empty() && pair_key == validated_pair_key_)
      return;
  }
  start_validation();
}

void Peer::on_selected_pair_change(const rtc::CandidatePair& pair) {
  validate_unless_accepted(candidate_pair_key(pair));
}

bool Peer::hold_setup_ice_failure() {
  uint64_t serial;
  {
    MutexLock lock(mu_);
    if (path_seen_ || ended_locked()) return false;
    serial = ++ice_hold_serial_;
  }
  // The wait holds no reference: a peer closed or gone meanwhile ends it.
  std::weak_ptr<Peer> weak = weak_from_this();
  tasks_.spawn([weak, done = done_, &clock = clock_, serial] {
    if (clock.wait_for({done.get()}, kSetupIceFailureGrace)) return;
    auto self = weak.lock();
    if (!self) return;
    {
      MutexLock lock(self->mu_);
      if (serial != self->ice_hold_serial_ || self->path_seen_) return;
    }
    if (self->pc_->ice_connection_state() != rtc::IceConnectionState::kFailed) return;
    self->fail_peer(kReasonIceConnectionFailed);
  });
  return true;
}

void Peer::on_connection_state(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::kConnected:
      // The connection may report "connected" after the open control channel has already
      // validated the pair (and again after a disconnection heals): over the same pair that
      // changes nothing, and a peer just reported usable must not step back to "validating".
      validate_unless_accepted(candidate_pair_key(pc_->selected_candidate_pair()));
      break;
    case rtc::PeerConnectionState::kFailed: {
      // A report that a revived path has already overtaken, or the ICE failure of the set-up
      // that is being held, ends nothing.
      if (pc_->connection_state() != rtc::PeerConnectionState::kFailed) break;
      bool held;
      {
        MutexLock lock(mu_);
        held = !path_seen_ && ice_hold_serial_ != 0;
      }
      if (held && pc_->ice_connection_state() == rtc::IceConnectionState::kFailed) break;
      fail_peer(kReasonPeerConnectionFailed);
      break;
    }
    case rtc::PeerConnectionState::kClosed:
      fail_peer(kReasonPeerConnectionClosed);  // nothing once the peer is closed
      break;
    default:
      break;
  }
}

void Peer::on_ice_connection_state(rtc::IceConnectionState s) {
  if (s == rtc::IceConnectionState::kConnected || s == rtc::IceConnectionState::kCompleted) {
    MutexLock lock(mu_);
    path_seen_ = true;
    return;
  }
  if (s != rtc::IceConnectionState::kFailed) return;
  if (hold_setup_ice_failure()) return;
  fail_peer(kReasonIceConnectionFailed);
}

DirectWait Peer::wait_direct(const Context& ctx, uint32_t minimum_generation) {
  for (;;) {
    State s = state();
    if (s.kind == StateKind::kDirect && s.generation >= minimum_generation) return {s, ok()};
    if (s.kind == StateKind::kFailed || s.kind == StateKind::kClosed ||
        s.kind == StateKind::kDirectnessUnverified) {
      // "WEBRTC_NOT_DIRECT: <reason>", the separator kept for an empty reason.
      return {s, cadrem::fail(kErrNotDirect, s.reason)};
    }
    auto which = wait_any({&state_updates_, done_.get(), &ctx});
    if (which && *which == 0) {
      // An update only wakes the wait: one left in the queue from earlier may say "direct"
      // of a peer that has since moved on, so the verdict is always the current state's.
      ignore_result(state_updates_.try_pop(), "the verdict is the current state's");
      continue;
    }
    if (which && *which == 1) return {state(), cadrem::fail(kErrClosed)};
    return {state(), std::unexpected(ctx.err().value_or(Error(kContextCanceled)))};
  }
}

}  // namespace cadrem::webrtcpeer
