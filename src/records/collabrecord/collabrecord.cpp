#include "records/collabrecord/collabrecord.h"

#include <algorithm>

namespace cadrem::collabrecord {

void KeyMaterial::zero() {
  key.wipe();
  nonce.wipe();
  secure_wipe(labeled_info);
}

SecretBytes hkdf_expand_sha512(ByteView prk, ByteView info, size_t length) {
  SecretBytes out;
  out.reserve(length);
  SecretBytes message;
  crypto::Digest512 block{};
  size_t block_size = 0;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) || info || i)
    message.clear();
    message.append(ByteView(block.data(), block_size));
    message.append(info);
    message.push_back(counter);
    block = crypto::hmac_sha512(prk, message);
    block_size = block.size();
    const size_t take = std::min(block.size(), length - out.size());
    out.append(ByteView(block.data(), take));
  }
  secure_wipe(block.data(), block.size());
  return out;
}

Bytes labeled_info(Derivation derivation, std::string_view label, ByteView aad) {
  Bytes info;
  info.reserve(2 + label.size() + aad.size());
  ByteWriter w(info);
  if (derivation == Derivation::kLengthPrefixed) w.u16(static_cast<uint16_t>(kDerivedSize));
  w.text(label).bytes(aad);
  return info;
}

KeyMaterial derive_key_material(Derivation derivation, ByteView root, std::string_view label,
                                ByteView aad) {
  KeyMaterial km;
  km.labeled_info = labeled_info(derivation, label, aad);
  SecretBytes okm = hkdf_expand_sha512(root, km.labeled_info, kDerivedSize);
  km.key = SecretBytes(okm.view().subspan(0, kKeySize));
  km.nonce = SecretBytes(okm.view().subspan(kKeySize, kNonceSize));
  return km;
}

}  // namespace cadrem::collabrecord
