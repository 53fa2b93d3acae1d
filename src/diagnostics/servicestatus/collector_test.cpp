/*
 * Checks the service status collector from two sides. The first tests give the adapter collect
 * functions of their own and record what the sealer receives, which separates failures sealed as
 * unavailable from those returned to the caller; the unit mapping is tested as a plain function.
 * The later ones run the real sd-bus client against a private bus daemon, where a thread answers
 * under systemd's name. DBUS_SYSTEM_BUS_ADDRESS leads the client there, so it has to be set before
 * a reading starts and is removed afterwards.
 */
#include "diagnostics/servicestatus/collector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "core/testing.h"
#include "platform/session/testing/lock_bus.h"

namespace cadrem::servicestatus {
namespace {

using test_support::code_of;

// ---- the mapping and the sealing, with collect functions of the test ----

struct Sealed {
  // Stays empty until the sealer runs, which lets a test prove that nothing was sealed.
  std::optional<Values> got;
  Adapter::Seal seal() {
    // Captures `this`, so the Sealed object must outlive the function it hands out.
    return [this](const Values& v) -> Result<Bytes> {
      got = v;
      return Bytes{1};
    };
  }
};

// The order is status, reason, lifecycle, startup mode, health and restart count; (1, 0, 4, 3, 1,
// 0) is an active, enabled unit without restarts.
Values values(uint32_t s, uint32_t r, uint32_t l, uint32_t m, uint32_t h, uint32_t c) {
  return Values{s, r, l, m, h, c};
}

TEST(ServiceAdapter, WhatTheSealerReceives) {
  const struct {
    const char* name;
    Result<Values> collected;
    Values sealed;
  } cases[] = {
      {"available", values(1, 0, 4, 3, 1, 0), values(1, 0, 4, 3, 1, 0)},
      {"invalid available", values(1, 0, 1, 3, 1, 0), values(2, 5, 7, 4, 4, 0)},
      {"permission wrapped", std::unexpected(Error::wrap("OUTER", Error(kErrPermissionDenied))),
       values(2, 3, 7, 4, 4, 0)},
      {"own error", fail("SOMETHING_ELSE"), values(2, 2, 7, 4, 4, 0)},
      {"timeout", fail(kErrSourceTimeout), values(2, 4, 7, 4, 4, 0)},
      {"output too large", fail(kErrSourceOutputTooLarge), values(2, 5, 7, 4, 4, 0)},
      {"not installed", fail(kErrNotInstalled), values(2, 1, 1, 4, 4, 0)},
  };
  for (const auto& c : cases) {
    Sealed s;
    Adapter a([&](const cadrem::Context&) { return c.collected; });
    ASSERT_TRUE(a.collect_and_seal(cadrem::Context::background(), s.seal())) << c.name;
    ASSERT_TRUE(s.got) << c.name;
    EXPECT_EQ(*s.got, c.sealed) << c.name;
  }
}

// These errors must come back as codes with the sealer untouched. The clean-up case joins two
// errors, and the permission error, which alone would be sealed as reason 3, must not win.
TEST(ServiceAdapter, WhatReachesTheCaller) {
  const struct {
    const char* name;
    Result<Values> collected;
    std::string_view code;
  } cases[] = {
      {"cancelled source", fail(kErrSourceCanceled), kErrCollectionCanceled},
      {"closed source", fail(kErrClosed), kErrCollectionCanceled},
      {"clean-up",
       std::unexpected(Error::join({Error(kErrCleanupFailed), Error(kErrPermissionDenied)})),
       kErrCleanupFailed},
  };
  for (const auto& c : cases) {
    Sealed s;
    Adapter a([&](const cadrem::Context&) { return c.collected; });
    EXPECT_EQ(code_of(a.collect_and_seal(cadrem::Context::background(), s.seal())), c.code)
        << c.name;
    EXPECT_FALSE(s.got) << c.name;
  }
  Sealed s;
  auto [ctx, cancel] = cadrem::Context::with_cancel(cadrem::Context::background());
  // Cancels while collecting and still returns good values, which must be thrown away.
  Adapter cancels([&](const cadrem::Context&) -> Result<Values> {
    cancel();
    return values(1, 0, 4, 3, 1, 0);
  });
  // The first call is stopped by the check after the collect function, the second by the check
  // before it, as the context has already ended.
  EXPECT_EQ(code_of(cancels.collect_and_seal(ctx, s.seal())), kErrCollectionCanceled);
  EXPECT_EQ(code_of(cancels.collect_and_seal(ctx, s.seal())), kErrCollectionCanceled);
  EXPECT_FALSE(s.got);
  // A null function leaves the adapter without a collect function, which it reports as closed.
  EXPECT_EQ(code_of(Adapter(nullptr).collect_and_seal(cadrem::Context::background(), s.seal())),
            kErrClosed);
  // The missing sealer is noticed before the default collect function runs, so no bus is needed
  // here.
  EXPECT_EQ(code_of(Adapter().collect_and_seal(cadrem::Context::background(), nullptr)),
            kErrSealerInvalid);
  Adapter ok_values(
      [](const cadrem::Context&) -> Result<Values> { return values(1, 0, 4, 3, 1, 0); });
  // A refusal by the sealer reaches the caller with its code unchanged.
  EXPECT_EQ(code_of(ok_values.collect_and_seal(
                cadrem::Context::background(),
                [](const Values&) -> Result<Bytes> { return fail(kErrIntervalNotElapsed); })),
            kErrIntervalNotElapsed);
}

// The units list load state, active state, result, exit status, unit file state and restarts. Two
// inactive rows fail on one point each, status 1 or result "exit-code", and either is enough for
// lifecycle 6. The last row caps 300 restarts at 255.
TEST(ServiceUnit, StatesMapToValues) {
  const struct {
    UnitState unit;
    Values expected;
  } cases[] = {
      {{"loaded", "active", "success", 0, "enabled", 3}, values(1, 0, 4, 3, 1, 3)},
      {{"loaded", "reloading", "success", 0, "enabled-runtime", 0}, values(1, 0, 3, 3, 2, 0)},
      {{"loaded", "inactive", "success", 0, "disabled", 0}, values(1, 0, 2, 2, 2, 0)},
      {{"loaded", "inactive", "success", 1, "static", 0}, values(1, 0, 6, 4, 3, 0)},
      {{"loaded", "inactive", "exit-code", 0, "disabled", 0}, values(1, 0, 6, 2, 3, 0)},
      {{"loaded", "failed", "exit-code", 1, "masked", 0}, values(1, 0, 6, 1, 3, 0)},
      {{"loaded", "deactivating", "success", 0, "enabled", 0}, values(1, 0, 5, 3, 2, 0)},
      {{"loaded", "maintenance", "success", 0, "indirect", 300}, values(1, 0, 7, 4, 4, 255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_from_unit(c.unit), c.expected) << c.unit.active_state;
    // Guards the table itself: an expected row that validation refuses could never be sealed as it
    // stands.
    EXPECT_TRUE(validate_values(c.expected));
  }
}

// ---- the real sd-bus client against a bus of the test's own ----

// A dbus-daemon of the test's own, and on it a stand-in for systemd that serves the unit's
// properties from `unit` (or refuses with `refusal`).
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::testing::PrivateDbus::start();
    ASSERT_TRUE(bus) << bus.error().text();
    bus_ = std::move(*bus);
    address_ = bus_->address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  void TearDown() override {
    // The thread uses this object and the daemon's bus, so it is stopped and joined before the
    // daemon goes. It may never have been started, hence the joinable test.
    stop_ = true;
    if (server_.joinable()) server_.join();
    bus_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  static int get_text(sd_bus*, const char*, const char*, const char* property,
                      sd_bus_message* reply, void* self, sd_bus_error* error) {
    auto* t = static_cast<PrivateBus*>(self);
    // Returns a negative errno, and sd-bus sends the named error to the caller, where classify
    // reads the name. LoadState is the first property the collector asks for, so a refusal here
    // ends the reading before the numeric getters are reached.
    if (t->refusal_) return sd_bus_error_set(error, t->refusal_, "refused");
    const UnitState& u = t->unit_;
    const std::string_view p = property;
    // A name not listed falls through to the unit file state, so a new text property needs its own
    // branch.
    const std::string& v = p == "LoadState"     ? u.load_state
                           : p == "ActiveState" ? u.active_state
                           : p == "Result"      ? u.result
                                                : u.unit_file_state;
    return sd_bus_message_append(reply, "s", v.c_str());
  }
  static int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "i",
                                 static_cast<PrivateBus*>(self)->unit_.exec_main_status);
  }
  static int get_restarts(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<PrivateBus*>(self)->unit_.restarts);
  }

  // Owns the manager's name and serves the unit until the test ends.
  void serve() {
    // Makes serve() wait until the name is owned and both interfaces are registered; otherwise the
    // first reading could find no manager.
    std::promise<bool> ready;
    auto started = ready.get_future();
    server_ = std::thread([this, &ready] {
      // sd-bus keeps a pointer to the table instead of copying it, so it is static and outlives
      // the connection.
      static const sd_bus_vtable unit[] = {
          SD_BUS_VTABLE_START(0),
          SD_BUS_PROPERTY("LoadState", "s", get_text, 0, 0),
          SD_BUS_PROPERTY("ActiveState", "s", get_text, 0, 0),
          SD_BUS_PROPERTY("UnitFileState", "s", get_text, 0, 0),
          SD_BUS_VTABLE_END,
      };
      static const sd_bus_vtable service[] = {
          SD_BUS_VTABLE_START(0),
          SD_BUS_PROPERTY("Result", "s", get_text, 0, 0),
          SD_BUS_PROPERTY("ExecMainStatus", "i", get_status, 0, 0),
          SD_BUS_PROPERTY("NRestarts", "u", get_restarts, 0, 0),
          SD_BUS_VTABLE_END,
      };
      sd_bus* bus = nullptr;
      // The steps build on each other, and && stops at the first failure. The object path is the
      // encoded form of "cadrem.service" and must match what the collector computes.
      bool ok =
          sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
          sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0 &&
          sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit/cadrem_2eservice",
                                   "org.freedesktop.systemd1.Unit", unit, this) >= 0 &&
          sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit/cadrem_2eservice",
                                   "org.freedesktop.systemd1.Service", service, this) >= 0;
      ready.set_value(ok);
      while (ok && !stop_) {
        // Handles queued messages without pausing and waits only when there are none. The wait
        // ends after 50,000 µs, so a stop request is noticed within about 50 ms.
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 50'000);
      }
      sd_bus_flush_close_unref(bus);
    });
    ASSERT_TRUE(started.get());
  }

  // Runs the default adapter as a caller would, with 5 s on the real clock so that a bus that
  // doesn't answer can't hang the test. If nothing was sealed, the expectation has already failed
  // and default values are returned.
  Values sealed() {
    Sealed s;
    auto [ctx, cancel] = cadrem::Context::with_timeout(
        cadrem::Context::background(), std::chrono::seconds(5), real_steady_clock());
    CancelOnExit end(cancel);
    EXPECT_TRUE(Adapter().collect_and_seal(ctx, s.seal()));
    return s.got.value_or(Values{});
  }

  std::unique_ptr<platform::testing::PrivateDbus> bus_;
  std::string address_;
  std::thread server_;
  // Atomic because the test thread sets it while the server thread polls it.
  std::atomic<bool> stop_{false};
  UnitState unit_;
  // The D-Bus error name to refuse with; null means that the properties are served.
  const char* refusal_ = nullptr;
};

TEST_F(PrivateBus, TheUnitAsSystemdReportsIt) {
  // Nobody owns the manager's name yet.
  EXPECT_EQ(sealed(), values(2, 2, 7, 4, 4, 0));
  // An ASSERT inside serve() leaves only that function, so the test has to check for the failure
  // itself before going on.
  ASSERT_NO_FATAL_FAILURE(serve());
  const struct {
    UnitState unit;
    Values expected;
  } cases[] = {
      {{"loaded", "active", "success", 0, "enabled", 2}, values(1, 0, 4, 3, 1, 2)},
      {{"loaded", "inactive", "success", 0, "disabled", 0}, values(1, 0, 2, 2, 2, 0)},
      {{"loaded", "failed", "exit-code", 3, "masked", 0}, values(1, 0, 6, 1, 3, 0)},
      {{"not-found", "inactive", "success", 0, "", 0}, values(2, 1, 1, 4, 4, 0)},
  };
  for (const auto& c : cases) {
    unit_ = c.unit;  // read only while a call is served, and the test waits for each
    EXPECT_EQ(sealed(), c.expected) << c.unit.active_state;
  }
  // A second route to "not installed": here the call itself fails, whereas the last row above
  // answers with LoadState "not-found". Both must seal the same values.
  refusal_ = "org.freedesktop.systemd1.NoSuchUnit";
  EXPECT_EQ(sealed(), values(2, 1, 1, 4, 4, 0));
  refusal_ = SD_BUS_ERROR_ACCESS_DENIED;
  // Called directly, the collector returns the error; through the adapter the same refusal is
  // sealed as reason 3.
  EXPECT_EQ(code_of(collect_with_context(cadrem::Context::background())), kErrPermissionDenied);
  EXPECT_EQ(sealed(), values(2, 3, 7, 4, 4, 0));
}

TEST(ServiceSource, WithoutABus) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cadrem-test-bus", 1);
  Sealed s;
  EXPECT_TRUE(Adapter().collect_and_seal(cadrem::Context::background(), s.seal()));
  // A bus that can't be opened gives the same reason 2 as a bus on which nobody owns systemd's
  // name.
  EXPECT_EQ(s.got, values(2, 2, 7, 4, 4, 0));
  auto [ctx, cancel] = cadrem::Context::with_cancel(cadrem::Context::background());
  cancel();
  // The cancelled context is noticed before the bus is opened, so the code is the cancellation and
  // not the unreachable manager.
  EXPECT_EQ(code_of(collect_with_context(ctx)), kErrSourceCanceled);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace cadrem::servicestatus
