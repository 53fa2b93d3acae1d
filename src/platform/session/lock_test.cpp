// The real sd-bus sources against a private bus with stand-ins for logind and a screen saver.
#include "platform/session/lock.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>

#include "platform/session/testing/lock_bus.h"

namespace cadrem::platform {
namespace {

using testing::LockBus;

// "locked", "unlocked" or the error's code.
std::string state(const Result<bool>& r) {
  if (!r) return r.error().code();
  return *r ? "locked" : "unlocked";
}
std::string state_now() { return state(bus_session_lock()->locked()); }

TEST(SessionLock, NoBusNoLogindNoSessionIsNoLock) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket", 1);
  EXPECT_EQ(state_now(), "unlocked");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  for (bool logind : {false, true}) {
    auto bus = LockBus::start({.logind = logind});
    ASSERT_TRUE(bus) << bus.error().text();
    (*bus)->in_session = false;
    (*bus)->locked = true;  // nobody asks it
    EXPECT_EQ(state_now(), "unlocked") << logind;
  }
}

TEST(SessionLock, FollowsLockedHintAndTheSaverOnOneConnection) {
  auto bus = LockBus::start({.saver = true});
  ASSERT_TRUE(bus) << bus.error().text();
  auto lock = bus_session_lock();
  const struct {
    bool hint, saver, locked;
  } cases[] = {
      {false, false, false}, {true, false, true},   {false, true, true},
      {true, true, true},    {false, false, false},
  };
  for (const auto& c : cases) {
    (*bus)->locked = c.hint;
    (*bus)->saver_active = c.saver;
    EXPECT_EQ(state(lock->locked()), c.locked ? "locked" : "unlocked") << c.hint << " " << c.saver;
  }
}

TEST(SessionLock, ALogindThatDoesNotAnswerIsNoAnswer) {
  auto bus = LockBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  auto lock = bus_session_lock();
  EXPECT_EQ(state(lock->locked()), "unlocked");
  (*bus)->refusal = SD_BUS_ERROR_ACCESS_DENIED;
  EXPECT_EQ(state(lock->locked()), kSessionLockUnreadable);
  // A session object that went is looked up again: a session that ended is none to be locked,
  // one that logind names but does not serve is no answer.
  (*bus)->refusal = SD_BUS_ERROR_UNKNOWN_OBJECT;
  EXPECT_EQ(state(lock->locked()), kSessionLockUnreadable);
  (*bus)->in_session = false;
  EXPECT_EQ(state(lock->locked()), "unlocked");
  (*bus)->refusal = nullptr;
  (*bus)->in_session = true;
  (*bus)->locked = true;
  EXPECT_EQ(state(lock->locked()), "locked");
}

TEST(SessionLock, ABusThatRestartsIsReachedAgain) {
  auto lock = bus_session_lock();
  {
    auto bus = LockBus::start();
    ASSERT_TRUE(bus) << bus.error().text();
    (*bus)->locked = true;
    EXPECT_EQ(state(lock->locked()), "locked");
  }
  auto bus = LockBus::start();  // a new daemon, at a new address
  ASSERT_TRUE(bus) << bus.error().text();
  EXPECT_EQ(state(lock->locked()), "unlocked");
  (*bus)->locked = true;
  EXPECT_EQ(state(lock->locked()), "locked");
}

}  // namespace
}  // namespace cadrem::platform
