/*
 * Checks, encodes and decodes the stream control records, and compares an open with its grant and
 * an accept with its open. marshal validates before it writes, while unmarshal reads, validates
 * and encodes again to compare with the input. The two comparing functions also run validate on
 * the control records they get, so their field comparisons work on well-formed ids.
 */
#include "records/peerstream/peerstream.h"

#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::peerstream {
namespace {

// Layouts (array length in brackets):
//   101 open [6]:    101 | 1 | Generation | GrantID bstr(16) | StreamID bstr(16) | Feature
//   102 accept [5]:  102 | 1 | Generation | GrantID bstr(16) | StreamID bstr(16)
//   103 refuse [5]:  103 | 1 | Generation | StreamID bstr(16) | ReasonCode (0..65535)
//   104 end [4]:     104 | 1 | Generation | StreamID bstr(16)
//   105, 106 [5]:    as 103
uint32_t items_of(uint32_t kind) {
  switch (kind) {
    case kKindOpen:
      return 6;
    case kKindAccept:
    case kKindRefuse:
    case kKindEndWithReason:
    case kKindEndWithReasonAlt:
      return 5;
    // A plain end carries neither grant nor reason, which leaves kind, version, generation and
    // stream id: 4 items.
    case kKindEnd:
      return 4;
    default:
      return 0;
  }
}

bool has_reason(uint32_t kind) {
  return kind == kKindRefuse || kind == kKindEndWithReason || kind == kKindEndWithReasonAlt;
}

// Lists the lane policies that may carry a stream. An open whose feature has a policy not named
// here is refused, so a new stream policy has to be added to this list.
bool stream_lane(std::string_view lane) {
  return lane == featurecap::kLaneStreamReliableOrdered ||
         lane == featurecap::kLaneBulkReliableOrdered ||
         lane == featurecap::kLaneEventReliableOrdered || lane == featurecap::kLaneStateReplication;
}

}  // namespace

Status validate(const Control& c) {
  // Each kind carries a stream id, so it is tested ahead of the switch. An unknown kind with a
  // short id therefore reports the id, not the kind.
  if (c.stream_id.size() != kIdSize) return fail(kErrStreamIdInvalid);
  switch (c.kind) {
    case kKindOpen: {
      if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
      // Asking for known features first keeps two cases apart: a number that is not a feature at
      // all, and a known feature that has no profile.
      if (!featurecap::is_known_feature(c.feature)) return fail(kErrFeatureInvalid);
      auto profile = featurecap::profile_for(c.feature);
      if (!profile) return fail(kErrFeatureProfileUnavailable);
      if (!stream_lane(profile->lane_policy)) return fail(kErrStreamFeatureLaneInvalid);
      return ok();
    }
    case kKindAccept:
      if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
      return ok();
    case kKindEnd:
      // The reason is not looked at because marshal does not write one for this kind; a leftover
      // 70000 passes.
      return ok();
    case kKindRefuse:
    case kKindEndWithReason:
    case kKindEndWithReasonAlt:
      if (c.reason_code > kMaxReasonCode) return fail(kErrReasonCodeInvalid);
      return ok();
    default:
      return fail(kErrKindUnknown);
  }
}

Result<Bytes> marshal(const Control& c) {
  CADREM_TRY(validate(c));
  cbor::Encoder e;
  e.array(items_of(c.kind)).uint(c.kind).uint(cbor::kRecordVersion).uint(c.generation);
  if (c.kind == kKindOpen || c.kind == kKindAccept) e.bytes(c.grant_id);
  e.bytes(c.stream_id);
  if (c.kind == kKindOpen) e.uint(c.feature);
  if (has_reason(c.kind)) e.uint(c.reason_code);
  return e.output();
}

Result<Control> unmarshal(ByteView frame) {
  CADREM_ASSIGN(cbor::Decoder d, cbor::new_decoder(frame));
  CADREM_ASSIGN(uint32_t count, d.array_length(kErrFrameInvalid));
  Control c;
  CADREM_ASSIGN(c.kind, d.uint32(kErrKindUnknown));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  CADREM_ASSIGN(c.generation, d.uint32(kErrGenerationInvalid));
  const uint32_t items = items_of(c.kind);
  if (items == 0) return fail(kErrKindUnknown);
  // From here on the declared count fits the layout, so the optional reads below follow from the
  // kind alone.
  if (count != items) return fail(kErrFrameInvalid);
  if (c.kind == kKindOpen || c.kind == kKindAccept) {
    CADREM_ASSIGN(c.grant_id, d.bytes_exact(kIdSize, kErrGrantIdInvalid));
  }
  CADREM_ASSIGN(c.stream_id, d.bytes_exact(kIdSize, kErrStreamIdInvalid));
  if (c.kind == kKindOpen) {
    CADREM_ASSIGN(c.feature, d.uint32(kErrFeatureInvalid));
  }
  if (has_reason(c.kind)) {
    CADREM_ASSIGN(c.reason_code, d.uint32(kErrReasonCodeInvalid));
  }
  // validate sees only the decoded fields, so bytes left over after the last item have to be
  // caught here.
  CADREM_TRY(d.done());
  CADREM_TRY(validate(c));
  CADREM_TRY(cbor::check_canonical(frame, marshal(c), kErrNonCanonical));
  return c;
}

Status validate_open_within_grant(const Control& open, const featurecap::Grant& grant) {
  if (open.kind != kKindOpen) return fail(kErrKindMismatch);
  CADREM_TRY(validate(open));
  if (open.generation != grant.generation) return fail(kErrGenerationMismatch);
  if (!equal_bytes(open.grant_id, grant.grant_id)) return fail(kErrGrantBindingMismatch);
  if (open.feature != grant.feature) return fail(kErrFeatureMismatch);
  return ok();
}

Status validate_accepted_matches_open(const Control& accepted, const Control& open) {
  // validate passes any known kind with good fields, a refuse for instance, so the kinds need a
  // test of their own.
  if (accepted.kind != kKindAccept || open.kind != kKindOpen) return fail(kErrKindMismatch);
  CADREM_TRY(validate(accepted));
  CADREM_TRY(validate(open));
  if (accepted.generation != open.generation) return fail(kErrGenerationMismatch);
  if (!equal_bytes(accepted.grant_id, open.grant_id)) return fail(kErrGrantBindingMismatch);
  if (!equal_bytes(accepted.stream_id, open.stream_id)) {
    return fail(kErrStreamBindingMismatch);
  }
  // The feature is not compared, since an accept does not carry one.
  return ok();
}

}  // namespace cadrem::peerstream
