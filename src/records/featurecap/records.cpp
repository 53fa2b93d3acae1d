/*
 * Turns the four capability records into CBOR frames and back, and checks a grant against the
 * request it answers. An encoder validates the struct first, then appends the fields in wire order
 * behind the header taken from the record's format. A decoder hands cbor::read_record a field
 * reader together with the same validator and the matching encoder, so both directions obey one
 * set of rules. The functions share no mutable state, and where a record has several faults the
 * order of the checks decides which code is returned.
 */
#include "records/featurecap/records.h"

#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::featurecap {
namespace {

// Ties the same three error codes to each record, leaving kind and item count as the differences.
// The count includes the kind and version items, so a revoke with three fields of its own has 5.
constexpr cbor::RecordFormat format(uint32_t kind, uint32_t items) {
  return {.kind = kind,
          .items = items,
          .frame_code = kErrFrameInvalid,
          .version_code = kErrVersionMismatch,
          .non_canonical_code = kErrNonCanonical};
}

// Advertisement, 4 items:  97 | 1 | Generation uint | [Feature uint, ...] (0..25, ascending)
constexpr cbor::RecordFormat kAdvertisementFormat = format(kKindAdvertisement, 4);
// Request, 9 items:  98 | 1 | Generation uint | RequestID bstr(16) | Feature uint
//   | ResourceDescriptor bstr(0..512) | RequestedDurationMS uint | MaxStreams uint | MaxBytes uint
constexpr cbor::RecordFormat kRequestFormat = format(kKindRequest, 9);
// Grant, 10 items:  99 | 1 | Generation uint | RequestID bstr(16) | GrantID bstr(16)
//   | Feature uint | ResourceDescriptor bstr(0..512) | ValidForMS uint | MaxStreams uint
//   | MaxBytes uint
constexpr cbor::RecordFormat kGrantFormat = format(kKindGrant, 10);
// Revoke, 5 items:  100 | 1 | Generation uint | GrantID bstr(16) | ReasonCode uint
constexpr cbor::RecordFormat kRevokeFormat = format(kKindRevoke, 5);

// The limits a request and a grant share, checked against the feature's profile.
Status validate_limits(Feature feature, ByteView resource, uint32_t duration_ms,
                       uint32_t max_streams, uint32_t max_bytes) {
  // The profile has to come first because the ceilings below are read from it. A record with a
  // 513-byte descriptor and a duration of 0 reports the resource code, since size is tested before
  // duration.
  CADREM_ASSIGN(Profile p, require_profile(feature));
  if (resource.size() > kMaxResourceDescriptorBytes) return fail(kErrResourceInvalid);
  // Both ends are inclusive: with a profile maximum of 600000, the values 1000 and 600000 pass
  // while 999 and 600001 fail.
  if (duration_ms < kMinDurationMs || duration_ms > p.maximum_duration_ms) {
    return fail(kErrDurationInvalid);
  }
  // Zero is an error for streams and bytes, not a way to say "no limit".
  if (max_streams == 0 || max_streams > p.maximum_streams) {
    return fail(kErrStreamLimitInvalid);
  }
  if (max_bytes == 0 || max_bytes > p.maximum_bytes) return fail(kErrByteLimitInvalid);
  return ok();
}

}  // namespace

// ---- validation ----

Status validate_advertisement(const Advertisement& a) {
  if (a.features.size() > kMaxAdvertisedFeatures) return fail(kErrSetInvalid);
  // Each entry goes through all three checks before the next is looked at, so the earliest bad
  // position wins. {2, 1, 776} fails at index 1 for its order, before 776 is reached.
  for (size_t i = 0; i < a.features.size(); ++i) {
    const Feature f = a.features[i];
    if (!is_known_feature(f)) return fail(kErrUnknown);
    if (!is_requestable_feature(f)) return fail(kErrProfileUnavailable);
    // Using <= refuses duplicates as well as descents, which leaves one accepted order for a given
    // set.
    if (i > 0 && f <= a.features[i - 1]) return fail(kErrNonCanonical);
  }
  return ok();
}

Status validate_request(const Request& r) {
  if (r.request_id.size() != kIdSize) return fail(kErrRequestIdInvalid);
  return validate_limits(r.feature, r.resource_descriptor, r.requested_duration_ms, r.max_streams,
                         r.max_bytes);
}

// A grant must fit the feature's profile by itself, with valid_for_ms in the role of the duration.
// Comparison with a request is left to validate_grant_within_request.
Status validate_grant(const Grant& g) {
  if (g.request_id.size() != kIdSize) return fail(kErrRequestIdInvalid);
  if (g.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  return validate_limits(g.feature, g.resource_descriptor, g.valid_for_ms, g.max_streams,
                         g.max_bytes);
}

// Generation and reason_code may hold any uint32_t value; just the identifier's length is
// constrained.
Status validate_revoke(const Revoke& r) {
  if (r.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  return ok();
}

// ---- encoders ----

Result<Bytes> marshal_advertisement(const Advertisement& a) {
  CADREM_TRY(validate_advertisement(a));
  cbor::Encoder e = cbor::begin_record(kAdvertisementFormat);
  // The cast cannot truncate, as validation has capped the count at 25. The nested array counts as
  // one of the record's 4 items, whatever its length.
  e.uint(a.generation).array(static_cast<uint32_t>(a.features.size()));
  for (Feature f : a.features) e.uint(f);
  return e.output();
}

Result<Bytes> marshal_request(const Request& r) {
  CADREM_TRY(validate_request(r));
  // Items carry no names on the wire, so this order must match the reads in unmarshal_request.
  // Seven fields plus kind and version make the format's 9 items.
  return cbor::begin_record(kRequestFormat)
      .uint(r.generation)
      .bytes(r.request_id)
      .uint(r.feature)
      .bytes(r.resource_descriptor)
      .uint(r.requested_duration_ms)
      .uint(r.max_streams)
      .uint(r.max_bytes)
      .output();
}

Result<Bytes> marshal_grant(const Grant& g) {
  CADREM_TRY(validate_grant(g));
  return cbor::begin_record(kGrantFormat)
      .uint(g.generation)
      .bytes(g.request_id)
      .bytes(g.grant_id)
      .uint(g.feature)
      .bytes(g.resource_descriptor)
      .uint(g.valid_for_ms)
      .uint(g.max_streams)
      .uint(g.max_bytes)
      .output();
}

Result<Bytes> marshal_revoke(const Revoke& r) {
  CADREM_TRY(validate_revoke(r));
  return cbor::begin_record(kRevokeFormat)
      .uint(r.generation)
      .bytes(r.grant_id)
      .uint(r.reason_code)
      .output();
}

// ---- decoders ----

Result<Advertisement> unmarshal_advertisement(ByteView frame) {
  return cbor::read_record(
      frame, kAdvertisementFormat,
      [](cbor::Decoder& d) -> Result<Advertisement> {
        Advertisement a;
        CADREM_ASSIGN(a.generation, d.uint32(kErrGenerationInvalid));
        // Any oversized set, even one beyond the codec's array limit, is a set fault.
        auto count = d.array_length(kErrSetInvalid);
        // Testing the bound before reserve keeps an announced count from allocating room for more
        // than 25 entries.
        if (!count || *count > kMaxAdvertisedFeatures) return fail(kErrSetInvalid);
        a.features.reserve(*count);
        for (uint32_t i = 0; i < *count; ++i) {
          // A list that ends early also fails here: a head announcing 2 entries with one present
          // yields kErrUnknown.
          CADREM_ASSIGN(Feature f, d.uint32(kErrUnknown));
          a.features.push_back(f);
        }
        return a;
      },
      validate_advertisement, marshal_advertisement);
}

Result<Request> unmarshal_request(ByteView frame) {
  return cbor::read_record(
      frame, kRequestFormat,
      [](cbor::Decoder& d) -> Result<Request> {
        Request r;
        CADREM_ASSIGN(r.generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(r.request_id, d.bytes_exact(kIdSize, kErrRequestIdInvalid));
        CADREM_ASSIGN(r.feature, d.uint32(kErrUnknown));
        CADREM_ASSIGN(r.resource_descriptor,
                      d.bytes_bounded(0, kMaxResourceDescriptorBytes, kErrResourceInvalid));
        // Range is not judged while reading. A duration of 600001 is read normally and refused
        // afterwards by validate_request, so a malformed later field is reported ahead of it.
        CADREM_ASSIGN(r.requested_duration_ms, d.uint32(kErrDurationInvalid));
        CADREM_ASSIGN(r.max_streams, d.uint32(kErrStreamLimitInvalid));
        CADREM_ASSIGN(r.max_bytes, d.uint32(kErrByteLimitInvalid));
        return r;
      },
      validate_request, marshal_request);
}

Result<Grant> unmarshal_grant(ByteView frame) {
  return cbor::read_record(
      frame, kGrantFormat,
      [](cbor::Decoder& d) -> Result<Grant> {
        Grant g;
        CADREM_ASSIGN(g.generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(g.request_id, d.bytes_exact(kIdSize, kErrRequestIdInvalid));
        CADREM_ASSIGN(g.grant_id, d.bytes_exact(kIdSize, kErrGrantIdInvalid));
        CADREM_ASSIGN(g.feature, d.uint32(kErrUnknown));
        CADREM_ASSIGN(g.resource_descriptor,
                      d.bytes_bounded(0, kMaxResourceDescriptorBytes, kErrResourceInvalid));
        CADREM_ASSIGN(g.valid_for_ms, d.uint32(kErrDurationInvalid));
        CADREM_ASSIGN(g.max_streams, d.uint32(kErrStreamLimitInvalid));
        CADREM_ASSIGN(g.max_bytes, d.uint32(kErrByteLimitInvalid));
        return g;
      },
      validate_grant, marshal_grant);
}

Result<Revoke> unmarshal_revoke(ByteView frame) {
  return cbor::read_record(
      frame, kRevokeFormat,
      [](cbor::Decoder& d) -> Result<Revoke> {
        Revoke r;
        CADREM_ASSIGN(r.generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(r.grant_id, d.bytes_exact(kIdSize, kErrGrantIdInvalid));
        // The reason code's error can come just from this read, for instance on a byte string,
        // because validate_revoke accepts any number.
        CADREM_ASSIGN(r.reason_code, d.uint32(kErrRevokeReasonInvalid));
        return r;
      },
      validate_revoke, marshal_revoke);
}

// ---- grant binding ----

Status validate_grant_within_request(const Request& request, const Grant& grant) {
  // Both records must be valid alone before they are compared, so a malformed request or grant
  // reports its own fault rather than a mismatch.
  CADREM_TRY(validate_request(request));
  CADREM_TRY(validate_grant(grant));
  if (grant.generation != request.generation) return fail(kErrGenerationMismatch);
  if (!equal_bytes(grant.request_id, request.request_id)) {
    return fail(kErrRequestBindingMismatch);
  }
  if (grant.feature != request.feature) return fail(kErrFeatureMismatch);
  // The descriptor must match byte for byte; a grant cannot narrow it. {1, 2} against {1, 2, 0} is
  // a mismatch.
  if (!equal_bytes(grant.resource_descriptor, request.resource_descriptor)) {
    return fail(kErrResourceMismatch);
  }
  // Equal or smaller limits pass. For a request of 5000 ms, a grant of 5000 is accepted and 5001
  // is widened.
  if (grant.valid_for_ms > request.requested_duration_ms ||
      grant.max_streams > request.max_streams || grant.max_bytes > request.max_bytes) {
    return fail(kErrGrantWidened);
  }
  return ok();
}

}  // namespace cadrem::featurecap
