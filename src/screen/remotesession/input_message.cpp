/*
 * Tells input messages from the rest by their tag and converts events to and from JSON.
 * read_message looks at the tag, then at the permission, and only then has decode parse what
 * follows. decode limits the size, reads one value strictly and refuses anything after it but
 * white space.
 */
#include "screen/remotesession/input_message.h"

#include <set>
#include <string>

#include "core/json.h"

namespace cadrem::remotesession {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

Status read_event(json::Reader& r, remoteinput::Event& e) {
  // The event keeps its default fields, so its type is empty.
  if (r.try_null()) return ok();
  CADREM_TRY(r.begin_object());
  std::set<std::string> seen;
  for (;;) {
    CADREM_ASSIGN(auto key, r.next_key());
    if (!key) return ok();
    const std::string k = ascii_lower(*key);
    // Names are stored in lower case, so "type" and "Type" count as the same key.
    if (!seen.insert(k).second) return fail(json::kDuplicateMember, *key);
    Status s = ok();
    if (k == "type") {
      s = json::read(r, e.type);
    } else if (k == "x") {
      s = json::read(r, e.x);
    } else if (k == "y") {
      s = json::read(r, e.y);
    } else if (k == "button") {
      s = json::read(r, e.button);
    } else if (k == "code") {
      s = json::read(r, e.code);
    } else if (k == "delta") {
      s = json::read(r, e.delta);
    } else if (k == "down") {
      s = json::read(r, e.down);
    } else {
      return fail(json::kUnknownMember, *key);
    }
    if (!s) {
      // Names the key when the reader's error has no detail of its own.
      if (!s.error().has_detail()) return fail(s.error().code(), *key);
      return s;
    }
  }
}

}  // namespace

Result<remoteinput::Event> decode(ByteView raw) {
  // Checked before any parsing. The four tag bytes are already cut off, so an input message may
  // have 516 bytes in all.
  if (raw.size() > kMaxEventJson) return fail(kErrEventSize);
  json::Reader r(raw);
  remoteinput::Event e;
  CADREM_TRY(read_event(r, e));
  if (auto f = r.finish(); !f) {
    if (f.error().is(json::kTrailing)) return fail(kErrEventTrailing);
    return fail(f.error());
  }
  return e;
}

Bytes encode_input_message(const remoteinput::Event& e) {
  const std::string body = remoteinput::marshal_event(e);
  Bytes out(kInputTag.begin(), kInputTag.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::optional<remoteinput::Event>> read_message(ByteView m, bool authorized) {
  // The length comes first, so the comparison cannot read past a short message.
  if (m.size() < kInputTag.size() ||
      std::string_view(reinterpret_cast<const char*>(m.data()), kInputTag.size()) != kInputTag) {
    return std::optional<remoteinput::Event>();
  }
  if (!authorized) return fail(kErrNotAuthorized);
  CADREM_ASSIGN(auto e, decode(m.subspan(kInputTag.size())));
  return std::optional<remoteinput::Event>(std::move(e));
}

}  // namespace cadrem::remotesession
