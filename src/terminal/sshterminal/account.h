// Terminals under another local account. The program starts a second copy of its executable as
// that account through su (the account's own password, typed into su's terminal) and drives it
// over a private Unix socket; verified accounts wait in a small process-wide registry.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "terminal/sshterminal/backend.h"

namespace cadrem::sshterminal {

inline constexpr std::string_view kAccountHelperFlag = "--terminal-account-helper";
inline constexpr size_t kMaxAccountPassword = 512;
inline constexpr size_t kMaxAccountId = 184;
inline constexpr size_t kMaxVerifiedAccounts = 5;
inline constexpr auto kAccountExpiry = std::chrono::seconds(420);

// JSON keys "id" (the uid in decimal), "name", "current".
struct LocalAccount {
  std::string id;
  std::string name;
  bool current = false;
  friend bool operator==(const LocalAccount&, const LocalAccount&) = default;
};
std::string local_account_json(const LocalAccount& a);

// The current user first, then the ordinary accounts that can log in (uids within UID_MIN to
// UID_MAX of login.defs, a shell listed in /etc/shells that is not nologin or false).
std::vector<LocalAccount> local_accounts();

struct VerifiedAccountId {
  std::string id;  // 48 lower-case hexadecimal digits
  Details details;
};
// Starts and configures a helper for the account with its password, and registers it. The
// log-on and the helper's frames are bounded on `clock`, which outlives the account.
Result<VerifiedAccountId> verify_account(const Context& ctx, const SteadyClock& clock,
                                         std::string_view account_id, ByteView password,
                                         std::string_view shell, std::string_view directory);
// Removes and closes a verified account; an unknown identifier is ignored.
void revoke_account(std::string_view id);
// The registered back-end when identifier, shell and directory all match; with `consume` it
// leaves the registry and the caller must close it (by closing its process, or dropping it).
Result<std::shared_ptr<Backend>> verified_account(std::string_view id, std::string_view shell,
                                                  std::string_view directory, bool consume);
// The back-end for a terminal: a verified account's, or the current user's.
Result<std::shared_ptr<Backend>> resolve_backend(std::string_view shell, std::string_view directory,
                                                 std::string_view credential,
                                                 std::string_view account_id, bool consume);

// The helper mode: true when the arguments (after the program name) are the helper's, and the
// helper has run; the process must then end. Its waits are on `clock`.
bool handle_account_helper(std::span<const std::string> args, const SteadyClock& clock);

// The registry's expiry runs on this clock (tests give it a manual one).
void set_account_registry_clock(const SteadyClock* clock);

}  // namespace cadrem::sshterminal
