#include "records/collabrecord/collabrecord.h"

namespace cadrem::collabrecord {

void KeyMaterial::zero() {
  key.wipe();
  nonce.wipe();
  secure_wipe(labeled_info);
}

Bytes labeled_info(Derivation derivation, std::string_view label, ByteView aad) {
  Bytes info;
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
  km.key = SecretBytes(okm.view().subspan(0, kKeySize));
  km.nonce = SecretBytes(okm.view().subspan(kKeySize, kNonceSize));
  return km;
}

}  // namespace cadrem::collabrecord
