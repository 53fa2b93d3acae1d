/*
 * Creates and checks what people exchange by hand, three dictionary words and a four-digit code,
 * and supplies the random ids, encodings and validity checks used around them. Typed words pass
 * through normalized for spelling and then normalize_words for the dictionary, and only that
 * canonical text should be hashed into the locator secret and the exchange key. The dictionary is
 * shared, built once and then only read.
 */
#include "pairing/shortpairing/words.h"

#include <array>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "crypto/crypto.h"

namespace cadrem::shortpairing {
namespace {

// Despite the name this limits bytes of typed text, white space included, not words.
constexpr size_t kMaxTypedWords = 128;
// Two labels make two unrelated digests from the same words, so knowing the locator secret does
// not reveal the exchange key.
constexpr std::string_view kLocatorLabel = "Cadrem three-word rendezvous v1";
constexpr std::string_view kExchangeLabel = "Cadrem short-code locator control v3";

// Keeps the words twice, in list order for drawing by index and as a set for lookup. Both hold
// views into kEnglishWordList, not copies.
struct WordList {
  std::vector<std::string_view> words;
  std::unordered_set<std::string_view> set;
  WordList() {
    std::string_view rest = kEnglishWordList;
    while (!rest.empty()) {
      size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t\r\n");
      std::string_view w = rest.substr(0, end);
      words.push_back(w);
      set.insert(w);
      // The last word may have no white space after it; end is then npos, which must not be passed
      // to remove_prefix.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
};

const WordList& word_list() {
  // Built on the first call; the language makes this initialisation safe when several threads
  // arrive at once.
  static const WordList list;
  return list;
}

// Unicode lower-casing, as far as it can produce a-z; every other character stays outside a-z, so
// it is refused as such.
int lower_ascii(uint32_t c) {
  auto l = lower_to_ascii_letter(c);
  return l ? *l : -1;
}

SecretBytes labelled_digest(std::string_view label, std::string_view words) {
  SecretBytes joined;
  joined.reserve(label.size() + 1 + words.size());
  joined.append(as_bytes(label));
  joined.push_back(0);
  joined.append(as_bytes(words));
  crypto::Digest256 d = crypto::sha256(joined);
  SecretBytes out{ByteView(d)};
  // The digest is a plain array, so it is wiped once its bytes have been copied into out.
  secure_wipe(std::span<uint8_t>(d));
  return out;
}

}  // namespace

std::span<const std::string_view> dictionary() { return word_list().words; }

Result<std::string> generate_words() {
  const auto& words = word_list().words;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    std::array<uint8_t, 2> b{};
    CADREM_TRY(random_fill(b));
    // 2048 is a power of two: masking keeps the draw uniform.
    size_t index = ((static_cast<size_t>(b[0]) << 8) | b[1]) & 0x7FF;
    if (i > 0) out.push_back(' ');
    // The index goes up to 2047 and is not checked, so the list must hold at least 2048 words.
    // Bytes ab cd give 0xabcd & 0x7ff = 973. Draws are independent, so a word can repeat.
    out.append(words[index]);
  }
  return out;
}

// Yields three lower-case words with single spaces: "  Able BAKER   cat " becomes "able baker
// cat". Whether the words are in the dictionary is left to normalize_words.
Result<std::string> normalized(std::string_view typed) {
  if (typed.size() > kMaxTypedWords) return fail(kWordsInvalid);
  std::string out;
  // Wipes the part collected so far, since it may already hold some of the secret words.
  auto bad = [&out] {
    secure_wipe(out);
    return fail(kWordsInvalid);
  };
  int pieces = 0;
  bool in_word = false;
  while (!typed.empty()) {
    uint32_t c = 0;
    size_t n = utf8_decode(typed, c);
    if (n == 0) return bad();
    typed.remove_prefix(n);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    int lower = lower_ascii(c);
    if (lower < 0) return bad();
    if (!in_word) {
      // Words are counted at their first letter, so a fourth one is refused at once; too few are
      // noticed only after the loop.
      if (++pieces > 3) return bad();
      if (!out.empty()) out.push_back(' ');
      in_word = true;
    }
    out.push_back(static_cast<char>(lower));
  }
  if (pieces != 3) return bad();
  return out;
}

Result<std::string> normalize_words(std::string_view typed) {
  CADREM_ASSIGN(std::string canonical, normalized(typed));
  const auto& set = word_list().set;
  std::string_view rest = canonical;
  // A fixed count of three works because normalized guarantees exactly three words with one space
  // between them.
  for (int i = 0; i < 3; ++i) {
    size_t end = rest.find(' ');
    if (!set.contains(rest.substr(0, end))) {
      secure_wipe(canonical);
      return fail(kWordsInvalid);
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return canonical;
}

Result<SecretBytes> locator_secret(std::string_view typed) {
  CADREM_ASSIGN(std::string canonical, normalize_words(typed));
  WipeOnExit wipe(canonical);
  return labelled_digest(kLocatorLabel, canonical);
}

// Takes words that are already canonical and does not check them; other case or spacing would give
// a different key.
SecretBytes exchange_key(std::string_view canonical_words) {
  return labelled_digest(kExchangeLabel, canonical_words);
}

Result<Bytes> random(size_t n) {
  Bytes out(n);
  CADREM_TRY(random_fill(out));
  return out;
}

Result<SecretBytes> random_secret_bytes(size_t n) {
  SecretBytes out(n);
  CADREM_TRY(random_fill(out.span()));
  return out;
}

Result<std::string> random_id() {
  // 12 bytes encode to 16 base64url characters without padding, exactly the form id_valid accepts.
  CADREM_ASSIGN(Bytes b, random(12));
  return encode(b);
}

Result<std::string> random_code() {
  // Rejection sampling below the largest multiple of 10000 that fits 16 bits.
  constexpr uint32_t kLimit = 60000;
  for (;;) {
    std::array<uint8_t, 2> b{};
    CADREM_TRY(random_fill(b));
    uint32_t v = (static_cast<uint32_t>(b[0]) << 8) | b[1];
    // Without the redraw, 60000 to 65535 would make the codes 0000 to 5535 more likely than the
    // others.
    if (v >= kLimit) continue;
    char text[8];
    // Keeps leading zeros: a draw of 40427 leaves 427 and gives "0427".
    std::snprintf(text, sizeof text, "%04u", v % 10000);
    return std::string(text, 4);
  }
}

std::string encode(ByteView b) { return base64url_encode(b); }

// A negative n accepts any length; otherwise the decoded size must match exactly.
Result<Bytes> decode(std::string_view text, long n) {
  auto out = base64url_decode(text);
  if (!out || (n >= 0 && out->size() != static_cast<size_t>(n))) return fail(kEncodingInvalid);
  return std::move(*out);
}

Status decode_secret(std::string_view text, size_t n, SecretBytes& out) {
  if (!base64url_decode_secret(text, out) || out.size() != n) {
    // Leaves no partly decoded or wrongly sized secret behind, so the caller can reuse out for
    // another attempt.
    out.clear();
    return fail(kEncodingInvalid);
  }
  return ok();
}

bool id_valid(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool code_valid(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool mode_valid(std::string_view mode) {
  for (std::string_view m :
       {"message", "transfer", "voice", "ssh", "tunnel", "collaboration", "screen", "remote"}) {
    if (mode == m) return true;
  }
  return false;
}

Status validate_persistence_intent(const PersistenceIntent& intent) {
  // A requested intent may have expiry 0 or later; one that is not requested must have exactly 0.
  if (intent.requested ? intent.expires_at < 0 : intent.expires_at != 0) {
    return fail(kDurableInvalid);
  }
  return ok();
}

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return "idle";
    case Phase::kWaiting:
      return "waiting";
    case Phase::kApproval:
      return "approval";
    case Phase::kVerification:
      return "verification";
    case Phase::kConfirming:
      return "confirming";
    case Phase::kDelivering:
      return "delivering";
    case Phase::kAcknowledging:
      return "acknowledging";
    case Phase::kCompleted:
      return "completed";
    case Phase::kExhausted:
      return "exhausted";
    case Phase::kClosed:
      return "closed";
  }
  return "closed";
}

}  // namespace cadrem::shortpairing
