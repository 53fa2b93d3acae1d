/*
 * Turns cursor samples into sealed datagrams and back. On the way out a Sample is stamped into a
 * Payload, encoded as CBOR and sealed under a Header that repeats the payload's surface and
 * sequence in the clear. Receiver goes the other way: decode, compare binding, compare surface,
 * open, compare sequence. Family supplies the hooks the shared engine runs on, and one mutex
 * guards the Receiver's state.
 */
#include "records/sharedcursor/sharedcursor.h"

namespace cadrem::sharedcursor {
namespace {

using collabrecord::kDirectionMax;
using collabrecord::kDirectionMin;
using collabrecord::kIdSize;
using Engine = collabrecord::Protection<Family>;

constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kSurfaceDescriptorRecord,
    .items = 4,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
};

// Kind and version take two of the 8 items and marshal_payload writes the other six, so a new
// field means a new count.
constexpr cbor::RecordFormat kPayloadFormat{
    .kind = kPayloadRecord,
    .items = 8,
    .frame_code = kErrPayloadInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrPayloadNonCanonical,
};

Status validate_surface(ByteView surface_id, uint32_t surface_generation) {
  if (surface_id.size() != kIdSize) return fail(kErrSurfaceIdInvalid);
  if (surface_generation == 0) return fail(kErrSurfaceGenerationInvalid);
  return ok();
}

Status validate_payload(const Payload& p) {
  CADREM_TRY(validate_surface(p.surface_id, p.surface_generation));
  if (p.sequence == 0) return fail(kErrSequenceInvalid);
  // Coordinates are 32-bit on the wire, so 65536 would encode; this bound is what refuses it,
  // while 65535 passes.
  if (p.x > kMaxCoordinate || p.y > kMaxCoordinate) return fail(kErrCoordinateInvalid);
  if (p.visibility > 1) return fail(kErrVisibilityInvalid);
  return ok();
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_surface_descriptor(const SurfaceDescriptor& d) {
  CADREM_TRY(validate_surface(d.surface_id, d.surface_generation));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.surface_id).uint(d.surface_generation);
  return e.output();
}

Result<SurfaceDescriptor> unmarshal_surface_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<SurfaceDescriptor> {
        SurfaceDescriptor s;
        CADREM_ASSIGN(s.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
        CADREM_ASSIGN(s.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
        return s;
      },
      [](const SurfaceDescriptor& s) {
        return validate_surface(s.surface_id, s.surface_generation);
      },
      marshal_surface_descriptor);
}

Result<Bytes> marshal_payload(const Payload& p) {
  CADREM_TRY(validate_payload(p));
  cbor::Encoder e = cbor::begin_record(kPayloadFormat);
  e.bytes(p.surface_id).uint(p.surface_generation).uint(p.sequence);
  e.uint(p.x).uint(p.y).uint(p.visibility);
  return e.output();
}

Result<Payload> unmarshal_payload(ByteView data) {
  return cbor::read_record(
      data, kPayloadFormat,
      [](cbor::Decoder& d) -> Result<Payload> {
        Payload p;
        // Array items carry no names, so the reads must keep the order in which marshal_payload
        // writes. Zeros and ranges are left to validate_payload, the same check the encoder runs.
        CADREM_ASSIGN(p.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
        CADREM_ASSIGN(p.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
        CADREM_ASSIGN(p.sequence, d.uint32(kErrSequenceInvalid));
        CADREM_ASSIGN(p.x, d.uint32(kErrCoordinateInvalid));
        CADREM_ASSIGN(p.y, d.uint32(kErrCoordinateInvalid));
        CADREM_ASSIGN(p.visibility, d.uint32(kErrVisibilityInvalid));
        return p;
      },
      validate_payload, marshal_payload);
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // ciphertext_length is left out because datagram and AAD share these fields and differ in the
  // last item: the ciphertext in one, its length in the other.
  collabrecord::write_binding(e, collabrecord::binding_of(h));
  e.bytes(h.surface_id).uint(h.surface_generation).uint(h.sequence);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  // ciphertext_length is still 0 on return, which validate_header refuses, so it must be filled in
  // before that check.
  Header h;
  CADREM_TRY(collabrecord::read_binding_into(d, kCodes, h));
  CADREM_ASSIGN(h.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
  CADREM_ASSIGN(h.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
  CADREM_ASSIGN(h.sequence, d.uint32(kErrSequenceInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(collabrecord::binding_of(h), kCodes));
  CADREM_TRY(validate_surface(h.surface_id, h.surface_generation));
  if (h.sequence == 0) return fail(kErrSequenceInvalid);
  // A 64-byte plaintext plus the 16-byte GCM tag gives the upper bound of 80.
  if (h.ciphertext_length < kMinCiphertext || h.ciphertext_length > kMaxCiphertext) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Payload& p, const Context&) {
  return marshal_payload(p);
}

Result<Payload> Family::unmarshal_record(ByteView plaintext, const Context&) {
  return unmarshal_payload(plaintext);
}

Header Family::make_header(const Context& c, const Payload& p) {
  Header h{.surface_id = p.surface_id,
           .surface_generation = p.surface_generation,
           .sequence = p.sequence};
  collabrecord::set_binding(h, collabrecord::copy_binding(c));
  return h;
}

// Surface and sequence exist both in the clear header and in the sealed payload, and the two
// copies must agree. Position and visibility are sealed only.
bool Family::record_matches(const Payload& p, const Header& h) {
  return equal_bytes(p.surface_id, h.surface_id) && p.surface_generation == h.surface_generation &&
         p.sequence == h.sequence;
}

Status Family::validate_sender(ByteView root, const ReceiverContext& c, uint32_t first) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // Tested before the surface, so a zero start reports the sequence code even if the surface is
  // wrong too.
  if (first == 0) return fail(kErrSequenceInvalid);
  // Grant, lane and direction meet the header rules at every seal.
  return validate_payload(Payload{
      .surface_id = c.surface_id, .surface_generation = c.surface_generation, .sequence = first});
}

// The sample goes in unchecked; marshal_payload refuses a bad one during the seal.
Payload Family::stamp(const ReceiverContext& c, Sample sample, uint32_t sequence) {
  return Payload{.surface_id = c.surface_id,
                 .surface_generation = c.surface_generation,
                 .sequence = sequence,
                 .x = sample.x,
                 .y = sample.y,
                 .visibility = sample.visibility};
}

// ---- Receiver ----

Result<Delivery> Receiver::receive(ByteView datagram) {
  // Held through decryption, so close cannot clear root_ while it is in use, and comparing and
  // updating latest_ stay one step.
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrReceiverClosed);
  CADREM_ASSIGN(Datagram d, Engine::unmarshal_encrypted(datagram));
  CADREM_TRY(Engine::bind(d.header, context_.context));
  if (!equal_bytes(d.header.surface_id, context_.surface_id) ||
      d.header.surface_generation != context_.surface_generation) {
    return Delivery{kStaleSurface, {}};
  }
  CADREM_ASSIGN(Payload p, Engine::open_decoded(root_, context_.context, d));
  // latest_ starts at 0 and no valid sequence is 0, so the first opened datagram is accepted
  // wherever it starts. After 5, both 3 and a second 5 are stale. A datagram that fails to open
  // never gets here and cannot move latest_.
  if (p.sequence <= latest_) return Delivery{kStaleSequence, {}};
  latest_ = p.sequence;
  return Delivery{kAccepted, std::move(p)};
}

uint32_t Receiver::latest_sequence() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void Receiver::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // receive tests closed_ under the same lock, so it stops before it would use the emptied key.
  root_.clear();
}

// ---- free functions ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_datagram(const Datagram& d) { return Engine::marshal_encrypted(d); }
Result<Datagram> unmarshal_datagram(ByteView data) { return Engine::unmarshal_encrypted(data); }
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
// The caller picks the sequence here. Key and nonce follow from root and header, so two different
// payloads of equal length must not share context, surface and sequence.
Result<Bytes> seal(ByteView root, const Context& c, const Payload& p) {
  return Engine::seal(root, c, p);
}
Result<Payload> open(ByteView root, const Context& expected, ByteView datagram) {
  return Engine::open(root, expected, datagram);
}

Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first) {
  return Sender::create(root, c, first);
}

Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // Sequence 1 and the minimum length are valid fillers, so validate_header can fail only on the
  // binding or the surface. A bad direction is thus refused here, while a sender reports it at the
  // first seal.
  Header h{.surface_id = c.surface_id,
           .surface_generation = c.surface_generation,
           .sequence = 1,
           .ciphertext_length = kMinCiphertext};
  collabrecord::set_binding(h, collabrecord::copy_binding(c.context));
  CADREM_TRY(Family::validate_header(h));
  return std::unique_ptr<Receiver>(new Receiver(root, c));
}

}  // namespace cadrem::sharedcursor

// The header's extern template keeps other files from instantiating this Sender, so its code has
// to be emitted here.
template class cadrem::collabrecord::Sender<cadrem::sharedcursor::Family>;
