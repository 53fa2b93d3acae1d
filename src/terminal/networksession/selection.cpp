#include "terminal/networksession/selection.h"

#include <arpa/inet.h>

#include <optional>
#include <set>

#include "core/json.h"
#include "platform/net/tcp.h"
#include "terminal/networksession/errors.h"

namespace cadrem::networksession {

namespace {
// A numeric loopback or private address; an IPv6 one comes in brackets, an IPv4 one without.
bool allowed_address(const std::string& host, bool bracketed) {
  if (bracketed) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
    const uint8_t* b = a.s6_addr;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback)) return true;
    return (b[0] & 0xFE) == 0xFC;  // fc00::/7; unspecified and multicast fall outside
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  const uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == (0xAC10 >> 4) || (v >> 16) == 0xC0A8;
}
}  // namespace

Result<std::vector<std::string>> parse_string_list(std::string_view text) {
  std::vector<std::string> out;
  CADREM_TRY(
      json::decode_strict(as_bytes(text), [&](json::Reader& r) { return json::read(r, out); }));
  return out;
}

Status validate(const std::vector<std::string>& targets) {
  if (targets.empty() || targets.size() > kMaxTargets) return fail(kTargetCount);
  std::set<std::string_view> seen;
  for (const auto& t : targets) {
    auto hp = platform::split_host_port(t);  // refuses port 0
    if (!hp || !allowed_address(hp->first, t.starts_with('[')) || !seen.insert(t).second) {
      return fail(kTargetInvalid);
    }
  }
  return ok();
}

Result<Selection> parse_selection_with_duration(std::string_view text) {
  if (text.size() > kMaxSelectionBytes || !text.starts_with(kSelectionPrefix)) {
    return fail(kTargetInvalid);
  }
  const std::string_view rest = text.substr(kSelectionPrefix.size());
  Selection sel;
  if (auto list = parse_string_list(rest)) {
    sel.targets = std::move(*list);
    CADREM_TRY(validate(sel.targets));
    return sel;
  }
  std::optional<int64_t> minutes, network_minutes;
  Status parsed = json::decode_strict(as_bytes(rest), [&](json::Reader& r) {
    if (r.peek().value_or(json::Type::kNull) != json::Type::kObject) {
      return Status(fail(json::kTypeInvalid));
    }
    return json::read_object(
        r,
        {{"targets", [&](json::Reader& x) { return json::read(x, sel.targets); }},
         {"allowRemote", [&](json::Reader& x) { return json::read(x, sel.allow_remote); }},
         {"minutes", [&](json::Reader& x) { return json::read(x, minutes); }},
         {"networkMinutes", [&](json::Reader& x) { return json::read(x, network_minutes); }}},
        true);
  });
  if (!parsed) return fail(kTargetInvalid);
  if (minutes && network_minutes && *minutes != *network_minutes) return fail(kDurationInvalid);
  sel.minutes = network_minutes ? *network_minutes : minutes.value_or(0);
  if (sel.minutes != 0 && sel.minutes != 60 && sel.minutes != 1440 && sel.minutes != 4320 &&
      sel.minutes != -1) {
    return fail(kDurationInvalid);
  }
  CADREM_TRY(validate(sel.targets));
  return sel;
}

}  // namespace cadrem::networksession
