/*
 * Reads and writes JSON. Reader is a cursor over the input bytes: peek() names the next value, a
 * typed call consumes it, and a stack of levels tracks the open containers, their commas and the
 * depth limit. read_object drives the Reader through a list of named fields, while read_value
 * builds a Value tree from the same calls. Writer works the other way and keeps its own stack,
 * from which before_value() decides where commas and line breaks go.
 */
#include "core/json.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/encoding.h"
#include "core/utf8.h"

namespace cadrem::json {

namespace {

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Locale-independent parse of a JSON number's text (already checked against the grammar).
bool parse_double(std::string_view text, double& v) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used and the result finite, so "1e999" is refused.
  return ec == std::errc() && p == text.data() + text.size() && std::isfinite(v);
#else
  // Created once and kept, so the decimal separator is '.' whatever locale the process has set.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  std::string copy(text);
  char* end = nullptr;
  v = strtod_l(copy.c_str(), &end, c_locale);
  return end == copy.c_str() + copy.size() && std::isfinite(v);
#endif
}

// Decides by spelling, not by value: "1.0" and "1e3" do not count as integers.
bool integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// The offset is where the cursor stands, which for a bad escape is already past the backslash and
// its letter.
std::unexpected<Error> Reader::syntax(const char* what) const {
  return fail(kSyntaxInvalid, std::string(what) + " at offset " + std::to_string(pos_));
}

void Reader::skip_ws() {
  while (!at_end() && is_ws(cur())) ++pos_;
}

// Moves past white space but not into the value, so the cursor is on the value's first byte
// afterwards. The scan functions rely on that. Literals are checked in full here, so "nul" is a
// syntax error and not a type mismatch.
Result<Type> Reader::peek() {
  skip_ws();
  if (at_end()) return syntax("unexpected end of input");
  switch (cur()) {
    case 'n':
      if (!has_literal("null")) return syntax("invalid literal");
      return Type::kNull;
    case 't':
      if (!has_literal("true")) return syntax("invalid literal");
      return Type::kBool;
    case 'f':
      if (!has_literal("false")) return syntax("invalid literal");
      return Type::kBool;
    case '"':
      return Type::kString;
    case '[':
      return Type::kArray;
    case '{':
      return Type::kObject;
    default:
      // One character settles the type; scan_number checks the rest of the grammar.
      if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Type::kNumber;
      return syntax("unexpected character");
  }
}

bool Reader::has_literal(std::string_view lit) const {
  // The length test must come first, because a subspan past the end is undefined.
  return data_.size() - pos_ >= lit.size() && as_chars(data_.subspan(pos_, lit.size())) == lit;
}

Status Reader::expect_literal(std::string_view lit) {
  if (data_.size() - pos_ < lit.size() || as_chars(data_.subspan(pos_, lit.size())) != lit)
    return syntax("invalid literal");
  pos_ += lit.size();
  return {};
}

// Consumes "null" if it is next, else moves over white space only, so the caller can go on to read
// another type. Text stuck to the literal, as in "nullx", is left for the next delimiter check to
// refuse.
bool Reader::try_null() {
  skip_ws();
  if (data_.size() - pos_ >= 4 && as_chars(data_.subspan(pos_, 4)) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

Status Reader::null() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kNull) return fail(kTypeInvalid);
  return expect_literal("null");
}

Result<bool> Reader::boolean() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kBool) return fail(kTypeInvalid);
  if (cur() == 't') {
    CADREM_TRY(expect_literal("true"));
    return true;
  }
  CADREM_TRY(expect_literal("false"));
  return false;
}

// Hands the decoded bytes to `sink` one at a time, which lets the caller choose where they are
// stored. On failure the sink has already received the bytes before the error, so the caller has
// to drop them. On success the cursor is past the closing quote.
template <typename Sink>
Status Reader::scan_string(Sink&& sink) {
  // At the opening quote.
  ++pos_;
  for (;;) {
    if (at_end()) return syntax("unterminated string");
    uint8_t c = cur();
    if (c == '"') {
      ++pos_;
      return {};
    }
    // JSON requires control characters to be escaped inside strings.
    if (c < 0x20) return syntax("control character in string");
    if (c == '\\') {
      if (data_.size() - pos_ < 2) return syntax("unterminated escape");
      uint8_t e = data_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          sink('"');
          break;
        case '\\':
          sink('\\');
          break;
        case '/':
          sink('/');
          break;
        case 'b':
          sink('\b');
          break;
        case 'f':
          sink('\f');
          break;
        case 'n':
          sink('\n');
          break;
        case 'r':
          sink('\r');
          break;
        case 't':
          sink('\t');
          break;
        case 'u': {
          // Reads four hex digits, and moves the cursor only when all four are good.
          auto read4 = [&](uint32_t& v) -> bool {
            if (data_.size() - pos_ < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hex_value(data_[pos_ + i]);
              if (h < 0) return false;
              v = v << 4 | uint32_t(h);
            }
            pos_ += 4;
            return true;
          };
          uint32_t cp;
          if (!read4(cp)) return syntax("invalid unicode escape");
          // A low surrogate is valid only as the second half of a pair, which is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (data_.size() - pos_ < 2 || data_[pos_] != '\\' || data_[pos_ + 1] != 'u')
              return syntax("lone surrogate");
            pos_ += 2;
            if (!read4(lo) || lo < 0xDC00 || lo > 0xDFFF) return syntax("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          std::string tmp;
          utf8_append(tmp, cp);
          for (char ch : tmp) sink(static_cast<uint8_t>(ch));
          // The string may be a secret, so the short copy of its character is wiped too.
          secure_wipe(tmp);
          break;
        }
        default:
          return syntax("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      sink(c);
      ++pos_;
      continue;
    }
    uint32_t cp;
    size_t n = utf8_decode(as_chars(data_.subspan(pos_)), cp);
    // A length of zero means a malformed sequence. Reading refuses it, while the writer replaces
    // it.
    if (n == 0) return syntax("invalid UTF-8");
    for (size_t i = 0; i < n; ++i) sink(data_[pos_ + i]);
    pos_ += n;
  }
}

Result<std::string> Reader::string() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kString) return fail(kTypeInvalid);
  std::string out;
  CADREM_TRY(scan_string([&](uint8_t c) { out.push_back(static_cast<char>(c)); }));
  return out;
}

// Decodes straight into `out`, with no ordinary string holding the whole secret on the way. `out`
// is empty after any failure, a wrong type included.
Status Reader::string_secret(SecretBytes& out) {
  out.clear();
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kString) return fail(kTypeInvalid);
  auto st = scan_string([&](uint8_t c) { out.push_back(c); });
  if (!st) out.clear();
  return st;
}

// Checks the number grammar and returns a view into the input, without converting, so the view is
// good only as long as the input is.
Result<std::string_view> Reader::scan_number() {
  size_t start = pos_;
  auto digit = [&] { return !at_end() && cur() >= '0' && cur() <= '9'; };
  if (!at_end() && cur() == '-') ++pos_;
  if (!digit()) return syntax("invalid number");
  // A leading zero ends the integer part. Of "01" only "0" is taken, and the "1" fails at the next
  // delimiter check or in finish().
  if (cur() == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!at_end() && cur() == '.') {
    ++pos_;
    if (!digit()) return syntax("invalid number");
    while (digit()) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (!digit()) return syntax("invalid number");
    while (digit()) ++pos_;
  }
  return as_chars(data_.subspan(start, pos_ - start));
}

Result<std::string_view> Reader::number_text() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kNumber) return fail(kTypeInvalid);
  return scan_number();
}

Result<int64_t> Reader::int64() {
  CADREM_ASSIGN(std::string_view text, number_text());
  if (!integer_text(text)) return fail(kTypeInvalid);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value outside the 64-bit range ends up here and is reported as a type error, not clipped.
  if (ec != std::errc() || p != text.data() + text.size()) return fail(kTypeInvalid);
  return v;
}

Result<uint64_t> Reader::uint64() {
  CADREM_ASSIGN(std::string_view text, number_text());
  // The sign is refused by its presence, so "-0" fails here although int64() accepts it. The text
  // has at least one character, as scan_number requires a digit.
  if (!integer_text(text) || text.front() == '-') return fail(kTypeInvalid);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return fail(kTypeInvalid);
  return v;
}

Result<double> Reader::number() {
  CADREM_ASSIGN(std::string_view text, number_text());
  double v = 0;
  if (!parse_double(text, v)) return fail(kTypeInvalid);
  return v;
}

Status Reader::begin_object() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kObject) return fail(kTypeInvalid);
  // Tested before the push, so at most max_depth_ containers are open at once.
  if (static_cast<int>(levels_.size()) >= max_depth_) return syntax("nesting too deep");
  ++pos_;
  levels_.push_back({true, true});
  return {};
}

// Returns the next member name with the cursor after its colon, or an empty optional once '}' has
// closed the object. The caller must consume the value before calling again, otherwise the next
// call finds that value where it expects ',' or '}'.
Result<std::optional<std::string>> Reader::next_key() {
  if (levels_.empty() || !levels_.back().object) return syntax("not in an object");
  skip_ws();
  if (at_end()) return syntax("unterminated object");
  Level& lv = levels_.back();
  if (cur() == '}') {
    ++pos_;
    levels_.pop_back();
    return std::optional<std::string>();
  }
  if (!lv.first) {
    if (cur() != ',') return syntax("expected ',' or '}'");
    ++pos_;
    skip_ws();
    if (at_end()) return syntax("unterminated object");
  }
  lv.first = false;
  // After a comma only a name may follow, so a trailing comma as in {"a":1,} is refused here.
  if (cur() != '"') return syntax("expected member name");
  std::string key;
  CADREM_TRY(scan_string([&](uint8_t c) { key.push_back(static_cast<char>(c)); }));
  skip_ws();
  if (at_end() || cur() != ':') return syntax("expected ':'");
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

Status Reader::begin_array() {
  CADREM_ASSIGN(Type t, peek());
  if (t != Type::kArray) return fail(kTypeInvalid);
  if (static_cast<int>(levels_.size()) >= max_depth_) return syntax("nesting too deep");
  ++pos_;
  levels_.push_back({false, true});
  return {};
}

// Moves to the next item, or closes the array and returns false. In "[1,]" the comma is passed and
// true is returned; reading the item then fails on ']'.
Result<bool> Reader::next_item() {
  if (levels_.empty() || levels_.back().object) return syntax("not in an array");
  skip_ws();
  if (at_end()) return syntax("unterminated array");
  Level& lv = levels_.back();
  if (cur() == ']') {
    ++pos_;
    levels_.pop_back();
    return false;
  }
  if (!lv.first) {
    if (cur() != ',') return syntax("expected ',' or ']'");
    ++pos_;
  }
  lv.first = false;
  return true;
}

// Passes over one value and still checks its grammar. `depth` is the number of containers already
// open, so the recursion has the same limit as ordinary reading.
Status Reader::skip_value(int depth) {
  CADREM_ASSIGN(Type t, peek());
  switch (t) {
    case Type::kNull:
      return expect_literal("null");
    case Type::kBool: {
      CADREM_TRY(boolean());
      return {};
    }
    case Type::kNumber: {
      CADREM_TRY(scan_number());
      return {};
    }
    case Type::kString:
      // The bytes are thrown away, but escapes and UTF-8 are still checked.
      return scan_string([](uint8_t) {});
    case Type::kArray: {
      if (depth >= max_depth_) return syntax("nesting too deep");
      CADREM_TRY(begin_array());
      for (;;) {
        CADREM_ASSIGN(bool more, next_item());
        if (!more) return {};
        CADREM_TRY(skip_value(depth + 1));
      }
    }
    case Type::kObject: {
      if (depth >= max_depth_) return syntax("nesting too deep");
      CADREM_TRY(begin_object());
      for (;;) {
        CADREM_ASSIGN(auto key, next_key());
        if (!key) return {};
        CADREM_TRY(skip_value(depth + 1));
      }
    }
  }
  return syntax("unexpected value");
}

Status Reader::skip() { return skip_value(static_cast<int>(levels_.size())); }

Result<std::string_view> Reader::raw() {
  // White space goes first so that the view begins at the value itself.
  skip_ws();
  size_t start = pos_;
  CADREM_TRY(skip());
  return as_chars(data_.subspan(start, pos_ - start));
}

Status Reader::finish() {
  skip_ws();
  if (!at_end()) return fail(kTrailing);
  return {};
}

namespace {

Status annotate(Error e, std::string_view name) {
  // Adds the field name to an error that has no detail yet. In nested objects the innermost name
  // therefore stays, and syntax errors keep their offset.
  if ((e.code() == kTypeInvalid || e.code() == kSyntaxInvalid) && e.detail().empty() && !e.cause())
    return fail(e.code(), std::string(name));
  return std::unexpected(std::move(e));
}

// Matches members to fields by exact name, in whatever order they come. A field that is absent is
// no error and its reader does not run, so the caller must set defaults beforehand or check
// afterwards.
template <typename Fields>
Status read_object_impl(Reader& r, const Fields& fields, bool allow_unknown) {
  CADREM_TRY(r.begin_object());
  std::vector<bool> seen(fields.size(), false);
  std::set<std::string> unknown_seen;
  for (;;) {
    CADREM_ASSIGN(auto key, r.next_key());
    if (!key) return {};
    size_t i = 0;
    bool found = false;
    for (const Field& f : fields) {
      if (f.name == *key) {
        found = true;
        break;
      }
      ++i;
    }
    if (!found) {
      if (!allow_unknown) return fail(kUnknownMember, *key);
      // Duplicates are refused among skipped members as well, so they need a record of their own.
      if (!unknown_seen.insert(*key).second) return fail(kDuplicateMember, *key);
      CADREM_TRY(r.skip());
      continue;
    }
    if (seen[i]) return fail(kDuplicateMember, *key);
    seen[i] = true;
    // `i` stopped at the matching field. The offset from begin() works for both containers, as an
    // initializer_list has no index operator.
    const Field& f = *(fields.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto st = f.read(r); !st) return annotate(std::move(st).error(), f.name);
  }
}

// Reads through the widest type of the same signedness and then narrows. A null leaves `out` as it
// was.
template <typename T>
Status read_int_as(Reader& r, T& out) {
  if (r.try_null()) return {};
  if constexpr (std::is_signed_v<T>) {
    CADREM_ASSIGN(int64_t v, r.int64());
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      return fail(kTypeInvalid);
    out = static_cast<T>(v);
  } else {
    CADREM_ASSIGN(uint64_t v, r.uint64());
    // Checked before the cast, which would wrap: 300 read into a uint8_t would become 44.
    if (v > std::numeric_limits<T>::max()) return fail(kTypeInvalid);
    out = static_cast<T>(v);
  }
  return {};
}

}  // namespace

Status read_object(Reader& r, std::initializer_list<Field> fields, bool allow_unknown) {
  return read_object_impl(r, fields, allow_unknown);
}
Status read_object(Reader& r, const std::vector<Field>& fields, bool allow_unknown) {
  return read_object_impl(r, fields, allow_unknown);
}

// A null counts as "not given" in these overloads: it succeeds and keeps the value `out` already
// had.
Status read(Reader& r, std::string& out) {
  if (r.try_null()) return {};
  CADREM_ASSIGN(out, r.string());
  return {};
}
Status read(Reader& r, bool& out) {
  if (r.try_null()) return {};
  CADREM_ASSIGN(out, r.boolean());
  return {};
}
Status read(Reader& r, int64_t& out) { return read_int_as(r, out); }
Status read(Reader& r, int32_t& out) { return read_int_as(r, out); }
Status read(Reader& r, uint64_t& out) { return read_int_as(r, out); }
Status read(Reader& r, uint32_t& out) { return read_int_as(r, out); }
Status read(Reader& r, uint16_t& out) { return read_int_as(r, out); }
Status read(Reader& r, uint8_t& out) { return read_int_as(r, out); }
Status read(Reader& r, double& out) {
  if (r.try_null()) return {};
  CADREM_ASSIGN(out, r.number());
  return {};
}

Status read_base64(Reader& r, Bytes& out) {
  if (r.try_null()) {
    // Unlike the scalar readers, a null here empties the output.
    out.clear();
    return {};
  }
  CADREM_ASSIGN(std::string text, r.string());
  auto decoded = base64_decode(text);
  if (!decoded) return fail(kTypeInvalid);
  out = std::move(*decoded);
  return {};
}

Status read_base64_secret(Reader& r, SecretBytes& out) {
  if (r.try_null()) {
    out.clear();
    return {};
  }
  // The encoded text reveals the secret as much as the bytes do, so it is kept in a SecretBytes as
  // well.
  SecretBytes text;
  CADREM_TRY(r.string_secret(text));
  if (!base64_decode_secret(text.chars(), out)) return fail(kTypeInvalid);
  return {};
}

// `fn` is expected to read one whole value; anything but white space after it is an error.
Status decode_strict(ByteView data, const std::function<Status(Reader&)>& fn) {
  Reader r(data);
  CADREM_TRY(fn(r));
  return r.finish();
}

// ---- value tree ----

const Value* Value::find(std::string_view name) const {
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

// Tests the spelling, so a number written "2.0" gives no value from as_int64() or as_uint64() but
// does from as_double().
bool Value::is_integer() const { return type == Type::kNumber && integer_text(text); }

std::optional<int64_t> Value::as_int64() const {
  if (!is_integer()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::as_uint64() const {
  if (!is_integer() || text.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_double() const {
  if (type != Type::kNumber) return std::nullopt;
  double v = 0;
  if (!parse_double(text, v)) return std::nullopt;
  return v;
}

// Builds the tree recursively; the depth limit comes from the Reader's begin calls. Members keep
// their order in the document.
Result<Value> read_value(Reader& r) {
  Value v;
  CADREM_ASSIGN(v.type, r.peek());
  switch (v.type) {
    case Type::kNull:
      CADREM_TRY(r.null());
      break;
    case Type::kBool: {
      CADREM_ASSIGN(v.boolean, r.boolean());
      break;
    }
    case Type::kNumber: {
      CADREM_ASSIGN(std::string_view t, r.number_text());
      // Numbers stay as text, so 9007199254740993, which a double cannot hold, is still exact
      // through as_int64().
      v.text = std::string(t);
      break;
    }
    case Type::kString: {
      CADREM_ASSIGN(v.text, r.string());
      break;
    }
    case Type::kArray: {
      CADREM_TRY(r.begin_array());
      for (;;) {
        CADREM_ASSIGN(bool more, r.next_item());
        if (!more) break;
        CADREM_ASSIGN(Value item, read_value(r));
        v.items.push_back(std::move(item));
      }
      break;
    }
    case Type::kObject: {
      CADREM_TRY(r.begin_object());
      std::set<std::string> names;
      for (;;) {
        CADREM_ASSIGN(auto key, r.next_key());
        if (!key) break;
        // The set holds a copy of the name, which leaves `key` free to be moved into the member
        // below.
        if (!names.insert(*key).second) return fail(kDuplicateMember, *key);
        CADREM_ASSIGN(Value item, read_value(r));
        v.members.emplace_back(std::move(*key), std::move(item));
      }
      break;
    }
  }
  return v;
}

Result<Value> parse(ByteView data, int max_depth) {
  Reader r(data, max_depth);
  CADREM_ASSIGN(Value v, read_value(r));
  CADREM_TRY(r.finish());
  return v;
}

// ---- writer ----

namespace {
// Writes the inside of a JSON string, without quotes, into any container with push_back. '<', '>'
// and '&' are escaped too, so a text such as "</script>" cannot end a script element when the JSON
// is placed in HTML.
template <typename Out>
void escape_into(Out& out, std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  auto put = [&](std::string_view t) {
    for (char c : t) out.push_back(c);
  };
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\b':
          put("\\b");
          break;
        case '\f':
          put("\\f");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '<':
          put("\\u003c");
          break;
        case '>':
          put("\\u003e");
          break;
        case '&':
          put("\\u0026");
          break;
        default:
          if (c < 0x20) {
            put("\\u00");
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = utf8_decode(s.substr(i), cp);
    if (n == 0) {
      // A malformed byte becomes the replacement character and only that byte is passed, so valid
      // text after it survives.
      put("\\ufffd");
      ++i;
      continue;
    }
    // These two line separators are legal in JSON but ended a string literal in older JavaScript.
    if (cp == 0x2028) {
      put("\\u2028");
    } else if (cp == 0x2029) {
      put("\\u2029");
    } else {
      for (size_t k = 0; k < n; ++k) out.push_back(s[i + k]);
    }
    i += n;
  }
}
}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  escape_into(out, s);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

void Writer::put(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

void Writer::newline(size_t depth) {
  // Without an indent the output stays on one line.
  if (indent_ <= 0) return;
  put('\n');
  for (size_t i = 0; i < depth * static_cast<size_t>(indent_); ++i) put(' ');
}

// Runs before each key and value to place the separator. In {"a":1,"b":2} the key "b" brings the
// comma, while 1 and 2 follow a key and add nothing. At the top level there is no separator at
// all.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!levels_.empty()) {
    Level& lv = levels_.back();
    if (!lv.empty) put(',');
    lv.empty = false;
    newline(levels_.size());
  }
}

Writer& Writer::begin_object() {
  before_value();
  put('{');
  // Pushed after before_value(), so that the comma is decided by the parent level and not by this
  // new one.
  levels_.push_back({true, true});
  return *this;
}

// Needs an open level, since back() on an empty stack is undefined. The level is removed before
// the line break, which puts the brace at the parent's indent, and an empty object stays "{}".
Writer& Writer::end_object() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) newline(levels_.size());
  put('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  put('[');
  levels_.push_back({false, true});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) newline(levels_.size());
  put(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  put('"');
  escape_into(out_, k);
  put('"');
  put(':');
  if (indent_ > 0) put(' ');
  // Tells the next before_value() that its value belongs to this key.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  put('"');
  escape_into(out_, s);
  put('"');
  return *this;
}

Writer& Writer::number(int64_t v) {
  before_value();
  char buf[32];
  // The longest int64_t takes 20 characters, so the conversion cannot run out of room and `ec`
  // needs no check.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(p - buf)));
  return *this;
}

Writer& Writer::number(uint64_t v) {
  before_value();
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(p - buf)));
  return *this;
}

Writer& Writer::number_double(double v) {
  before_value();
  // JSON has no spelling for infinity or NaN, so zero is written in their place.
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  // Gives the shortest text that reads back to the same double, so 0.1 is written as "0.1".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<size_t>(p - buf)));
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  put(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  put("null");
  return *this;
}

Writer& Writer::base64(ByteView b) {
  before_value();
  put('"');
  std::string enc = base64_encode(b);
  // No base64 character needs escaping, so the text goes out directly.
  put(enc);
  // The bytes may be secret, and this copy would otherwise stay in freed memory.
  secure_wipe(enc);
  put('"');
  return *this;
}

// Inserts `json` unchecked, with only the separator handled. The caller must pass exactly one
// complete JSON value, or the document is broken.
Writer& Writer::raw(std::string_view json) {
  before_value();
  put(json);
  return *this;
}

std::string Writer::str() const { return std::string(out_.begin(), out_.end()); }
Bytes Writer::bytes() const { return Bytes(out_.begin(), out_.end()); }
SecretBytes Writer::take_secret() {
  SecretBytes out(ByteView(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
  // The wipe must come before clear(), after which size() is zero and nothing would be
  // overwritten.
  secure_wipe(out_.data(), out_.size());
  out_.clear();
  return out;
}

}  // namespace cadrem::json
