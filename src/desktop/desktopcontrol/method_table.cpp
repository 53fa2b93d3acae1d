/*
 * Keeps the bound methods sorted by name, so that a lookup is a binary search, and reads the basic
 * argument types from JSON. Rows are added first, then finish() sorts them, and find() depends on
 * that order. The decoders each fill one parameter slot and pass a reader's error back to the
 * row's decode, which adds the argument's index.
 */
#include "desktop/desktopcontrol/method_table.h"

#include <algorithm>

namespace cadrem::desktopcontrol {

Status MethodTable::finish() {
  std::sort(rows_.begin(), rows_.end(),
            [](const MethodRow& a, const MethodRow& b) { return a.name < b.name; });
  for (size_t i = 1; i < rows_.size(); ++i) {
    // After the sort equal names are neighbours, so one pass finds a duplicate.
    if (rows_[i].name == rows_[i - 1].name) {
      return fail(kMethodDuplicate, std::string(rows_[i].name));
    }
  }
  return ok();
}

const MethodRow* MethodTable::find(std::string_view name) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const MethodRow& r, std::string_view n) { return r.name < n; });
  return it != rows_.end() && it->name == name ? &*it : nullptr;
}

std::vector<std::string_view> MethodTable::names() const {
  std::vector<std::string_view> out;
  for (const auto& r : rows_) out.push_back(r.name);
  return out;
}

Status decode_argument(json::Reader& r, std::string& out) {
  CADREM_ASSIGN(out, r.string());
  return ok();
}

Status decode_argument(json::Reader& r, bool& out) {
  CADREM_ASSIGN(out, r.boolean());
  return ok();
}

Status decode_argument(json::Reader& r, int64_t& out) {
  CADREM_ASSIGN(out, r.int64());
  return ok();
}

Status decode_argument(json::Reader& r, SecretBytes& out) { return r.string_secret(out); }

Status decode_argument(json::Reader& r, std::vector<std::string>& out) {
  CADREM_TRY(r.begin_array());
  for (;;) {
    CADREM_ASSIGN(bool more, r.next_item());
    if (!more) return ok();
    CADREM_ASSIGN(std::string item, r.string());
    // Items are appended, so the slot must start out empty.
    out.push_back(std::move(item));
  }
}

}  // namespace cadrem::desktopcontrol
