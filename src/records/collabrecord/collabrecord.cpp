/*
 * Derives the one-record AES key and nonce, and checks, copies and wipes the binding that says who
 * sealed a record. A record's label and associated data become the info of a single HKDF
 * expansion, whose output is split into key and nonce. The binding checks stop at the first
 * failing field and report it with the calling family's own code.
 */
#include "records/collabrecord/collabrecord.h"

namespace cadrem::collabrecord {

void KeyMaterial::zero() {
  key.wipe();
  nonce.wipe();
  secure_wipe(labeled_info);
}

Bytes labeled_info(Derivation derivation, std::string_view label, ByteView aad) {
  Bytes info;
  // Two bytes are for the length prefix; kOneBlock leaves them unused.
  info.reserve(2 + label.size() + aad.size());
  ByteWriter w(info);
  if (derivation == Derivation::kLengthPrefixed) w.u16(static_cast<uint16_t>(kDerivedSize));
  w.text(label).bytes(aad);
  return info;
}

Result<KeyMaterial> derive_key_material(Derivation derivation, ByteView root,
                                        std::string_view label, ByteView aad) {
  KeyMaterial km;
  km.labeled_info = labeled_info(derivation, label, aad);
  CADREM_ASSIGN(SecretBytes okm, crypto::hkdf_expand_sha512(root, km.labeled_info, kDerivedSize));
  // The 44 output bytes split without overlap: 0 to 31 are the key, 32 to 43 the nonce.
  km.key = SecretBytes(okm.view().subspan(0, kKeySize));
  km.nonce = SecretBytes(okm.view().subspan(kKeySize, kNonceSize));
  return km;
}

Binding copy_binding(const BindingView& v) {
  return Binding{.generation = v.generation,
                 .grant_id = Bytes(v.grant_id.begin(), v.grant_id.end()),
                 .lane_id = Bytes(v.lane_id.begin(), v.lane_id.end()),
                 .direction = v.direction};
}

Status validate_binding_ids(const BindingView& b, const Codes& codes) {
  // Generation 0 passes unless the family sets nonzero_generation.
  if (codes.nonzero_generation && b.generation == 0) return fail(codes.generation_invalid);
  if (b.grant_id.size() != kIdSize) return fail(codes.grant_id_invalid);
  if (b.lane_id.size() != kIdSize) return fail(codes.lane_id_invalid);
  return ok();
}

Status validate_binding(const BindingView& b, const Codes& codes) {
  // Runs first, so a record with both a short grant_id and direction 3 reports grant_id_invalid.
  CADREM_TRY(validate_binding_ids(b, codes));
  if (b.direction < kDirectionMin || b.direction > kDirectionMax) {
    return fail(codes.direction_invalid);
  }
  return ok();
}

Status check_binding(const BindingView& got, const BindingView& expected, const Codes& codes) {
  if (got.generation != expected.generation) return fail(codes.generation_mismatch);
  // Identifiers come from the peer: compared in constant time.
  if (!crypto::constant_time_equal(got.grant_id, expected.grant_id)) {
    return fail(codes.grant_mismatch);
  }
  if (!crypto::constant_time_equal(got.lane_id, expected.lane_id)) {
    return fail(codes.lane_mismatch);
  }
  if (got.direction != expected.direction) return fail(codes.direction_mismatch);
  return ok();
}

void wipe_binding(Binding& b) {
  // Only the identifiers are wiped; generation and direction keep their values.
  secure_wipe(b.grant_id);
  secure_wipe(b.lane_id);
}

}  // namespace cadrem::collabrecord
