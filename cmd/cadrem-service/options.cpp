/*
 * Turns the command line into a ServiceOptions and supplies the help text and the default key
 * path. Parsing walks the arguments once, sends numeric values through one range-checked reader,
 * stores the others as plain text, and stops at the first error with the option concerned. Values
 * that depend on the whole line are settled after the walk. No file or socket is touched here, so
 * an unusable address or certificate only shows when the service starts.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace cadrem::service {
namespace {

// The help text spells this factor out as "four of them", so both must change together. With the
// default message size it gives 4 * 65536 = 262144 bytes, exactly the default queue bound, so only
// a larger --max-message-bytes raises that bound.
constexpr size_t kQueuedLargestMessages = 4;

// Takes decimal digits only: from_chars skips no leading space and accepts neither a plus sign
// nor, for an unsigned type, a minus sign. Both bounds are inclusive.
Result<uint64_t> number(const std::string& option, const std::string& text, uint64_t min,
                        uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "80x" parses as 80 but stops at the x. A number too large
  // for 64 bits is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return fail(kUsageInvalid, option);
  }
  return v;
}

}  // namespace

std::string usage() {
  return "usage: cadrem-service [options]\n"
         "  --listen ADDRESS           IP address to listen on (default 127.0.0.1); plain\n"
         "                             HTTP is served on loopback addresses only\n"
         "  --port N                   TCP port (default " +
         std::to_string(kDefaultPort) +
         "; 0 picks a free one). The port is\n"
         "                             printed on standard output as the first line\n"
         "  --tls-cert FILE            PEM certificate chain: serve HTTPS/WSS\n"
         "  --tls-key FILE             PEM private key of the certificate\n"
         "  --issuer-key FILE          issuer key file, created owner-only when absent\n"
         "                             (default $XDG_DATA_HOME/cadrem-service/issuer-key.json)\n"
         "  --max-rooms N              rooms open at once (default 1024)\n"
         "  --max-message-bytes N      largest relayed message (default 65536, at most\n"
         "                             1048576); a member's queue holds four of them\n"
         "  --member-queue N           messages queued per member (default 256)\n"
         "  --idle-timeout SECONDS     close members silent this long (default 600)\n"
         "  --credential-lifetime SECONDS  credential lifetime, at most 120 (default 60)\n";
}

Result<std::string> default_issuer_key_path() {
  std::string base;
  // A relative or empty XDG_DATA_HOME counts as unset, and HOME must be absolute too, so this
  // default never depends on the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    return fail(kUsageInvalid, "no HOME for the issuer key; give --issuer-key");
  }
  return base + "/cadrem-service/issuer-key.json";
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  ServiceOptions& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Handled before a value is taken, as help has none. The walk goes on, so a bad option after
    // --help is still an error.
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(kUsageInvalid, a);
    // Taken as it stands, even if it looks like an option: "--listen --port" sets the address to
    // "--port". A repeated option overwrites its earlier value.
    const std::string& v = args[++i];
    if (a == "--listen") {
      o.listen_address = v;
    } else if (a == "--port") {
      CADREM_ASSIGN(uint64_t n, number(a, v, 0, 65535));
      o.port = static_cast<uint16_t>(n);
    } else if (a == "--tls-cert") {
      o.tls_cert_file = v;
    } else if (a == "--tls-key") {
      o.tls_key_file = v;
    } else if (a == "--issuer-key") {
      o.issuer_key_file = v;
    } else if (a == "--max-rooms") {
      CADREM_ASSIGN(o.max_rooms, number(a, v, 1, 1'000'000));
    } else if (a == "--max-message-bytes") {
      CADREM_ASSIGN(o.max_message_bytes, number(a, v, 1, 1 << 20));
    } else if (a == "--member-queue") {
      CADREM_ASSIGN(o.member_queue, number(a, v, 1, 1'000'000));
    } else if (a == "--idle-timeout") {
      CADREM_ASSIGN(uint64_t n, number(a, v, 1, 86'400));
      o.idle_timeout = std::chrono::seconds(n);
    } else if (a == "--credential-lifetime") {
      CADREM_ASSIGN(uint64_t n, number(a, v, 1, 120));
      o.credential_lifetime_sec = static_cast<uint32_t>(n);
    } else {
      return fail(kUsageInvalid, a);
    }
  }
  // A member's queue holds a few of the largest messages, whatever their size.
  o.member_queue_bytes =
      std::max(o.member_queue_bytes, kQueuedLargestMessages * o.max_message_bytes);
  // Help has to work without a home directory, so the lookup, which can fail, is skipped for it.
  if (o.issuer_key_file.empty() && !out.help) {
    CADREM_ASSIGN(o.issuer_key_file, default_issuer_key_path());
  }
  return out;
}

}  // namespace cadrem::service
