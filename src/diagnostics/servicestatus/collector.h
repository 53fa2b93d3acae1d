// The service status collector: one read-only reading of the program's own systemd unit,
// "cadrem.service", mapped to the six status values and sealed by the stream's Sender. It never
// calls a method that changes a unit and takes no unit name from anyone. A reading that fails is
// sealed as unavailable with its reason; only cancellation, a missing collect function or
// sealer, a failed clean-up and the sealer's own refusals reach the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace cadrem::servicestatus {

inline constexpr std::string_view kErrCleanupFailed = "SERVICE_STATUS_CLEANUP_FAILED";
inline constexpr std::string_view kErrSourceUnavailable = "SERVICE_STATUS_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kErrSourceInvalid = "SERVICE_STATUS_SOURCE_INVALID";
inline constexpr std::string_view kErrManagerUnavailable = "SERVICE_STATUS_MANAGER_UNAVAILABLE";
inline constexpr std::string_view kErrPermissionDenied = "SERVICE_STATUS_PERMISSION_DENIED";
inline constexpr std::string_view kErrNotInstalled = "SERVICE_STATUS_NOT_INSTALLED";
inline constexpr std::string_view kErrSourceTimeout = "SERVICE_STATUS_SOURCE_TIMEOUT";
inline constexpr std::string_view kErrSourceCanceled = "SERVICE_STATUS_SOURCE_CANCELED";
inline constexpr std::string_view kErrSourceOutputTooLarge =
    "SERVICE_STATUS_SOURCE_OUTPUT_TOO_LARGE";
inline constexpr std::string_view kErrClosed = "SERVICE_STATUS_SOURCE_CLOSED";
inline constexpr std::string_view kErrCollectionCanceled = "SERVICE_STATUS_COLLECTION_CANCELED";
inline constexpr std::string_view kErrSealerInvalid = "SERVICE_STATUS_SEALER_INVALID";

inline constexpr std::string_view kUnitName = "cadrem.service";

// What the unit's properties say, as systemd reports them.
struct UnitState {
  std::string load_state;
  std::string active_state;
  std::string result;
  int32_t exec_main_status = 0;
  std::string unit_file_state;
  uint32_t restarts = 0;
};

// Available values of a loaded unit.
Values values_from_unit(const UnitState& u);
// (2, reason, 1 for reason 1 and 7 otherwise, 4, 4, 0).
Values unavailable_values(uint32_t reason);
// The reason an error of a collect function stands for (1 to 5).
uint32_t reason_for(const Error& e);
// A context that has ended, as a source error: cancelled, timed out or otherwise invalid.
Error context_source_error(const cadrem::Context& ctx);

// The unit's properties from systemd on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), each
// call bounded by the context's deadline; valid values or an error, never both.
Result<Values> collect_with_context(const cadrem::Context& ctx);

class Adapter {
 public:
  using Collect = std::function<Result<Values>(const cadrem::Context&)>;
  using Seal = std::function<Result<Bytes>(const Values&)>;

  Adapter() : collect_(collect_with_context) {}
  explicit Adapter(Collect collect) : collect_(std::move(collect)) {}

  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const;
  Result<Bytes> collect_and_seal(const cadrem::Context& ctx, Sender& sender) const {
    return collect_and_seal(ctx, [&](const Values& v) { return sender.seal_values(v); });
  }

 private:
  Collect collect_;
};

}  // namespace cadrem::servicestatus
