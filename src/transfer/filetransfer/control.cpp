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
    out.reset();
    return ok();
  }
  static constexpr std::array<std::string_view, 5> kNames = {"transferId", "name", "size", "sha256",
                                                             "chunkBytes"};
  Offer o;
  CADREM_TRY(r.begin_object());
  while (true) {
    CADREM_ASSIGN(auto key, r.next_key());
    if (!key) break;
    auto i = match_key(*key, kNames);
    if (!i) return fail(kErrProtocolInvalid);
    switch (*i) {
      case 0:
        CADREM_TRY(read_string(r, o.transfer_id));
        break;
      case 1:
        CADREM_TRY(read_string(r, o.name));
        break;
      case 2:
        CADREM_TRY(read_u64(r, o.size));
        break;
      case 3:
        CADREM_TRY(read_string(r, o.sha256));
        break;
      default: {
        if (r.try_null()) break;
        CADREM_ASSIGN(uint64_t v, r.uint64());
        if (v > UINT32_MAX) return fail(kErrProtocolInvalid);
        o.chunk_bytes = static_cast<uint32_t>(v);
        break;
      }
    }
  }
  out = std::move(o);
  return ok();
}

Result<ControlEnvelope> read_envelope(ByteView message) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "offset", "prefixSHA256", "protocol", "kind", "role", "transferId", "reason", "offer"};
  ControlEnvelope e;
  json::Reader r(message);
  CADREM_TRY(r.begin_object());
  while (true) {
    CADREM_ASSIGN(auto key, r.next_key());
    if (!key) break;
    auto i = match_key(*key, kNames);
    if (!i) return fail(kErrProtocolInvalid);
    switch (*i) {
      case 0:
        CADREM_TRY(read_u64(r, e.offset));
        break;
      case 1:
        CADREM_TRY(read_string(r, e.prefix_sha256));
        break;
      case 2:
        CADREM_TRY(read_string(r, e.protocol));
        break;
      case 3:
        CADREM_TRY(read_string(r, e.kind));
        break;
      case 4:
        CADREM_TRY(read_string(r, e.role));
        break;
      case 5:
        CADREM_TRY(read_string(r, e.transfer_id));
        break;
      case 6:
        CADREM_TRY(read_string(r, e.reason));
        break;
      default:
        CADREM_TRY(read_offer(r, e.offer));
        break;
    }
  }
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
  if (out.size() > kMaxControlRecord) return fail(kErrProtocolInvalid);
  return out;
}

Result<ControlEnvelope> decode_control(ByteView message) {
  if (message.empty() || message.size() > kMaxControlRecord) return fail(kErrProtocolInvalid);
  auto e = read_envelope(message);
  if (!e) return fail(kErrProtocolInvalid);
  if (e->protocol != kProtocol || e->kind.empty()) return fail(kErrProtocolInvalid);
  return e;
}

bool has_capability(std::string_view reason, std::string_view token) {
  if (reason == token) return true;
  while (true) {
    size_t comma = reason.find(',');
    if (reason.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) return false;
    reason.remove_prefix(comma + 1);
  }
}

}  // namespace cadrem::filetransfer
