/*
 * Writes and reads the JSON control records of a transfer. Reading goes through read_members,
 * which maps each member name to an index and lets a callback read the value into the matching
 * field. decode_control then checks the protocol and kind of the finished envelope and reports
 * every failure with one code. Both directions apply the same size limit.
 */
#include "transfer/filetransfer/control.h"

#include <array>

#include "core/json.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

// Finds `key` among `names` without regard to ASCII letter case.
template <size_t N>
std::optional<size_t> match_key(std::string_view key,
                                const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (equal_fold(key, names[i])) return i;
  }
  return std::nullopt;
}

// Reads an object's members, each matched to `names` without regard to case and handed to `on`
// with its index; a member outside them is refused.
template <size_t N, typename On>
Status read_members(json::Reader& r, const std::array<std::string_view, N>& names, On&& on) {
  CADREM_TRY(r.begin_object());
  while (true) {
    CADREM_ASSIGN(auto key, r.next_key());
    if (!key) return ok();
    auto i = match_key(*key, names);
    if (!i) return fail(kErrProtocolInvalid);
    CADREM_TRY(on(*i));
  }
}

// A null counts as read but leaves out as it was, so "x" followed by null stays "x".
Status read_string(json::Reader& r, std::string& out) {
  if (r.try_null()) return ok();
  CADREM_ASSIGN(out, r.string());
  return ok();
}

Status read_u64(json::Reader& r, uint64_t& out) {
  if (r.try_null()) return ok();
  CADREM_ASSIGN(out, r.uint64());
  return ok();
}

Status read_offer(json::Reader& r, std::optional<Offer>& out) {
  if (r.try_null()) {
    // Here null clears an offer read earlier, unlike in the string and number readers.
    out.reset();
    return ok();
  }
  // The order must match the case numbers below, the last name falling to default.
  static constexpr std::array<std::string_view, 5> kNames = {"transferId", "name", "size", "sha256",
                                                             "chunkBytes"};
  Offer o;
  CADREM_TRY(read_members(r, kNames, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return read_string(r, o.transfer_id);
      case 1:
        return read_string(r, o.name);
      case 2:
        return read_u64(r, o.size);
      case 3:
        return read_string(r, o.sha256);
      default: {
        if (r.try_null()) return ok();
        CADREM_ASSIGN(uint64_t v, r.uint64());
        // Checked before narrowing, since 4294967296 would otherwise become 0.
        if (v > UINT32_MAX) return fail(kErrProtocolInvalid);
        o.chunk_bytes = static_cast<uint32_t>(v);
        return ok();
      }
    }
  }));
  // Assigned whole and only on success, so a repeated offer replaces the earlier one instead of
  // merging with it.
  out = std::move(o);
  return ok();
}

Result<ControlEnvelope> read_envelope(ByteView message) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "offset", "prefixSHA256", "protocol", "kind", "role", "transferId", "reason", "offer"};
  ControlEnvelope e;
  json::Reader r(message);
  CADREM_TRY(read_members(r, kNames, [&](size_t i) -> Status {
    switch (i) {
      case 0:
        return read_u64(r, e.offset);
      case 1:
        return read_string(r, e.prefix_sha256);
      case 2:
        return read_string(r, e.protocol);
      case 3:
        return read_string(r, e.kind);
      case 4:
        return read_string(r, e.role);
      case 5:
        return read_string(r, e.transfer_id);
      case 6:
        return read_string(r, e.reason);
      default:
        return read_offer(r, e.offer);
    }
  }));
  // Refuses anything but white space after the object.
  CADREM_TRY(r.finish());
  return e;
}

}  // namespace

Result<SecretBytes> encode_control(const ControlEnvelope& record) {
  json::Writer w;
  w.begin_object();
  if (record.offset != 0) w.member("offset", record.offset);
  if (!record.prefix_sha256.empty()) w.member("prefixSHA256", record.prefix_sha256);
  w.member("protocol", record.protocol.empty() ? std::string(kProtocol) : record.protocol);
  w.member("kind", record.kind);
  if (!record.role.empty()) w.member("role", record.role);
  if (!record.transfer_id.empty()) w.member("transferId", record.transfer_id);
  if (!record.reason.empty()) w.member("reason", record.reason);
  if (record.offer) {
    // The offer's members are written even when empty or zero. Its capability flags are left out;
    // the reader would refuse them as unknown members.
    const Offer& o = *record.offer;
    w.key("offer").begin_object();
    w.member("transferId", o.transfer_id)
        .member("name", o.name)
        .member("size", o.size)
        .member("sha256", o.sha256)
        .member("chunkBytes", o.chunk_bytes);
    w.end_object();
  }
  w.end_object();
  SecretBytes out = w.take_secret();
  // Measured on the finished text, because escaping can make it longer than the fields.
  if (out.size() > kMaxControlRecord) return fail(kErrProtocolInvalid);
  return out;
}

Result<ControlEnvelope> decode_control(ByteView message) {
  if (message.empty() || message.size() > kMaxControlRecord) return fail(kErrProtocolInvalid);
  auto e = read_envelope(message);
  if (!e) return fail(kErrProtocolInvalid);
  // Checked only now because members may come in any order. Unknown kinds pass, and the offer's
  // values are not validated here.
  if (e->protocol != kProtocol || e->kind.empty()) return fail(kErrProtocolInvalid);
  return e;
}

bool has_capability(std::string_view reason, std::string_view token) {
  if (reason == token) return true;
  while (true) {
    size_t comma = reason.find(',');
    // Without a comma, substr takes the whole rest, so the last entry is compared before the loop
    // gives up. For "other,x" the first pass compares "other" and the second "x".
    if (reason.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) return false;
    reason.remove_prefix(comma + 1);
  }
}

}  // namespace cadrem::filetransfer
