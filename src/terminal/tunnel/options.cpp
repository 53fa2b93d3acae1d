/*
 * Turns command-line text into checked endpoints and limits, and endpoints back into text, without
 * resolving names or keeping any state. The two option parsers hand address text to one exact
 * endpoint parser, then ask the resource record whether the address suits the feature. Numbers and
 * addresses are checked as text first and converted afterwards, so a sign, a space or trailing
 * characters cannot slip past the conversion. An IPv4-mapped IPv6 address is refused on the way
 * in, but the formatters still have a text form for it.
 */
#include "terminal/tunnel/options.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "core/duration.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

// An empty string is not a number. Callers rely on this check before from_chars, whose stopping
// position they do not look at.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four decimal octets, none with a leading zero.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The last octet takes all that is left, so a fifth part stays inside it: 1.2.3.4.5 leaves
    // "4.5", which the digit check refuses.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // Three digits at most keep the value at 999 or below, so the conversion cannot overflow and
    // the range test is enough.
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    unsigned v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return out;
}

// True for ::ffff:a.b.c.d. The length is tested first so that memcmp never reads past a shorter
// address.
bool is_ipv4_mapped(const Bytes& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.size() == 16 && std::memcmp(a.data(), kPrefix, 12) == 0;
}

// Plain comparisons, so the answer does not depend on the locale.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<featurecap::Profile> require_tunnel_profile(Feature feature) {
  if (feature != kFeatureTcp && feature != kFeatureSsh) return fail(kErrArgumentsInvalid);
  auto p = featurecap::require_profile(feature);
  if (!p) return fail(kErrArgumentsInvalid);
  // A known feature number is not enough: its profile must also promise the lane and the path that
  // the tunnel runs on.
  if (p->lane_policy != featurecap::kLaneStreamReliableOrdered ||
      p->path_policy != featurecap::kPathDirectOnly)
    return fail(kErrArgumentsInvalid);
  return std::move(*p);
}

std::string feature_name(Feature feature) {
  if (auto p = featurecap::profile_for(feature)) return p->name;
  return "unknown-" + std::to_string(feature);
}

Result<Descriptor> parse_exact_endpoint(std::string_view text) {
  if (text.empty() || blank(text.front()) || blank(text.back())) return fail(kErrArgumentsInvalid);
  if (text.find_first_of("*/") != std::string_view::npos) return fail(kErrArgumentsInvalid);
  // The last colon separates the port, since an IPv6 host has colons of its own. For "[::1]" alone
  // that leaves "1]" as the port, which is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(kErrArgumentsInvalid);
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  if (!is_digits(port_text) || port_text.size() > 5) return fail(kErrArgumentsInvalid);
  uint32_t port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port == 0 || port > 65535) return fail(kErrArgumentsInvalid);

  Descriptor d;
  d.port = port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton refuses zones, prefixes and bare IPv4 text inside the brackets.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return fail(kErrArgumentsInvalid);
    d.address.assign(a6.s6_addr, a6.s6_addr + 16);
    if (is_ipv4_mapped(d.address)) return fail(kErrArgumentsInvalid);
    d.address_family = tcpresource::kFamilyIpv6;
  } else {
    // An IPv6 address without brackets also lands here and fails as IPv4.
    auto a4 = parse_ipv4(host);
    if (!a4) return fail(kErrArgumentsInvalid);
    d.address.assign(a4->begin(), a4->end());
    d.address_family = tcpresource::kFamilyIpv4;
  }
  if (!tcpresource::validate(d)) return fail(kErrArgumentsInvalid);
  return d;
}

Result<uint32_t> parse_uint32_argument(const std::vector<std::string>& args, size_t index) {
  if (index >= args.size()) return fail(kErrArgumentsInvalid);
  const std::string& s = args[index];
  if (!is_digits(s)) return fail(kErrArgumentsInvalid);
  // Parsed in 64 bits so that 4294967296 is read in full and then refused by the range test, not
  // cut down to 0. Longer numbers that overflow 64 bits are reported through ec.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > std::numeric_limits<uint32_t>::max())
    return fail(kErrArgumentsInvalid);
  return static_cast<uint32_t>(v);
}

// Walks the arguments in pairs of flag and value. Each flag's branch also requires that it has not
// been seen, so a repeated flag falls through to the last branch and is refused like an unknown
// one.
Result<ProvideOptions> parse_provide_options(const std::vector<std::string>& args,
                                             Feature feature) {
  CADREM_ASSIGN(featurecap::Profile profile, require_tunnel_profile(feature));
  ProvideOptions o;
  o.feature = feature;
  // Defaults used when the flags are absent. The profile's maximums are applied only to values
  // given on the command line.
  o.max_streams = feature == kFeatureTcp ? 4 : 2;
  o.max_bytes = feature == kFeatureTcp ? 67108864u : 16777216u;
  bool target = false, expires = false, bytes = false, streams = false;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return fail(kErrArgumentsInvalid);
    const std::string& value = args[i + 1];
    if (flag == "--target" && !target) {
      target = true;
      CADREM_ASSIGN(o.target, parse_exact_endpoint(value));
      if (!tcpresource::validate_for_feature(feature, o.target)) return fail(kErrArgumentsInvalid);
    } else if (flag == "--expires" && !expires) {
      expires = true;
      auto d = parse_duration(value);
      // The count is in nanoseconds, so the remainder test keeps whole seconds only: 90.5s leaves
      // 500000000 and is refused. The cast below therefore loses nothing.
      if (!d || *d < kMinDuration || *d > kMaxDuration || d->count() % 1'000'000'000 != 0)
        return fail(kErrArgumentsInvalid);
      o.duration = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (flag == "--max-bytes" && !bytes) {
      bytes = true;
      CADREM_ASSIGN(o.max_bytes, parse_uint32_argument(args, i + 1));
      if (o.max_bytes == 0 || o.max_bytes > profile.maximum_bytes)
        return fail(kErrArgumentsInvalid);
    } else if (flag == "--max-streams" && !streams) {
      streams = true;
      CADREM_ASSIGN(o.max_streams, parse_uint32_argument(args, i + 1));
      if (o.max_streams == 0 || o.max_streams > profile.maximum_streams)
        return fail(kErrArgumentsInvalid);
    } else {
      return fail(kErrArgumentsInvalid);
    }
  }
  if (!target) return fail(kErrArgumentsInvalid);
  return o;
}

Result<JoinOptions> parse_join_options(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--listen") return fail(kErrArgumentsInvalid);
  CADREM_ASSIGN(Descriptor d, parse_exact_endpoint(args[1]));
  // The parser accepts any usable address; this narrows it to the ones a local listener may bind.
  if (!tcpresource::validate_for_feature(kFeatureListen, d)) return fail(kErrArgumentsInvalid);
  return JoinOptions{std::move(d)};
}

std::string format_address(const Bytes& a) {
  char buf[64];
  if (a.size() == 4 || is_ipv4_mapped(a)) {
    // The last four bytes hold the IPv4 address in both forms: offset 0 of 4 bytes, offset 12 of
    // 16.
    const uint8_t* p = a.data() + (a.size() - 4);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  if (a.size() != 16) return "invalid";
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // RFC 5952 §4.2: the longest run of two or more zero groups, the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so an equal run found later does not replace the first. Without a run of
    // two or more, best stays -1 and no group is skipped below.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment covers the last group of the run. For ::1 the run is groups 0 to
      // 6: i goes to 6, then to 7, and group 7 is written straight after the "::".
      i += best_len - 1;
      continue;
    }
    // No separator at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string format_endpoint(const Descriptor& d) {
  // Checked here as well as in format_address, so that a bad length gives the bare word with no
  // brackets or port around it.
  if (d.address.size() != 4 && d.address.size() != 16) return "invalid";
  std::string addr = format_address(d.address);
  // Brackets keep the address's colons apart from the port's. A mapped address is written as IPv4
  // and needs none.
  bool v4 = d.address.size() == 4 || is_ipv4_mapped(d.address);
  return (v4 ? addr : "[" + addr + "]") + ":" + std::to_string(d.port);
}

// Unlike the formatters, this trusts neither the family nor the length alone: both must agree
// before a network name is chosen.
Result<NumericEndpoint> numeric_endpoint(const Descriptor& d) {
  if (d.address_family == tcpresource::kFamilyIpv4 && d.address.size() == 4)
    return NumericEndpoint{format_address(d.address), "tcp4"};
  if (d.address_family == tcpresource::kFamilyIpv6 && d.address.size() == 16 &&
      !is_ipv4_mapped(d.address))
    return NumericEndpoint{format_address(d.address), "tcp6"};
  return fail(kErrEndpointInvalid);
}

}  // namespace cadrem::tunnel
