/*
 * Checks, encodes and decodes the datagram lane control records as CBOR arrays. The kind drives
 * the rest: the item count and the optional fields all follow from it. marshal validates before it
 * writes; unmarshal reads the fields, validates them and then encodes them again to compare with
 * the input, so both directions keep the same rules.
 */
#include "records/peerdatagram/peerdatagram.h"

#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::peerdatagram {
namespace {

// Layouts (array length in brackets):
//   112 open [6]:    112 | 1 | Generation | GrantID bstr(16) | LaneID bstr(16) | Feature
//   113 accept [5]:  113 | 1 | Generation | GrantID bstr(16) | LaneID bstr(16)
//   114 refuse [5]:  114 | 1 | Generation | LaneID bstr(16) | ReasonCode (0..65535)
//   115 end [5]:     as 114
uint32_t items_of(uint32_t kind) {
  // Zero stands for an unknown kind and is what unmarshal tests for, so no real layout may have
  // zero items.
  switch (kind) {
    case kKindOpen:
      return 6;
    case kKindAccept:
    case kKindRefuse:
    case kKindEnd:
      return 5;
    default:
      return 0;
  }
}

bool has_grant(uint32_t kind) { return kind == kKindOpen || kind == kKindAccept; }
bool has_reason(uint32_t kind) { return kind == kKindRefuse || kind == kKindEnd; }

}  // namespace

Status validate(const Control& c) {
  switch (c.kind) {
    case kKindOpen: {
      if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
      if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
      // A failure here is passed on as it is, so an unknown feature reports a feature capability
      // code and not one of this record's own.
      CADREM_ASSIGN(featurecap::Profile p, featurecap::require_profile(c.feature));
      if (p.lane_policy != featurecap::kLaneDatagramUnorderedLatest) {
        return fail(kErrFeatureLaneInvalid);
      }
      return ok();
    }
    case kKindAccept:
      if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
      if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
      return ok();
    case kKindRefuse:
    case kKindEnd:
      if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
      if (c.reason_code > kMaxReasonCode) return fail(kErrReasonInvalid);
      return ok();
    default:
      return fail(kErrKindUnknown);
  }
}

Result<Bytes> marshal(const Control& c) {
  CADREM_TRY(validate(c));
  cbor::Encoder e;
  // The count must equal the values appended here and below: an open writes kind, version,
  // generation, grant, lane and feature, which makes 6.
  e.array(items_of(c.kind)).uint(c.kind).uint(cbor::kRecordVersion).uint(c.generation);
  if (has_grant(c.kind)) e.bytes(c.grant_id);
  e.bytes(c.lane_id);
  if (c.kind == kKindOpen) e.uint(c.feature);
  if (has_reason(c.kind)) e.uint(c.reason_code);
  return e.output();
}

Result<Control> unmarshal(ByteView frame) {
  CADREM_ASSIGN(cbor::Decoder d, cbor::new_decoder(frame));
  CADREM_ASSIGN(uint32_t count, d.array_length(kErrControlInvalid));
  Control c;
  CADREM_ASSIGN(c.kind, d.uint32(kErrControlInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  CADREM_ASSIGN(c.generation, d.uint32(kErrGenerationInvalid));
  const uint32_t items = items_of(c.kind);
  // The kind is judged before the count, so an unknown kind is reported as such whatever array
  // length it came with.
  if (items == 0) return fail(kErrKindUnknown);
  if (count != items) return fail(kErrControlInvalid);
  if (has_grant(c.kind)) {
    CADREM_ASSIGN(c.grant_id, d.bytes_exact(kIdSize, kErrGrantIdInvalid));
  }
  CADREM_ASSIGN(c.lane_id, d.bytes_exact(kIdSize, kErrLaneIdInvalid));
  if (c.kind == kKindOpen) {
    CADREM_ASSIGN(c.feature, d.uint32(kErrFeatureInvalid));
  }
  if (has_reason(c.kind)) {
    CADREM_ASSIGN(c.reason_code, d.uint32(kErrReasonInvalid));
  }
  CADREM_TRY(d.done());
  CADREM_TRY(validate(c));
  CADREM_TRY(cbor::check_canonical(frame, marshal(c), kErrNonCanonical));
  return c;
}

}  // namespace cadrem::peerdatagram
