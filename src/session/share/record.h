// The console's output records: a map from key to the value's JSON text, so that a record is
// always written with its keys in ascending byte order, compactly, through the one JSON writer
// (which escapes < > & and U+2028/U+2029).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace cadrem::share {

using Record = std::map<std::string, std::string>;

void set_text(Record& r, const std::string& key, std::string_view value);
void set_number(Record& r, const std::string& key, uint64_t value);
void set_signed(Record& r, const std::string& key, int64_t value);
void set_bool(Record& r, const std::string& key, bool value);
// 32 lower-case hexadecimal digits for a 16-byte identifier.
void set_hex(Record& r, const std::string& key, ByteView id);
void set_texts(Record& r, const std::string& key, const std::vector<std::string>& values);
void set_records(Record& r, const std::string& key, const std::vector<Record>& values);
// A value already written as JSON.
void set_raw(Record& r, const std::string& key, std::string json);

bool has_kind(const Record& r, std::string_view kind);
std::string encode_record(const Record& r);
Record kind_record(std::string_view kind);

}  // namespace cadrem::share
