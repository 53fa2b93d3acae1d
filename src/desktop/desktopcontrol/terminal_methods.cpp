// Terminal preflight and account methods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/rfc3339.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/terminal.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopcontrol {

namespace {

// Turns option text into a preflight report or a canonical endpoint, and verifies and revokes
// terminal accounts. Both preflight paths read the options, resolve a backend, then probe the port
// if one is set; check_terminal puts a failure in its result, while resolve_terminal_endpoint
// returns it as an error. Verified credentials collect in TerminalCredentials until revoke_all
// passes them on for revocation.
std::string after_last_backslash(const std::string& s) {
  size_t at = s.rfind('\\');
  return at == std::string::npos ? s : s.substr(at + 1);
}

std::string check_code(const Error& e) {
  // The match is by substring and the first hit wins, so the order of the pairs matters: a text
  // holding both ACCOUNT and DIRECTORY gives TERMINAL_ACCOUNT_VERIFY_REQUIRED.
  std::string text = e.text();
  for (auto [needle, code] : {std::pair<std::string_view, std::string_view>{
                                  "ACCOUNT", "TERMINAL_ACCOUNT_VERIFY_REQUIRED"},
                              {"ELEVATED", "TERMINAL_ELEVATED_ENDPOINT_DENIED"},
                              {"DIRECTORY", "TERMINAL_DIRECTORY_INVALID"},
                              {"OPTIONS", "TERMINAL_OPTIONS_INVALID"},
                              {"UNSUPPORTED", "TERMINAL_PLATFORM_UNSUPPORTED"}}) {
    if (text.find(needle) != std::string::npos) return std::string(code);
  }
  return "TERMINAL_UNAVAILABLE";
}

// Shared by the check and the endpoint path, so both judge options by the same fields; the port
// plays no part here and is probed separately.
Result<std::shared_ptr<sshterminal::Backend>> backend_for(const terminalsession::Options& o) {
  return sshterminal::resolve_backend(o.shell, o.directory, o.credential, o.account_id, false);
}

// ---- bound methods ----

Result<TerminalCheck> CheckTerminal(TerminalContext& c, std::string options) {
  return check_terminal(c.settings, c.config.wall, options);
}

// A port out of range is an answer, not an error: 70000 comes back as port 70000 with available
// false.
Result<TerminalPort> CheckTerminalPort(int64_t port) {
  return TerminalPort{port, terminal_port_available(port)};
}

Result<TerminalAccountVerification> VerifyTerminalAccount(TerminalContext& c, std::string options,
                                                          std::string account_id,
                                                          SecretBytes password) {
  // Options are read before the password is used, so bad option text fails first. Only their shell
  // is taken; the account comes from account_id.
  CADREM_ASSIGN(auto o, terminal_options(c.settings, options));
  CADREM_ASSIGN(auto verified,
                sshterminal::verify_account(c.window.application_context(), c.config.steady,
                                            account_id, password.view(), o.shell, ""));
  // Reached only once verification has succeeded, so a failed attempt leaves nothing to revoke.
  c.credentials.remember(verified.id);
  return TerminalAccountVerification{verified.id, after_last_backslash(verified.details.account),
                                     verified.details.directory};
}

// The id stays in TerminalCredentials, which this method does not touch, so revoke_all may pass
// the same id on again.
Status RevokeTerminalAccount(std::string credential) {
  sshterminal::revoke_account(credential);
  return ok();
}

Result<std::string> PickTerminalDirectory(TerminalContext& c) {
  FileDialog d;
  d.title = "Cadrem";
  return c.window.show_dialog(DialogKind::kFolder, d);
}

}  // namespace

void TerminalCredentials::remember(std::string id) {
  MutexLock lock(mu_);
  ids_.push_back(std::move(id));
}

void TerminalCredentials::revoke_all() {
  std::vector<std::string> ids;
  {
    // The list is swapped out under the lock and revoked after it is released, so a slow
    // revocation never blocks remember. A second call finds only ids added since.
    MutexLock lock(mu_);
    ids.swap(ids_);
  }
  for (const auto& id : ids) sshterminal::revoke_account(id);
}

void write_json(json::Writer& w, const TerminalCheck& c) {
  w.begin_object().key("accounts").begin_array();
  // Each account is already JSON text, so it goes in raw; writing it as a string would quote it.
  for (const auto& a : c.accounts) w.raw(sshterminal::local_account_json(a));
  w.end_array()
      .member("accountID", c.account_id)
      .member("ready", c.ready)
      .member("code", c.code)
      .member("account", c.account)
      .member("directory", c.directory)
      .member("checkedAt", c.checked_at)
      .end_object();
}

void write_json(json::Writer& w, const TerminalPort& p) {
  w.begin_object().member("port", p.port).member("available", p.available).end_object();
}

void write_json(json::Writer& w, const TerminalAccountVerification& v) {
  w.begin_object()
      .member("credential", v.credential)
      .member("account", v.account)
      .member("directory", v.directory)
      .end_object();
}

std::string options_json(const terminalsession::Options& o) {
  json::Writer w;
  w.begin_object();
  if (!o.account_id.empty()) w.member("accountID", o.account_id);
  if (o.port != 0) w.member("port", static_cast<int64_t>(o.port));
  if (!o.credential.empty()) w.member("credential", o.credential);
  // These four are written even when empty or zero, unlike the three above.
  w.member("shell", o.shell)
      .member("directory", o.directory)
      .member("minutes", static_cast<int64_t>(o.minutes))
      .member("note", o.note)
      .end_object();
  return w.str();
}

Result<terminalsession::Options> terminal_options(SettingsFiles& settings, std::string_view text) {
  terminalsession::Options o;
  if (text.empty() || text == "default") {
    o.shell = "default";
    o.minutes = 15;
  } else {
    CADREM_ASSIGN(o, terminalsession::parse_options(text));
  }
  // Parsed options that name "default" are replaced here too. A setting of "zsh" gives "zsh"; an
  // empty one gives "bash".
  if (o.shell == "default") {
    std::string shell = settings.terminal_shell();
    o.shell = shell.empty() ? "bash" : shell;
  }
  return o;
}

TerminalCheck check_terminal(SettingsFiles& settings, const Clock& wall, std::string_view text) {
  TerminalCheck c;
  // Time, accounts and the current account are filled in before anything can fail, so the early
  // returns below still carry them. If several accounts are current, the last one wins.
  c.checked_at = format_rfc3339(wall.now());
  c.accounts = sshterminal::local_accounts();
  for (const auto& a : c.accounts) {
    if (a.current) c.account_id = a.id;
  }
  auto o = terminal_options(settings, text);
  if (!o) {
    c.code = check_code(o.error());
    return c;
  }
  auto backend = backend_for(*o);
  if (!backend) {
    c.code = check_code(backend.error());
    return c;
  }
  auto details = sshterminal::backend_details(**backend);
  // Set before the port probe, so a check that fails on the port alone still reports account and
  // directory.
  c.account = after_last_backslash(details.account);
  c.directory = details.directory;
  c.ready = true;
  if (o->port != 0 && !terminal_port_available(o->port)) {
    c.ready = false;
    c.code = std::string(kTerminalPortUnavailable);
  }
  return c;
}

Result<std::string> resolve_terminal_endpoint(SettingsFiles& settings, std::string_view endpoint) {
  // The prefix is optional, so both bare options and an endpoint that already has it are accepted;
  // the prefix alone reads as empty options.
  if (endpoint.starts_with(terminalsession::kEndpointPrefix)) {
    endpoint.remove_prefix(terminalsession::kEndpointPrefix.size());
  }
  CADREM_ASSIGN(auto o, terminal_options(settings, endpoint));
  // Only whether a backend resolves matters here; the backend itself is dropped.
  CADREM_TRY(backend_for(o));
  if (o.port != 0 && !terminal_port_available(o.port)) return fail(kTerminalPortUnavailable);
  return std::string(terminalsession::kEndpointPrefix) + options_json(o);
}

bool terminal_port_available(int64_t port) {
  // Must come before the cast to uint16_t, which would wrap 65537 to 1. Zero is refused because
  // bind would then pick any free port and prove nothing.
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // False can also mean that no socket could be made, not just that the port is taken.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The folder dialog and account verification carry kRequiresAccess; the two checks and revocation
// are registered without it.
void register_terminal_methods(MethodTable& t, TerminalContext& c) {
  t.add(method("CheckTerminal", &CheckTerminal, c));
  t.add(method("CheckTerminalPort", &CheckTerminalPort));
  t.add(method("PickTerminalDirectory", &PickTerminalDirectory, c, kRequiresAccess));
  t.add(method("RevokeTerminalAccount", &RevokeTerminalAccount));
  t.add(method("VerifyTerminalAccount", &VerifyTerminalAccount, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
