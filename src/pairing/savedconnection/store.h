// The saved-connection store: this device's Ed25519 identity and up to 128 grants, in one file
// sealed for the current user inside an owner-only folder. Every operation is a whole cycle of
// lock, read, unseal, check, act and (when something changed) seal and replace, then unlock; the
// in-process mutex is taken before the lock file, and the lock file keeps every Store value of
// the folder apart, in this process and in others.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "pairing/savedconnection/grant.h"

namespace cadrem::savedconnection {

inline constexpr const char* kStoreFolderName = "saved-connections-v1";
inline constexpr const char* kStoreFileName = "saved-connections.dpapi";
inline constexpr const char* kLockFileName = "store.lock";
inline constexpr size_t kMaxDocumentSize = 524'288;

class Store {
 public:
  // Checks the folder name only (kErrStore for a blank name or the root); touches nothing on
  // disk. The clock must outlive the store.
  static Result<Store> open(std::string_view dir, const Clock& clock);

  const std::string& dir() const { return dir_; }

  // This device's 64-byte Ed25519 private key (seed then public key). The first call creates
  // the folder, the lock file and the store with a new identity; every call makes the folder
  // owner-only again.
  Result<SecretBytes> identity();
  // Every grant, in stored order, paused, revoked and expired ones included. No store: none.
  Result<std::vector<Grant>> list();
  // The grant with this id when it is usable now; kErrDenied otherwise.
  Result<Grant> get(std::string_view id);
  // Adds a new grant.
  Status put(const Grant& grant);
  // "pause", "resume" or "revoke".
  Status set_state(std::string_view id, std::string_view action);
  // Records the first successful authentication with a usable grant: it is no longer pending.
  Status confirm(std::string_view id);

 private:
  Store(std::string dir, const Clock& clock)
      : dir_(std::move(dir)), mu_(std::make_shared<std::mutex>()), clock_(&clock) {}
  template <typename T, typename Body>
  Result<T> locked(bool create, Body&& body);
  int64_t now() const { return clock_->unix_seconds(); }

  std::string dir_;
  std::shared_ptr<std::mutex> mu_;  // copies of one Store share it
  const Clock* clock_;
};

}  // namespace cadrem::savedconnection
