#include "platform/session/testing/lock_bus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace cadrem::platform::testing {

namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// Clearing in_session fails only this lookup; the session object stays served, so a client that
// kept its path can still read LockedHint.
int get_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  if (!static_cast<LockBus*>(userdata)->in_session.load()) {
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session");
  }
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int get_locked(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error* error) {
  auto* bus = static_cast<LockBus*>(userdata);
  // Loaded once, so the name tested is the name sent. A refusal wins over whatever locked holds.
  if (const char* name = bus->refusal.load()) return sd_bus_error_set(error, name, "refused");
  return sd_bus_message_append(reply, "b", int(bus->locked.load()));
}

int get_active(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b",
                                    int(static_cast<LockBus*>(userdata)->saver_active.load()));
}

}  // namespace

Result<std::unique_ptr<PrivateDbus>> PrivateDbus::start() {
  std::unique_ptr<PrivateDbus> d(new PrivateDbus());
  int out[2];
  if (::pipe(out) != 0) return fail("PRIVATE_DBUS", "pipe");
  d->daemon_ = ::fork();
  if (d->daemon_ < 0) return fail("PRIVATE_DBUS", "fork");
  if (d->daemon_ == 0) {
    // The bus ends with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Ends at the newline or at end of file. When exec fails, end of file comes only because the
  // parent closed its own write end above; otherwise this read would block forever.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') d->address_ += c;
  ::close(out[0]);
  if (d->address_.empty())
    return fail("PRIVATE_DBUS", "dbus-daemon gave no address (package dbus)");
  return d;
}

PrivateDbus::~PrivateDbus() {
  // After a failed fork daemon_ is -1, and kill(-1) would signal every process this user may
  // signal.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

Result<std::unique_ptr<LockBus>> LockBus::start(LockBusServes serves) {
  std::unique_ptr<LockBus> b(new LockBus());
  CADREM_ASSIGN(b->bus_, PrivateDbus::start());
  b->address_ = b->bus_->address();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", b->address_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", b->address_.c_str(), 1);
  // A local is enough: serve() stores to it once and never touches it again, and start() does not
  // return before that store.
  std::atomic<int> ready{0};
  b->server_ = std::thread([raw = b.get(), serves, &ready] { raw->serve(serves, &ready); });
  while (ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (ready.load() < 0) return fail("LOCK_BUS", "the stand-ins did not start");
  return b;
}

void LockBus::serve(LockBusServes serves, std::atomic<int>* ready) {
  // The vtables are static because sd-bus keeps pointers to them after registration.
  static const sd_bus_vtable manager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable session[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", get_locked, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable saver[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetActive", "", "b", get_active, 0),
      SD_BUS_VTABLE_END,
  };
  sd_bus* bus = nullptr;
  bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  // Objects are added before the name is requested, so whoever finds the name owned also finds the
  // object.
  if (ok && serves.logind) {
    ok = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", manager, this) >= 0 &&
         sd_bus_add_object_vtable(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session",
                                  session, this) >= 0 &&
         sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
  }
  if (ok && serves.saver) {
    ok = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", saver, this) >= 0 &&
         sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) >= 0;
  }
  ready->store(ok ? 1 : -1);
  while (ok && !stop_.load()) {
    // A positive result means more may be queued, so the wait comes only once the queue is
    // drained. It lasts at most 50 ms, which bounds how late stop_ is noticed.
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, 50'000);
  }
  sd_bus_flush_close_unref(bus);
}

LockBus::~LockBus() {
  stop_ = true;
  if (server_.joinable()) server_.join();
  bus_.reset();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace cadrem::platform::testing
