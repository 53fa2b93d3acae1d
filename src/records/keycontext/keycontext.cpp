/*
 * Turns a key context into one CBOR array whose length and trailing items follow from its scope.
 * marshal() refuses a scope out of range, looks up the feature's profile, runs validate() on the
 * pair and only then encodes, so a context that fails yields an error and no bytes.
 */
#include "records/keycontext/keycontext.h"

#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::keycontext {
namespace {

constexpr size_t kIdSize = 16;
constexpr size_t kMaxLabelBytes = 64;

bool printable_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  for (char c : label) {
    // Space is refused too. A byte of 0x80 or more fails whether char is signed (it is negative)
    // or unsigned (it exceeds 0x7E).
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

Status validate(const Context& c, const featurecap::Profile& p) {
  if (!printable_label(p.feature_key_label)) return fail(kErrFeatureLabelInvalid);
  if (c.scope == kScopeStream && p.lane_policy != featurecap::kLaneStreamReliableOrdered &&
      p.lane_policy != featurecap::kLaneBulkReliableOrdered) {
    return fail(kErrStreamFeatureLaneInvalid);
  }
  if (c.scope == kScopeTrack && p.lane_policy != featurecap::kLaneMediaRtp) {
    return fail(kErrMediaFeatureLaneInvalid);
  }
  // Scopes compare as numbers, so this covers 2, 3 and 4; renumbering them would change which
  // checks apply.
  if (c.scope >= kScopeGrant && c.grant_id.size() != kIdSize) {
    return fail(kErrGrantIdInvalid);
  }
  if (c.scope == kScopeStream && c.stream_id.size() != kIdSize) {
    return fail(kErrStreamIdInvalid);
  }
  if (c.scope == kScopeTrack && c.track_id.size() != kIdSize) {
    return fail(kErrTrackIdInvalid);
  }
  if (c.scope >= kScopeStream && c.direction != kDirectionInitiator &&
      c.direction != kDirectionJoiner) {
    return fail(kErrDirectionInvalid);
  }
  if (c.scope == kScopeTrack && c.key_epoch == 0) return fail(kErrEpochInvalid);
  return ok();
}

}  // namespace

// Layout by scope (array length in brackets):
//   1 [6]:  128 | 1 | Scope | Generation | Feature | FeatureKeyLabel bstr
//   2 [7]:  ... | GrantID bstr(16)
//   3 [9]:  ... | GrantID bstr(16) | StreamID bstr(16) | Direction
//   4 [10]: ... | GrantID bstr(16) | TrackID bstr(16) | Direction | KeyEpoch
Result<Bytes> marshal(const Context& c) {
  if (c.scope < kScopeSession || c.scope > kScopeTrack) return fail(kErrScopeInvalid);
  CADREM_ASSIGN(featurecap::Profile p, featurecap::require_profile(c.feature));
  CADREM_TRY(validate(c, p));

  // Indexed by scope, which is already limited to 1-4 here, so entry 0 is filler. Each count is
  // six shared items plus those the switch adds: for scope 4, 6 + 4 = 10.
  static constexpr uint32_t kItems[] = {0, 6, 7, 9, 10};
  cbor::Encoder e;
  e.array(kItems[c.scope])
      .uint(kKind)
      .uint(cbor::kRecordVersion)
      .uint(c.scope)
      .uint(c.generation)
      .uint(c.feature)
      .bytes(as_bytes(p.feature_key_label));
  switch (c.scope) {
    case kScopeGrant:
      e.bytes(c.grant_id);
      break;
    case kScopeStream:
      e.bytes(c.grant_id).bytes(c.stream_id).uint(c.direction);
      break;
    case kScopeTrack:
      e.bytes(c.grant_id).bytes(c.track_id).uint(c.direction).uint(c.key_epoch);
      break;
    default:
      break;
  }
  return e.output();
}

}  // namespace cadrem::keycontext
