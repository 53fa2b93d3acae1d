// The network diagnostics collector: what the session's own peer connection already holds (its
// state, its ICE restart count, its selected candidate pair), projected onto a snapshot's values
// and sealed. It sends nothing and reads nothing else; a reading that fails is sealed as
// unavailable with a reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"

namespace cadrem::networkdiagnostics {

inline constexpr std::string_view kErrCollectionCanceled =
    "NETWORK_DIAGNOSTICS_COLLECTION_CANCELED";
inline constexpr std::string_view kErrSourceUnavailable = "NETWORK_DIAGNOSTICS_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kErrSourceInvalid = "NETWORK_DIAGNOSTICS_SOURCE_INVALID";

// The fields of the peer's state record that a reading uses.
struct PeerState {
  std::string kind;
  uint32_t generation = 0;
  std::string local_candidate_type;
  std::string remote_candidate_type;
};

class PeerSource {
 public:
  virtual ~PeerSource() = default;
  virtual uint32_t restart_attempts() const = 0;
  virtual Result<PeerState> selected_candidate_pair() const = 0;
  virtual PeerState state() const = 0;
};

// Any peer with the three reads (the WebRTC peer), without this package linking it.
template <typename Peer>
class PeerReader final : public PeerSource {
 public:
  explicit PeerReader(const Peer& peer) : peer_(peer) {}
  uint32_t restart_attempts() const override { return peer_.restart_attempts(); }
  Result<PeerState> selected_candidate_pair() const override {
    CADREM_ASSIGN(auto s, peer_.selected_candidate_pair());
    return project(s);
  }
  PeerState state() const override { return project(peer_.state()); }

 private:
  template <typename S>
  static PeerState project(const S& s) {
    return PeerState{kind_text(s.kind), s.generation, s.local_candidate_type,
                     s.remote_candidate_type};
  }
  // The kind as the state's JSON gives it: a text already, or an enum with its to_string.
  template <typename K>
  static std::string kind_text(const K& k) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return std::string(k);
    } else {
      return std::string(to_string(k));
    }
  }
  const Peer& peer_;
};

// One reading; zero values with the error. `source` may be null.
Result<Values> collect(const PeerSource* source);

class Adapter {
 public:
  using Seal = std::function<Result<Bytes>(const Values&)>;
  explicit Adapter(const PeerSource* source) : source_(source) {}

  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const;
  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, Sender& sender) const {
    return collect_and_seal(ctx, [&](const Values& v) { return sender.seal_values(v); });
  }

 private:
  const PeerSource* source_;
};

}  // namespace cadrem::networkdiagnostics
