#include "desktop/desktopcontrol/error_codes.h"

#include <algorithm>
#include <optional>

#include "core/ascii.h"
#include "core/context.h"
#include "core/steady_clock.h"
#include "peer/rendezvous/transport.h"
#include "platform/net/fd.h"
#include "platform/net/tcp.h"

namespace cadrem::desktopcontrol {

const std::array<std::string_view, 44> kAllowedCodes = {
    // pairing
    "PAIRING_EXPIRED", "PAIRING_NOT_FOUND", "PAIRING_FEATURE_MISMATCH", "PAIRING_TRANSPORT_CLOSED",
    "PAIRING_INVITATION_EXPIRED", "PAIRING_ISSUER_UNAVAILABLE", "PAIRING_ISSUER_KEYS_INVALID",
    "PAIRING_SHORT_SECRET_UNAVAILABLE", "PAIRING_PERSISTENCE_NEGOTIATION_FAILED",
    // rendezvous and admission
    "RENDEZVOUS_CLOSED", "RENDEZVOUS_SOCKET_ERROR", "RENDEZVOUS_CONNECT_FAILED",
    "RENDEZVOUS_CONTROL_INVALID", "NATIVE_RENDEZVOUS_CLOSED", "NATIVE_ISSUER_REQUEST_REJECTED",
    "NATIVE_ISSUER_RESPONSE_INVALID", "NATIVE_ISSUER_RESPONSE_TOO_LARGE",
    "NATIVE_ADMISSION_ISSUER_UNKNOWN", "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID",
    // saved connections
    "SAVED_CONNECTION_EXPIRED", "SAVED_CONNECTION_TIMEOUT", "SAVED_CONNECTION_STORE_BUSY",
    "SAVED_CONNECTION_CAPACITY_REACHED", "SAVED_CONNECTION_PROTOCOL_INVALID",
    "SAVED_CONNECTION_AUTHENTICATION_FAILED",
    // terminal and SSH profile
    "TERMINAL_UNAVAILABLE", "TERMINAL_ACCOUNT_INVALID", "TERMINAL_PORT_UNAVAILABLE",
    "TERMINAL_CLOSED_BEFORE_READY", "SSH_PROFILE_CLOSED", "SSH_PROFILE_VERSION_MISMATCH",
    // network sharing
    "NETWORK_BYTE_LIMIT", "NETWORK_TARGET_INVALID",
    // screen
    "SCREEN_PEER_CLOSED", "SCREEN_WINDOW_GONE", "SCREEN_SOURCE_INVALID",
    "SCREEN_WINDOW_RENDER_UNAVAILABLE",
    // remote control
    "REMOTE_DESKTOP_UNAVAILABLE", "REMOTE_INPUT_CUSTODY_LIMIT", "REMOTE_INPUT_CUSTODY_INVALID",
    "REMOTE_SECURE_DESKTOP_DENIED", "REMOTE_TARGET_NOT_FOREGROUND",
    "REMOTE_ELEVATED_PROCESS_DENIED", "REMOTE_STOP_HOTKEY_UNAVAILABLE"};

// Not here: an address that does not parse (the caller's mistake), a refused WebSocket
// handshake (the server answered) and a closed WebSocket (the peer ended it).
const std::array<std::string_view, 5> kNetworkLayerCodes = {
    platform::kErrDialFailed, platform::kErrPollFailed, rendezvous::kHttpRequestFailed,
    rendezvous::kWebSocketDialFailed, rendezvous::kWebSocketIoFailed};

namespace {

bool has_line_code(std::string_view message, std::string_view code) {
  for (;;) {
    size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    if (line.substr(0, line.find(':')) == code) return true;
    if (end == std::string_view::npos) return false;
    message.remove_prefix(end + 1);
  }
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// The system's reasons (strerror, Asio, Beast) and our own wait all say so in these words.
bool reports_timeout(const Error& e) {
  if (e.is(kWaitTimeout)) return true;
  std::string detail = e.detail();
  for (char& c : detail) c = ascii_lower(c);
  return contains(detail, "timed out") || contains(detail, "timeout");
}

// The first error of the network layer in the chain or among the joined members, depth first.
const Error* find_network_error(const Error& e) {
  if (e.joined()) {
    for (const Error& m : e.members()) {
      if (const Error* found = find_network_error(m)) return found;
    }
    return nullptr;
  }
  if (listed(kNetworkLayerCodes, e.code())) return &e;
  if (const Error* cause = e.cause()) return find_network_error(*cause);
  return nullptr;
}

// Steps over the text alone; nothing when none decides.
std::optional<std::string> code_from_text(std::string_view text) {
  if (has_input_release_failure(text)) return std::string(kCodeReleaseFailed);
  if (has_input_release_pending(text)) return std::string(kCodeReleasePending);
  if (text == kContextCanceled) return std::string(kCodeCanceled);
  if (contains(text, kContextDeadlineExceeded) || contains(text, "i/o timeout")) {
    return std::string(kCodeTimeout);
  }
  if (contains(text, "dial tcp") || contains(text, "no such host")) {
    return std::string(kCodeNetworkError);
  }
  return std::nullopt;
}

// A public code reduces to itself, so a code stored once (a sanitised snapshot's error) keeps
// its meaning when it is reduced again.
constexpr std::array<std::string_view, 4> kOwnCodes = {kCodeCanceled, kCodeTimeout,
                                                       kCodeNetworkError, kCodeOperationFailed};

std::string allow_listed(std::string_view text) {
  std::string_view head = text.substr(0, text.find(':'));
  if (listed(kAllowedCodes, head) || listed(kOwnCodes, head)) return std::string(head);
  return std::string(kCodeOperationFailed);
}

}  // namespace

bool has_input_release_failure(std::string_view message) {
  return has_line_code(message, kCodeReleaseFailed);
}

bool has_input_release_pending(std::string_view message) {
  return has_line_code(message, kCodeReleasePending);
}

std::string connection_error_code(const Error& e) {
  const std::string text = e.text();
  if (auto c = code_from_text(text)) return *c;
  if (e.is(kContextCanceled)) return std::string(kCodeCanceled);
  if (e.is(kContextDeadlineExceeded)) return std::string(kCodeTimeout);
  if (const Error* net = find_network_error(e)) {
    return std::string(reports_timeout(*net) ? kCodeTimeout : kCodeNetworkError);
  }
  return allow_listed(text);
}

std::string connection_error_code(const Status& s) {
  if (s) return {};
  return connection_error_code(s.error());
}

std::string connection_error_code_of_text(std::string_view text) {
  if (text.empty()) return {};
  if (auto c = code_from_text(text)) return *c;
  return allow_listed(text);
}

}  // namespace cadrem::desktopcontrol
