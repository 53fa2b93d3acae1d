// The service's file transfers: the file-transfer manager, made on the first call after the
// startup gate passed, and the one rule the service adds to it: a received file is written only
// to the path the user picked in the service's own save dialog for that very offer, within five
// minutes, once.
//
// mu_ guards the manager reference and the consents; it is never held during a dialog, a key
// fetch or a call into the manager, except for the session check that records a consent and the
// close of a manager that lost the creation race. A new manager is kept under the gate's
// keep_if_current, whose lock comes before mu_.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/manager.h"

namespace cadrem::desktopcontrol {

struct ServiceConfig;
class StartupGate;
class AppWindow;

inline constexpr std::string_view kFileConsentRequired = "FILE_TRANSFER_CONSENT_REQUIRED";
inline constexpr std::string_view kFileSessionClosed = "FILE_TRANSFER_SESSION_CLOSED";
inline constexpr std::string_view kFileSessionUnknown = "FILE_TRANSFER_SESSION_UNKNOWN";
inline constexpr std::string_view kFileSourceCancelled = "FILE_TRANSFER_SOURCE_CANCELLED";
inline constexpr std::string_view kFileDestinationCancelled = "FILE_TRANSFER_DESTINATION_CANCELLED";
inline constexpr auto kFileConsentLifetime = std::chrono::seconds(300);

// The save-dialog choices by session and transfer. Not locked: its owner's lock covers it.
class FileConsents {
 public:
  explicit FileConsents(const SteadyClock& clock) : clock_(clock) {}

  // Replaces the choice for that offer (expiring 300 s from now); drops the expired ones.
  void record(std::string_view session, std::string_view transfer, std::string path);
  // Removes the choice for that offer whatever follows; true when there was one for exactly this
  // path, byte for byte, that has not expired.
  bool take(std::string_view session, std::string_view transfer, std::string_view path);
  void drop(std::string_view session, std::string_view transfer);
  // Every choice of the session, and of no other (even one whose id it begins).
  void drop_session(std::string_view session);
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  struct Destination {
    std::string path;
    SteadyTime expires;
  };
  // The session id, a NUL, the transfer id.
  static std::string key(std::string_view session, std::string_view transfer);

  const SteadyClock& clock_;
  std::map<std::string, Destination, std::less<>> map_;
};

class FileTransfers {
 public:
  FileTransfers(const ServiceConfig& config, StartupGate& gate, AppWindow& window);
  ~FileTransfers() { stop(); }
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // The manager, made when there is none.
  Result<std::shared_ptr<filetransfer::Manager>> manager();
  std::shared_ptr<filetransfer::Manager> manager_if_any();
  // Forgets the manager with every consent, then closes it.
  void stop();

  // The methods that touch the consents.
  Result<std::string> choose_destination(const std::string& session, const std::string& transfer);
  Status accept(const std::string& session, const std::string& transfer, const std::string& target);
  void drop(const std::string& session, const std::string& transfer);
  Result<std::shared_ptr<filetransfer::Manager>> drop_session(const std::string& session);

 private:
  const ServiceConfig& config_;
  StartupGate& gate_;
  AppWindow& window_;
  Mutex mu_;
  std::shared_ptr<filetransfer::Manager> manager_ GUARDED_BY(mu_);
  // The gate pass's; a manager whose context ended is made again.
  Context manager_ctx_ GUARDED_BY(mu_);
  FileConsents consents_ GUARDED_BY(mu_);
};

}  // namespace cadrem::desktopcontrol
