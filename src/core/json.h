// Strict JSON (RFC 8259) reading and the one canonical writer.
//
// The reader works over a bounded byte span with a pull interface; it refuses anything after the
// value (finish), duplicate members and, per record, unknown members; it tells integers from
// fractions and can decode a string straight into a SecretBytes. A small value tree serves the
// files that ignore unknown members. Failures carry "JSON_SYNTAX_INVALID", "JSON_UNKNOWN_MEMBER",
// "JSON_DUPLICATE_MEMBER", "JSON_TYPE_INVALID" or "TRAILING_JSON", with the member's name (never
// its value) as detail.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::json {

inline constexpr std::string_view kSyntaxInvalid = "JSON_SYNTAX_INVALID";
inline constexpr std::string_view kUnknownMember = "JSON_UNKNOWN_MEMBER";
inline constexpr std::string_view kDuplicateMember = "JSON_DUPLICATE_MEMBER";
inline constexpr std::string_view kTypeInvalid = "JSON_TYPE_INVALID";
inline constexpr std::string_view kTrailing = "TRAILING_JSON";

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

class Reader {
 public:
  explicit Reader(ByteView data, int max_depth = 64) : data_(data), max_depth_(max_depth) {}
  explicit Reader(std::string_view data, int max_depth = 64) : Reader(as_bytes(data), max_depth) {}

  // The type of the next value; JSON_SYNTAX_INVALID at the end of input or on a bad character.
  Result<Type> peek();
  // Consumes a null if one is next.
  bool try_null();
  Status null();
  Result<bool> boolean();
  Result<std::string> string();
  // Decodes the string's bytes into `out` without an unwiped copy anywhere.
  Status string_secret(SecretBytes& out);
  // Integers only: a fraction or exponent, or a value out of range, is JSON_TYPE_INVALID.
  Result<int64_t> int64();
  Result<uint64_t> uint64();
  Result<double> number();
  // The raw text of the next number.
  Result<std::string_view> number_text();

  Status begin_object();
  // The next member's name, or nullopt at the closing brace.
  Result<std::optional<std::string>> next_key();
  Status begin_array();
  // True when another element follows, false at the closing bracket.
  Result<bool> next_item();

  // Skips one value (checking its syntax).
  Status skip();
  // One value, returned as its raw text (checked).
  Result<std::string_view> raw();

  // Only white space may remain; anything else (a second value, a NUL, a BOM) is TRAILING_JSON.
  Status finish();

  size_t offset() const { return pos_; }

 private:
  struct Level {
    bool object;
    bool first;
  };
  void skip_ws();
  bool at_end() const { return pos_ >= data_.size(); }
  uint8_t cur() const { return data_[pos_]; }
  std::unexpected<Error> syntax(const char* what) const;
  Status expect_literal(std::string_view lit);
  bool has_literal(std::string_view lit) const;
  template <typename Sink>
  Status scan_string(Sink&& sink);
  Result<std::string_view> scan_number();
  Status skip_value(int depth);

  ByteView data_;
  size_t pos_ = 0;
  int max_depth_;
  std::vector<Level> levels_;
};

// Reads one object whose members are declared by name. Each handler reads its member's value.
// Duplicate members are refused; unknown members are refused unless allow_unknown (then skipped).
// A handler's JSON_TYPE_INVALID / JSON_SYNTAX_INVALID without detail gets the member's name.
struct Field {
  std::string_view name;
  std::function<Status(Reader&)> read;
};
Status read_object(Reader& r, std::initializer_list<Field> fields, bool allow_unknown = false);
Status read_object(Reader& r, const std::vector<Field>& fields, bool allow_unknown = false);

// Typed value readers. A null leaves the target unchanged, as for an absent member.
Status read(Reader& r, std::string& out);
Status read(Reader& r, bool& out);
Status read(Reader& r, int64_t& out);
Status read(Reader& r, int32_t& out);
Status read(Reader& r, uint64_t& out);
Status read(Reader& r, uint32_t& out);
Status read(Reader& r, uint16_t& out);
Status read(Reader& r, uint8_t& out);
Status read(Reader& r, double& out);
// Standard base64 with padding (byte arrays inside JSON records).
Status read_base64(Reader& r, Bytes& out);
Status read_base64_secret(Reader& r, SecretBytes& out);
template <typename T>
Status read(Reader& r, std::optional<T>& out) {
  if (r.try_null()) {
    out.reset();
    return {};
  }
  T v{};
  CADREM_TRY(read(r, v));
  out = std::move(v);
  return {};
}
// A list, each element read by `read_item(reader, element)`; null reads as an empty list.
template <typename T, typename Fn>
Status read_list(Reader& r, std::vector<T>& out, Fn read_item) {
  out.clear();
  if (r.try_null()) return {};
  CADREM_TRY(r.begin_array());
  for (;;) {
    CADREM_ASSIGN(bool more, r.next_item());
    if (!more) return {};
    T item{};
    CADREM_TRY(read_item(r, item));
    out.push_back(std::move(item));
  }
}
template <typename T>
Status read(Reader& r, std::vector<T>& out) {
  return read_list(r, out, [](Reader& x, T& v) { return read(x, v); });
}

// Decodes exactly one value with `fn` and then requires the end of input (TRAILING_JSON).
Status decode_strict(ByteView data, const std::function<Status(Reader&)>& fn);

// A parsed value, for files that ignore unknown members. Duplicate members are refused.
class Value {
 public:
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number's raw text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  const Value* find(std::string_view name) const;
  bool is_integer() const;
  std::optional<int64_t> as_int64() const;
  std::optional<uint64_t> as_uint64() const;
  std::optional<double> as_double() const;
};
Result<Value> parse(ByteView data, int max_depth = 64);
inline Result<Value> parse(std::string_view data, int max_depth = 64) {
  return parse(as_bytes(data), max_depth);
}
Result<Value> read_value(Reader& r);

// The canonical writer: no white space (or two-space indentation when asked), members in the
// order written, strings escaped as quotes, backslash, \b \f \n \r \t, other controls as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 bytes as \ufffd.
// Its buffer wipes itself, so writing a plaintext leaves no copies behind.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(int64_t v);
  Writer& number(uint64_t v);
  Writer& number(int32_t v) { return number(static_cast<int64_t>(v)); }
  Writer& number(uint32_t v) { return number(static_cast<uint64_t>(v)); }
  // Shortest round-trip form; integral values without a fraction.
  Writer& number_double(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Standard base64 with padding.
  Writer& base64(ByteView b);
  // A value already in JSON form.
  Writer& raw(std::string_view json);

  template <typename T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  Writer& value(std::string_view s) { return string(s); }
  Writer& value(const std::string& s) { return string(s); }
  Writer& value(const char* s) { return string(s); }
  Writer& value(bool b) { return boolean(b); }
  Writer& value(int64_t v) { return number(v); }
  Writer& value(uint64_t v) { return number(v); }
  Writer& value(int32_t v) { return number(v); }
  Writer& value(uint32_t v) { return number(v); }
  Writer& value(uint16_t v) { return number(static_cast<uint64_t>(v)); }
  Writer& value(uint8_t v) { return number(static_cast<uint64_t>(v)); }

  std::string str() const;
  Bytes bytes() const;
  SecretBytes take_secret();
  size_t size() const { return out_.size(); }

 private:
  void before_value();
  void put(std::string_view s);
  void put(char c) { out_.push_back(c); }
  void newline(size_t depth);

  struct Level {
    bool object;
    bool empty;
  };
  int indent_;
  std::vector<char, WipingAllocator<char>> out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Writes a string with the canonical escaping into `out`.
void append_escaped(std::string& out, std::string_view s);
std::string quote(std::string_view s);

}  // namespace cadrem::json
