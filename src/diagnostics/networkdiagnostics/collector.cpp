/*
 * Turns one reading of a peer source into numeric snapshot values and passes them to a seal
 * callback. The free collect function reads the state first, then the restart count, and asks for
 * the candidate pair when the state is direct. Adapter::collect_and_seal turns a failed reading
 * into an unavailable value set, so the errors it returns come from cancellation or from the
 * callback.
 */
#include "diagnostics/networkdiagnostics/collector.h"

#include <optional>
#include <utility>

namespace cadrem::networkdiagnostics {
namespace {

// Has to agree with kMaxRestartAttempts: a higher limit here would let through a count that
// validate_snapshot then refuses, instead of one sealed as unavailable.
constexpr uint32_t kMaxRestarts = 2;

// (ConnectionState, PathStatus) of a state kind, compared byte for byte.
std::optional<std::pair<uint32_t, uint32_t>> project_state(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::pair<uint32_t, uint32_t>> kKinds[] = {
      {"new", {1, 3}},
      {"negotiating", {2, 3}},
      {"channel-open", {3, 3}},
      {"validating", {4, 3}},
      {"direct", {5, 1}},
      {"directness-unverified", {6, 2}},
      {"ice-restarting", {7, 3}},
      {"failed", {8, 3}},
      {"closed", {9, 4}},
  };
  for (const auto& [name, codes] : kKinds) {
    if (name == kind) return codes;
  }
  return std::nullopt;
}

// Any other type, such as "relay", gives nullopt and fails the reading, since validate_complete
// refuses 0 for a direct pair.
std::optional<uint32_t> project_candidate(std::string_view type) {
  if (type == "host") return 1;
  if (type == "srflx") return 2;
  if (type == "prflx") return 3;
  return std::nullopt;
}

}  // namespace

Result<Values> collect(const PeerSource* source) {
  if (!source) return fail(kErrSourceUnavailable);
  const PeerState state = source->state();
  const uint32_t restarts = source->restart_attempts();
  if (restarts > kMaxRestarts) return fail(kErrSourceInvalid);
  auto projected = project_state(state.kind);
  if (!projected) return fail(kErrSourceInvalid);
  Values v;
  v.status = 1;
  v.connection_state = projected->first;
  v.path_status = projected->second;
  v.ice_generation = state.generation;
  v.restart_attempts = restarts;
  // Other states leave both candidate types at 0, which validate_complete demands of them.
  if (state.kind == "direct") {
    auto selected = source->selected_candidate_pair();
    if (!selected) return fail(kErrSourceUnavailable);
    // The connection may have changed between the two reads.
    if (selected->kind != "direct" || selected->generation != state.generation) {
      return fail(kErrSourceInvalid);
    }
    auto local = project_candidate(selected->local_candidate_type);
    auto remote = project_candidate(selected->remote_candidate_type);
    if (!local || !remote) return fail(kErrSourceInvalid);
    v.local_candidate_type = *local;
    v.remote_candidate_type = *remote;
  }
  return v;
}

Result<Bytes> Adapter::collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const {
  if (ctx.done()) return fail(kErrCollectionCanceled);
  auto read = collect(source_);
  Values v = read ? *read : Values{};
  if (!read) {
    // validate_snapshot accepts an unavailable snapshot only if everything besides status and
    // reason is 0.
    v = Values{};
    v.status = 2;
    v.reason_code = read.error().is(kErrSourceInvalid) ? 2 : 1;
  }
  // A cancellation that arrives during the reading drops the values before seal is called.
  if (ctx.done()) return fail(kErrCollectionCanceled);
  return seal(v);
}

}  // namespace cadrem::networkdiagnostics
