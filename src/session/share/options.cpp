/*
 * Turns the argument list and a connect URL into one Options value or one error. Each option is
 * checked as it is read from left to right, and the rule that joins two options waits until the
 * loop is over, so their order is free. The URL comes last, which means bad arguments are reported
 * ahead of a bad URL. Hosts are judged by their spelling alone, with no name lookup.
 */
#include "session/share/options.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/duration.h"
#include "peer/nativepairing/origins.h"
#include "peer/rendezvous/url.h"
#include "session/share/errors.h"

namespace cadrem::share {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::chrono::seconds> parse_expires(std::string_view text) {
  auto d = parse_duration(text);
  if (!d) return fail(kErrArgumentsInvalid);
  // The count is in nanoseconds, so "90.5s" leaves a remainder of 500,000,000 and is refused. This
  // also makes the cast below exact.
  if (*d < kMinDuration || *d > kMaxDuration || d->count() % 1'000'000'000 != 0) {
    return fail(kErrArgumentsInvalid);
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

}  // namespace

std::string default_connect_url() {
  return "https://" + std::string(nativepairing::kWebHost) + "/connect";
}

std::string duration_text(std::chrono::seconds d) { return format_duration(d); }

Result<Options> parse_options(const std::vector<std::string>& args, std::string_view connect_url) {
  Options o;
  o.connect_url = connect_url.empty() ? default_connect_url() : std::string(connect_url);
  bool log_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--v2") {
      if (o.v2) return fail(kErrArgumentsInvalid);
      o.v2 = true;
      continue;
    }
    if (a != "--allow" && a != "--expires" && a != "--diagnostic-log") {
      return fail(kErrArgumentsInvalid);
    }
    if (i + 1 >= args.size()) return fail(kErrArgumentsInvalid);
    // Takes the next argument whatever it looks like: in "--expires --v2" the text "--v2" is read
    // as the duration and fails.
    const std::string& value = args[++i];
    if (a == "--allow") {
      // Checked but not stored, so repeating it is harmless.
      if (value != "message" && value != "message.v1") return fail(kErrArgumentsInvalid);
    } else if (a == "--expires") {
      CADREM_ASSIGN(o.duration, parse_expires(value));
    } else {
      if (log_seen) return fail(kErrArgumentsInvalid);
      log_seen = true;
      auto catalog = logtail::new_catalog({{logtail::kSourceIdentifier, value}});
      if (!catalog) return fail(kErrArgumentsInvalid);
      o.log_catalog = std::move(*catalog);
    }
  }
  // Checked after the loop so that "--v2" may also follow the log option.
  if (o.log_catalog && !o.v2) return fail(kErrArgumentsInvalid);
  CADREM_TRY(validate_connect_url(o.connect_url));
  return o;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z is the IPv4 loopback range in IPv6 form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Status validate_connect_url(std::string_view url) {
  auto u = rendezvous::parse_url(url);
  if (!u) return fail(kErrConnectUrlInvalid);
  if (u->userinfo || u->query || u->fragment || u->path != "/connect" || u->host.empty()) {
    return fail(kErrConnectUrlInvalid);
  }
  // Any written port is refused here, even 443, the https default.
  if (u->scheme == "https" && iequals(u->host, nativepairing::kWebHost) && !u->port) return ok();
  if (u->scheme == "http" && is_loopback_host(u->host)) return ok();
  return fail(kErrConnectUrlInvalid);
}

}  // namespace cadrem::share
