/*
 * Reads the state of one systemd unit over the system bus, maps it to status values and passes
 * them to a sealer. The adapter calls its collect function, by default collect_with_context, which
 * opens a connection for that one reading, fetches the properties one by one and maps and
 * validates the result. Failures travel as error codes until the adapter turns them into
 * unavailable values with a reason; cancellation and a failed clean-up are returned instead. The
 * context is checked before the reading, before each property and again before sealing, so a
 * result that arrives too late is dropped.
 */
#include "diagnostics/servicestatus/collector.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "platform/session/bus.h"

namespace cadrem::servicestatus {
namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

using Bus = platform::BusHandle;
using Message = platform::BusMessage;

// A failed call: a unit systemd does not know is no error but unavailable values (reason 1).
Error classify(int r, const sd_bus_error& e) {
  // The name is null when the failure set no D-Bus error, and a string_view must not be built from
  // null. That is also why the tests below look at the errno in `r` as well as at the name.
  const std::string_view name = e.name ? e.name : "";
  if (name == "org.freedesktop.systemd1.NoSuchUnit") return Error(kErrNotInstalled);
  if (name == SD_BUS_ERROR_ACCESS_DENIED || r == -EACCES || r == -EPERM) {
    return Error(kErrPermissionDenied);
  }
  if (name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_NO_REPLY || r == -ETIMEDOUT) {
    return Error(kErrSourceTimeout);
  }
  return Error(kErrManagerUnavailable);
}

// Borrows the bus, the context and the path and owns none of them, so it must not outlive them;
// read_unit declares it after all three.
class UnitReader {
 public:
  UnitReader(sd_bus* bus, const cadrem::Context& ctx, const char* path)
      : bus_(bus), ctx_(ctx), path_(path) {}

  // One Properties.Get, read-only; the call's time-out is what is left of the context. The value
  // is read from the reply while it lives (its strings are the reply's own).
  template <typename T>
  Status get(const char* interface, const char* property, const char* type, T* out) {
    if (ctx_.done()) return std::unexpected(context_source_error(ctx_));
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kManager, path_,
                                       "org.freedesktop.DBus.Properties", "Get") < 0) {
      return fail(kErrManagerUnavailable);
    }
    Message call(raw);
    if (sd_bus_message_append(call.get(), "ss", interface, property) < 0) {
      return fail(kErrManagerUnavailable);
    }
    uint64_t usec = 0;  // the bus's default
    if (auto left = ctx_.time_left()) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
      // sd_bus_call takes 0 to mean its default time-out, so a remainder under a microsecond must
      // not round down to it: 400 ns becomes 0 and is raised to 1. The clamp also keeps a negative
      // remainder from turning into a huge unsigned one.
      usec = uint64_t(std::max<int64_t>(us, 1));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply_raw = nullptr;
    const int r = sd_bus_call(bus_, call.get(), usec, &error, &reply_raw);
    Message reply(reply_raw);
    if (r < 0) {
      // Classify before freeing, because the error's name belongs to `error`.
      Error e = classify(r, error);
      sd_bus_error_free(&error);
      return std::unexpected(std::move(e));
    }
    if constexpr (std::is_same_v<T, std::string>) {
      const char* s = nullptr;
      // The read fails when the variant holds another type than `type`, so a property of an
      // unexpected type ends as an error and not as a misread value.
      if (sd_bus_message_read(reply.get(), "v", type, &s) < 0 || !s) {
        return fail(kErrManagerUnavailable);
      }
      *out = s;
    } else if (sd_bus_message_read(reply.get(), "v", type, out) < 0) {
      return fail(kErrManagerUnavailable);
    }
    return ok();
  }

 private:
  sd_bus* bus_;
  const cadrem::Context& ctx_;
  const char* path_;
};

Result<UnitState> read_unit(const cadrem::Context& ctx) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return fail(kErrManagerUnavailable);
  Bus bus(raw);
  char* path_raw = nullptr;
  // The encoding escapes characters that an object path can't hold: the dot is 0x2e, so
  // "cadrem.service" becomes "cadrem_2eservice". The result is allocated with malloc and is
  // therefore released with free.
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", std::string(kUnitName).c_str(),
                         &path_raw) < 0) {
    return fail(kErrSourceInvalid);
  }
  std::unique_ptr<char, decltype(&free)> path(path_raw, &free);
  UnitReader reader(bus.get(), ctx, path.get());
  UnitState u;
  CADREM_TRY(reader.get(kUnitInterface, "LoadState", "s", &u.load_state));
  // systemd can answer for a unit it has no file for, so a successful read does not prove that the
  // unit exists. Checking this first avoids mapping the placeholder's "inactive" to a stopped
  // service.
  if (u.load_state == "not-found") return fail(kErrNotInstalled);
  // Each property is a call of its own, so the unit may change between two of them and the fields
  // need not come from one instant.
  CADREM_TRY(reader.get(kUnitInterface, "ActiveState", "s", &u.active_state));
  CADREM_TRY(reader.get(kUnitInterface, "UnitFileState", "s", &u.unit_file_state));
  CADREM_TRY(reader.get(kServiceInterface, "Result", "s", &u.result));
  CADREM_TRY(reader.get(kServiceInterface, "ExecMainStatus", "i", &u.exec_main_status));
  CADREM_TRY(reader.get(kServiceInterface, "NRestarts", "u", &u.restarts));
  if (ctx.done()) return std::unexpected(context_source_error(ctx));
  return u;
}

// Health follows from the lifecycle alone, so the two can't contradict each other; 7, the unknown
// state, falls to 4.
uint32_t health_for(uint32_t lifecycle) {
  switch (lifecycle) {
    case 4:
      return 1;
    case 2:
    case 3:
    case 5:
      return 2;
    case 6:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

Values values_from_unit(const UnitState& u) {
  const std::string_view a = u.active_state;
  // Stays 7 for a state that none of the branches names, such as "maintenance".
  uint32_t lifecycle = 7;
  if (a == "active") {
    lifecycle = 4;
  } else if (a == "activating" || a == "reloading") {
    lifecycle = 3;
  } else if (a == "deactivating") {
    lifecycle = 5;
  } else if (a == "inactive") {
    // "inactive" covers both a clean stop and a failed run. Both the result and the exit status
    // must be good for 2; "success" with status 1 gives 6.
    lifecycle = u.result == "success" && u.exec_main_status == 0 ? 2 : 6;
  } else if (a == "failed") {
    lifecycle = 6;
  }
  const std::string_view f = u.unit_file_state;
  // Other words, such as "static", "indirect" or an empty string, give 4.
  const uint32_t startup = f == "enabled" || f == "enabled-runtime" ? 3
                           : f == "disabled"                        ? 2
                           : f == "masked"                          ? 1
                                                                    : 4;
  return Values{.status = kStatusAvailable,
                .reason_code = 0,
                .lifecycle = lifecycle,
                .startup_mode = startup,
                .health = health_for(lifecycle),
                .restart_count = std::min<uint32_t>(u.restarts, kMaxRestartCount)};
}

Values unavailable_values(uint32_t reason) {
  return Values{
      .status = kStatusUnavailable,
      .reason_code = reason,
      .lifecycle = reason == kReasonNotInstalled ? kLifecycleNotInstalled : kLifecycleOther,
      .startup_mode = kStartupIndeterminate,
      .health = kHealthIndeterminate,
      .restart_count = 0};
}

// Manager failures and codes unknown here fall through to 2, so each error has a reason to be
// sealed with.
uint32_t reason_for(const Error& e) {
  if (e.is(kErrNotInstalled)) return 1;
  if (e.is(kErrPermissionDenied)) return 3;
  if (e.is(kErrSourceTimeout)) return 4;
  if (e.is(kErrSourceInvalid) || e.is(kErrSourceOutputTooLarge)) return 5;
  return 2;
}

Error context_source_error(const cadrem::Context& ctx) {
  const auto e = ctx.err();
  if (e && e->is(kContextCanceled)) return Error(kErrSourceCanceled);
  if (e && e->is(kContextDeadlineExceeded)) return Error(kErrSourceTimeout);
  return Error(kErrSourceInvalid);
}

Result<Values> collect_with_context(const cadrem::Context& ctx) {
  if (ctx.done()) return std::unexpected(context_source_error(ctx));
  auto unit = read_unit(ctx);
  if (!unit) {
    // A missing unit is an answer and not a failure: it is returned as values, so direct callers
    // see success.
    if (unit.error().is(kErrNotInstalled)) return unavailable_values(kReasonNotInstalled);
    return std::unexpected(unit.error());
  }
  Values v = values_from_unit(*unit);
  if (!validate_values(v)) return fail(kErrSourceInvalid);
  return v;
}

Result<Bytes> Adapter::collect_and_seal(const cadrem::Context& ctx, const Seal& seal) const {
  if (ctx.done()) return fail(kErrCollectionCanceled);
  if (!collect_) return fail(kErrClosed);
  if (!seal) return fail(kErrSealerInvalid);
  auto collected = collect_(ctx);
  Values v;
  if (collected) {
    v = *collected;
  } else {
    const Error& e = collected.error();
    // Tested first because a joined error can match several codes, and a failed clean-up must not
    // be hidden behind an unavailable reading.
    if (e.is(kErrCleanupFailed)) return fail(kErrCleanupFailed);
    if (e.is(kErrSourceCanceled) || e.is(kErrClosed)) return fail(kErrCollectionCanceled);
    v = unavailable_values(reason_for(e));
  }
  // This runs after a failed reading too. A source time-out is sealed as reason 4 only while the
  // context is still live; once its own deadline has passed, the caller gets the cancellation
  // code.
  if (ctx.done()) return fail(kErrCollectionCanceled);
  // Collect functions can be supplied from outside, so their values are checked here even though
  // collect_with_context validates its own.
  if (!validate_values(v)) v = unavailable_values(5);
  return seal(v);
}

}  // namespace cadrem::servicestatus
