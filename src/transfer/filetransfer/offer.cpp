/*
 * Decides whether an offered file is acceptable before anything is done with it. validate_offer
 * checks id, name, sizes and digest in that order and returns the first error, leaving the name to
 * validate_name. The helpers compare ASCII only, so results do not depend on the locale.
 */
#include "transfer/filetransfer/offer.h"

#include <array>

#include "core/utf8.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool reserved_stem(std::string_view name) {
  // Ends at the first dot, or takes the whole name without one: "com1.tar.gz" gives COM1 and is
  // refused, while "COM10" and "COM0" pass.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = upper(c);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (stem == r) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

bool is_hex_text(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

Status validate_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || !utf8_valid(name)) return fail(kErrNameInvalid);
  if (name == "." || name == "..") return fail(kErrNameInvalid);
  if (name.back() == ' ' || name.back() == '.') return fail(kErrNameInvalid);
  if (reserved_stem(name)) return fail(kErrNameInvalid);
  // Separators and the drive colon are among the refused characters, so the name is its own last
  // path element on every platform.
  std::string_view rest = name;
  while (!rest.empty()) {
    uint32_t cp = 0;
    size_t n = utf8_decode(rest, cp);
    if (n == 0) return fail(kErrNameInvalid);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return fail(kErrNameInvalid);
    // The range check has to precede the cast, which keeps only the low byte: U+012F would turn
    // into 0x2F, a slash, and be refused.
    if (cp < 0x80 &&
        std::string_view("/:\\*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos) {
      return fail(kErrNameInvalid);
    }
    rest.remove_prefix(n);
  }
  return ok();
}

Status validate_offer(const Offer& offer) {
  if (!is_hex_text(offer.transfer_id, 32)) return fail(kErrOfferInvalid);
  CADREM_TRY(validate_name(offer.name));
  // An empty file passes, but a chunk size of zero does not, as no data could then be sent.
  if (offer.size > kMaxFileSize || offer.chunk_bytes == 0 || offer.chunk_bytes > kMaxChunkBytes) {
    return fail(kErrTooLarge);
  }
  if (!is_hex_text(offer.sha256, 64)) return fail(kErrOfferInvalid);
  return ok();
}

}  // namespace cadrem::filetransfer
