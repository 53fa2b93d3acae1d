/*
 * Runs the desktop start-up with fake steps and checks which ran, in what order, and which texts
 * reached the message box. The callbacks of a Startup write into its own fields, so a test first
 * sets registration or replaces a step, then calls run(), then reads ran, shown and state. No
 * window opens: the shell step asks the service for its State and returns.
 */
#include "desktop/desktopcontrol/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/errors.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

struct Shown {
  std::string text;
  bool question;
};

// The start-up with every outside step recorded and every box kept.
struct Startup {
  // Declared first, so the temporary home is in place before the other fields and is destroyed
  // after them.
  platform::testing::TempHome home;
  std::vector<Shown> shown;
  std::vector<std::string> ran;
  std::string state;  // the service's State reply, read by the shell
  // Read when the register step runs, so a test must set it before run().
  Status registration = ok();
  StartupSteps steps;
  // The callbacks capture this, so a Startup must stay where it was built: a copy's steps would
  // still write into the first object.
  Startup() {
    steps.prepare = [this](const Context&) {
      ran.push_back("prepare");
      return ok();
    };
    steps.register_protocol = [this](const std::string&) {
      ran.push_back("register");
      return registration;
    };
    steps.config = [](const std::string& base) {
      ServiceConfig c(real_steady_clock(), system_clock(), system_entropy());
      c.base = base;
      c.values.invitation_origin = "https://cadrem.invalid";
      return c;
    };
    steps.shell = [this](const Context&, DesktopService& service) {
      ran.push_back("shell");
      // The service is within reach only while the shell runs, so the reply is kept here. A failed
      // call leaves an empty state.
      state = service.call("State", "[]").value_or("");
      return ok();
    };
    steps.message = [this](std::string_view text, bool question) {
      shown.push_back({std::string(text), question});
      // Answers Yes to a question and false to a plain text.
      return question;
    };
  }
  Status run(std::vector<std::string> args) {
    return run_desktop(Context::background(), args, steps);
  }
};

TEST(Entry, ARefusedLinkEndsStartUpAndItsErrorGoesToTheBox) {
  Startup s;
  Status st = s.run({"--open", "cadrem://remote?origin=https%3A%2F%2Fx.example"});
  ASSERT_FALSE(st);
  // The refusal comes before the prepare step, so nothing on the machine has been touched by these
  // steps.
  EXPECT_TRUE(s.ran.empty());
  report_desktop_error(st, s.steps.message);
  ASSERT_EQ(s.shown.size(), 1u);
  EXPECT_EQ(s.shown[0].text,
            "Connection failed or stopped. Return to the page to retry.\n\nDESKTOP_ORIGIN_INVALID");
  EXPECT_FALSE(s.shown[0].question);
  report_desktop_error(ok(), s.steps.message);
  EXPECT_EQ(s.shown.size(), 1u);
}

TEST(Entry, AFailedRegistrationIsShownInTheBoxAndStartUpGoesOn) {
  Startup s;
  s.registration = fail("DESKTOP_INSTALL_CLOSE_RUNNING_COPY", "Operation not permitted");
  ASSERT_TRUE(s.run({}));
  EXPECT_EQ(s.ran, (std::vector<std::string>{"prepare", "register", "shell"}));
  ASSERT_EQ(s.shown.size(), 1u);
  EXPECT_EQ(s.shown[0].text,
            "Browser launch could not be configured automatically. Close other Cadrem copies and "
            "restart the app.\n\nDESKTOP_INSTALL_CLOSE_RUNNING_COPY: Operation not permitted");
  // The page learns it from the page state, where the settings page shows it.
  auto state = json::parse(s.state);
  ASSERT_TRUE(state) << s.state;
  const json::Value* install = state->find("install");
  ASSERT_NE(install, nullptr) << s.state;
  EXPECT_EQ(install->text, "DESKTOP_INSTALL_CLOSE_RUNNING_COPY: Operation not permitted");

  // The counterpart with a good registration. The token must be there, so that the missing install
  // field cannot come merely from an empty reply.
  Startup clean;
  ASSERT_TRUE(clean.run({}));
  EXPECT_NE(clean.state.find("\"token\""), std::string::npos) << clean.state;
  EXPECT_EQ(clean.state.find("\"install\""), std::string::npos) << clean.state;
}

TEST(Entry, TheLinkActionIsHandedTheBox) {
  Startup s;
  bool handed = false;
  s.steps.launch_action = [&](LaunchAction a, const ServiceConfig&, const MessageBox& box) {
    EXPECT_TRUE(std::holds_alternative<RemoteAction>(a));
    // True only if the box is set and its Yes came back, which proves that it is the box from
    // steps.
    handed = box && box("from the action", true);
    return std::function<void(const Context&)>([](const Context&) {});
  };
  ASSERT_TRUE(s.run({"--open", "cadrem://remote?origin=https%3A%2F%2Fcadrem.invalid"}));
  EXPECT_TRUE(handed);
  ASSERT_EQ(s.shown.size(), 1u);
  EXPECT_EQ(s.shown[0].text, "from the action");

  // Without the bridges the action is refused in the box.
  launch_action_task(TunnelAction{}, s.steps.message)(Context::background());
  ASSERT_EQ(s.shown.size(), 2u);
  EXPECT_NE(s.shown[1].text.find(std::string(kBridgeUnavailable) + ": tunnel"), std::string::npos)
      << s.shown[1].text;
}

TEST(Entry, WithoutABoxAQuestionIsAnsweredNo) {
  // Even a question gets false without a box, so a missing display cannot grant consent.
  EXPECT_FALSE(message(MessageBox(), "Allow this connection?", true));
  EXPECT_TRUE(message([](std::string_view, bool) { return true; }, "Allow?", true));
}

}  // namespace
}  // namespace cadrem::desktopcontrol
