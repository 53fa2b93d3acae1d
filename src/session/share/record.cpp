/*
 * Builds records whose values are already JSON text, so encoding only has to join them. Each
 * setter turns its value into JSON when it is stored, and setting a key again replaces the old
 * value.
 */
#include "session/share/record.h"

#include "core/encoding.h"
#include "core/json.h"

namespace cadrem::share {

void set_text(Record& r, const std::string& key, std::string_view value) {
  r[key] = json::quote(value);
}
void set_number(Record& r, const std::string& key, uint64_t value) {
  r[key] = std::to_string(value);
}
void set_signed(Record& r, const std::string& key, int64_t value) {
  r[key] = std::to_string(value);
}
void set_bool(Record& r, const std::string& key, bool value) { r[key] = value ? "true" : "false"; }
void set_hex(Record& r, const std::string& key, ByteView id) { set_text(r, key, hex_encode(id)); }

void set_texts(Record& r, const std::string& key, const std::vector<std::string>& values) {
  json::Writer w;
  w.begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
  r[key] = w.str();
}

// Each nested record is encoded on the spot, so later changes to it do not show; an empty list
// gives "[]".
void set_records(Record& r, const std::string& key, const std::vector<Record>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += encode_record(values[i]);
  }
  out += ']';
  r[key] = std::move(out);
}

void set_raw(Record& r, const std::string& key, std::string json) { r[key] = std::move(json); }

bool has_kind(const Record& r, std::string_view kind) {
  auto it = r.find("kind");
  // The stored value includes its quotes, so the plain kind must be quoted before comparing.
  return it != r.end() && it->second == json::quote(kind);
}

std::string encode_record(const Record& r) {
  json::Writer w;
  w.begin_object();
  // Values go in raw: quoting them again would turn the number 5 into the text "5".
  for (const auto& [k, v] : r) w.key(k).raw(v);
  w.end_object();
  return w.str();
}

Record kind_record(std::string_view kind) {
  Record r;
  set_text(r, "kind", kind);
  return r;
}

}  // namespace cadrem::share
