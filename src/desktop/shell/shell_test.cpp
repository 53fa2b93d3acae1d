// The window under a private X server with openbox: its options as the window manager sees them,
// the bound object, the page's scheme and the web view's stored data, driven from inside the page.
#include "desktop/shell/shell.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "desktop/shell/pool.h"
#include "platform/display/testing/xvfb.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::shell {
namespace {

namespace fs = std::filesystem;

// Returns what the command printed on standard output. If popen fails the result is an empty
// string, so the text searches in the tests fail instead of passing.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Runs an async function body in the page and returns its result as text, spinning the GTK
// loop meanwhile.
std::string js(void* view, const std::string& body) {
  // This can live on the stack because the callback runs inside g_main_loop_run below, and that
  // returns only after the callback has quit the loop.
  struct State {
    GMainLoop* loop;
    std::string out;
  } s{g_main_loop_new(nullptr, FALSE), {}};
  // The body runs as an async function, so it may use await, and the callback gets the settled
  // result rather than a promise.
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer p) {
        auto* st = static_cast<State*>(p);
        GError* e = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &e);
        // A rejected or throwing script comes back as text starting with "JS ERROR: ", so a failed
        // comparison in a test prints the reason.
        if (v) {
          char* t = jsc_value_to_string(v);
          st->out = t;
          g_free(t);
          g_object_unref(v);
        } else {
          st->out = std::string("JS ERROR: ") + (e ? e->message : "?");
          if (e) g_error_free(e);
        }
        g_main_loop_quit(st->loop);
      },
      &s);
  g_main_loop_run(s.loop);
  g_main_loop_unref(s.loop);
  return s.out;
}

// Lets GTK and the window manager settle for a while.
void spin(int ms) {
  // A nested loop instead of a sleep: GTK events, page callbacks and calls queued by workers are
  // all handled while the time passes.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      ms,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        // The timer must fire only once, since its loop is released as soon as the run below ends.
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Destroys the toplevel that holds the view, and the view with it, so this has to be the last use
// of that pointer.
void close_window(void* view) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

std::string artifacts() {
  // A variable that is set but empty counts as unset, and the folder compiled in is used.
  const char* env = std::getenv("CADREM_TEST_ARTIFACTS");
  return env && *env ? env : CADREM_TEST_ARTIFACTS;
}

// Where the workspace test run as an ordinary user leaves its screenshot: named by the parent
// run, so that runs side by side keep to their own files.
constexpr const char* kWorkspaceShotVariable = "CADREM_TEST_WORKSPACE_SHOT";
std::string workspace_shot() {
  if (const char* env = std::getenv(kWorkspaceShotVariable); env && *env) return env;
  return (fs::temp_directory_path() /
          ("cadrem-shell-workspace-" + std::to_string(::getpid()) + ".png"))
      .string();
}

// The workspace test's file for one of its narrow-window shots.
std::string narrow_shot(const std::string& name) {
  std::string path = workspace_shot();
  // The name goes in before the four characters of ".png": "/tmp/shot.png" with "tunnel-en"
  // becomes "/tmp/shot-tunnel-en.png". A path from the environment needs an ending of that length
  // too.
  return path.insert(path.size() - 4, "-" + name);
}
// These must match the names the workspace test builds from "tunnel-" or "settings-" and its
// locale; a name listed here without a file makes the copy in the root run fail.
constexpr std::array<const char*, 4> kNarrowShots{"tunnel-en", "settings-en", "tunnel-ar",
                                                  "settings-ar"};

// Writes the view as a PNG: under the test artefacts, or (no name) to the workspace test's file;
// a name starting with "/" is a full path.
void save_screenshot(void* view, const std::string& name) {
  struct State {
    GMainLoop* loop;
    cairo_surface_t* surface = nullptr;
  } s{g_main_loop_new(nullptr, FALSE)};
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer p) {
        auto* st = static_cast<State*>(p);
        // The error is not asked for; a failed snapshot shows as a null surface, which the
        // assertion below reports.
        st->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
        g_main_loop_quit(st->loop);
      },
      &s);
  g_main_loop_run(s.loop);
  g_main_loop_unref(s.loop);
  // Leaves only this function on failure; the calling test goes on.
  ASSERT_NE(s.surface, nullptr);
  std::string path = workspace_shot();
  if (name.starts_with("/")) {
    path = name;
  } else if (!name.empty()) {
    fs::create_directories(artifacts());
    path = artifacts() + "/" + name;
  }
  EXPECT_EQ(cairo_surface_write_to_png(s.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s.surface);
}

// One X server and one Ui serve the whole suite, while each test gets its own temporary folder and
// each run() makes a new service and window over it. Tests that call run() twice therefore see
// what the first window left on disk.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The screen is larger than the 1280 by 860 window, so the size the first test expects fits on
    // it.
    auto x = platform::testing::Xvfb::start(1600, 1000);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = x->release();
    // The window manager has to be there before any window opens, as the tests read its frame
    // extents and ask it to maximise.
    ASSERT_TRUE(xvfb_->start_window_manager());
    ::unsetenv("CADREM_TEST_DIALOGS");
    // The file chooser keeps its settings; no session bus here to keep them on.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The Ui constructor reads CADREM_TEST_DIALOGS, so the variable is cleared before this line;
    // otherwise the dialog tests would get scripted answers instead of real dialogs.
    ui_ = new Ui();
    ASSERT_TRUE(open_display(*ui_));
  }
  static void TearDownTestSuite() {
    // GDK's connection stays open: no loop reads it once the server is gone.
    delete ui_;
    delete xvfb_;
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cadrem-shell-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer and root_ is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    base_ = root_ + "/base";
    fs::create_directories(base_);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover file cannot fail a test that
    // has passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One window run over a fresh service; `drive` runs inside the loaded page and closes it.
  void run(std::function<void(void* view)> drive, desktopcontrol::VideoHook video = {}) {
    desktopcontrol::ServiceConfig config(real_steady_clock(), system_clock(), system_entropy());
    config.base = base_;
    auto service = desktopcontrol::DesktopService::create(std::move(config));
    ASSERT_TRUE(service) << service.error().text();
    WindowOptions o;
    o.base = base_;
    o.ui = ui_;
    o.video = std::move(video);
    // Checked at the end, since a window that closed before its page loaded would otherwise pass
    // without one check having run.
    bool driven = false;
    o.on_loaded = [&](void* view) {
      driven = true;
      drive(view);
      // Reached even when an ASSERT inside drive fails, because that returns from drive alone; the
      // window still closes and run_window can end.
      close_window(view);
    };
    // Limits the run to 90 seconds, counted on the real steady clock.
    auto [ctx, cancel] =
        Context::with_timeout(Context::background(), std::chrono::seconds(90), real_steady_clock());
    Status s = run_window(ctx, **service, o);
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_TRUE(driven);
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and shared by the
  // tests in between.
  static platform::testing::Xvfb* xvfb_;
  static Ui* ui_;
  std::string root_;
  std::string base_;
};
platform::testing::Xvfb* WindowTest::xvfb_ = nullptr;
Ui* WindowTest::ui_ = nullptr;

TEST_F(WindowTest, TheWindowHasItsOptionsAndKeepsItsMinimumSize) {
  run([](void* view) {
    // The window manager works in its own process, so it gets time to map and place the window
    // before xwininfo looks.
    spin(500);
    std::string info = command_output("xwininfo -name Cadrem");
    EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 860"), std::string::npos) << info;
    std::string hints = command_output("xwininfo -size -name Cadrem");
    EXPECT_NE(hints.find("Program supplied minimum size: 1100 by 780"), std::string::npos) << hints;
    // Undecorated: openbox draws no frame around it.
    std::string id =
        command_output("xwininfo -name Cadrem | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
    // Cuts the newline sed leaves, as the id is put into the next command line. For "0x1200003\n"
    // the last other character is at 8, so erasing starts at 9; with no output the search gives
    // npos, npos + 1 is 0, and the string stays empty.
    id.erase(id.find_last_not_of("\n") + 1);
    std::string frame = command_output("xprop -id " + id + " _NET_FRAME_EXTENTS");
    // The four numbers are the left, right, top and bottom borders the window manager adds.
    EXPECT_NE(frame.find("= 0, 0, 0, 0"), std::string::npos) << frame;

    EXPECT_EQ(js(view, "return document.title"), "Cadrem");
    // Leaves the page time to paint before its picture is taken.
    spin(1000);
    save_screenshot(view, "shell-window.png");

    // A resize below the minimum stops at it.
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 700, 500);
    // The resize is only a request to the X server, so the new size can be read only after the
    // loop has run.
    spin(500);
    std::string small = command_output("xwininfo -name Cadrem");
    EXPECT_NE(small.find("Width: 1100"), std::string::npos) << small;
    EXPECT_NE(small.find("Height: 780"), std::string::npos) << small;
  });
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/webview").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the stored web data is open to
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowTest, CallsThroughTheBindingResolveOrRejectEachWithItsOwnAnswer) {
  run([](void* view) {
    std::string theme =
        js(view, "return JSON.parse(await window.cadrem.call('State', '[]')).theme");
    // Nothing has been saved in this new base folder, so the test accepts either theme and checks
    // only that the answer is one of them.
    EXPECT_TRUE(theme == "dark" || theme == "light") << theme;
    // Refused before the gate: the rejection carries the code.
    EXPECT_EQ(js(view,
                 "try { await window.cadrem.call('Launch', '[\"ssh\"]'); return 'resolved'; }"
                 " catch (e) { return String(e && e.message !== undefined ? e.message : e); }"),
              "STARTUP_ACCESS_REQUIRED");
    EXPECT_EQ(js(view,
                 "try { await window.cadrem.call('Nope', '[]'); return 'resolved'; }"
                 " catch (e) { return String(e && e.message !== undefined ? e.message : e); }"),
              "DESKTOP_METHOD_UNKNOWN");
    // 200 at once, more than the workers: each answer names its own port.
    std::string ports =
        js(view,
           "const calls = [];"
           "for (let i = 0; i < 200; i++)"
           "  calls.push(window.cadrem.call('CheckTerminalPort', JSON.stringify([40000 + i])));"
           "const answers = await Promise.all(calls);"
           "return answers.every((a, i) => JSON.parse(a).port === 40000 + i) ? 'ok' : "
           "answers.join(' ');");
    // The ports run from 40000 to 40199. Promise.all keeps the order of the calls, so answer i has
    // to name port 40000 + i; if one reply went to another call, the script returns all the
    // answers and the failure shows them.
    EXPECT_EQ(ports, "ok");
    // Window commands answer from the window itself.
    EXPECT_EQ(js(view, "return await window.cadrem.call('WindowIsMaximised', '[]')"), "false");
    // A command to send, the query that reads the state back and the answer wanted. The order of
    // the rows matters, since each starts from the state the row before it left: maximise goes on
    // and off again before fullscreen does the same.
    struct Toggle {
      const char* command;
      const char* query;
      const char* want;
    };
    for (const Toggle& t : {Toggle{"WindowToggleMaximise", "WindowIsMaximised", "true"},
                            Toggle{"WindowToggleMaximise", "WindowIsMaximised", "false"},
                            Toggle{"WindowFullscreen", "WindowIsFullscreen", "true"},
                            Toggle{"WindowUnfullscreen", "WindowIsFullscreen", "false"}}) {
      js(view, std::string("return await window.cadrem.call('") + t.command + "', '[]')");
      // The window manager applies the change in its own time, so the query waits for it.
      spin(700);
      EXPECT_EQ(js(view, std::string("return await window.cadrem.call('") + t.query + "', '[]')"),
                t.want)
          << t.command;
    }
    EXPECT_EQ(
        js(view,
           "try { await window.cadrem.call('WindowStartResize', '[\"up\"]'); return 'resolved'; }"
           " catch (e) { return String(e && e.message !== undefined ? e.message : e); }"),
        "WINDOW_EDGE_INVALID");
    // Arguments travel as a JSON array and the answer as JSON text, hence the stringify on the way
    // in and the parse on the way out. The accented letter shows that text beyond ASCII survives
    // the trip.
    EXPECT_EQ(
        js(view,
           "await window.cadrem.call('ClipboardWriteText', JSON.stringify(['copied \\u00e9']));"
           "return JSON.parse(await window.cadrem.call('ClipboardReadText', '[]'))"),
        "copied \u00e9");
  });
}

TEST_F(WindowTest, ThePageSchemeServesTheBuildAndAnswersTheRestNotFound) {
  run([](void* view) {
    EXPECT_EQ(js(view,
                 "const r = await fetch('/');"
                 "return r.status + ' ' + /<title>Cadrem<\\/title>/.test(await r.text())"),
              "200 true");
    // This run passes no video hook, so even a path below /video/ is answered as not found. In the
    // expected text the first 404 is the status and the rest is the body.
    for (const char* path : {"/video", "/nope", "/video/0123"}) {
      EXPECT_EQ(js(view, std::string("const r = await fetch('") + path +
                             "'); return r.status + ' ' + await r.text()"),
                "404 404 page not found")
          << path;
    }
    EXPECT_EQ(js(view, "return location.origin"), std::string(kPageOrigin));
  });
}

TEST_F(WindowTest, VideoRequestsReachTheHookOnAWorkerAndTheViewNeverLeavesThePage) {
  // Guards seen, which the hook fills while requests are being served and this thread reads after
  // the run.
  std::mutex mu;
  std::vector<desktopcontrol::PageRequest> seen;
  run(
      [](void* view) {
        // The three bytes are the hook's "abc". The hook below never sets Cache-Control, so the
        // test also shows that the page gets no-store without its help.
        EXPECT_EQ(
            js(view,
               "const r = await fetch('/video/abc?after=7', {headers: {'X-Cadrem-Video': '2'}});"
               "return r.status + ' ' + r.headers.get('Cache-Control') + ' ' +"
               "  r.headers.get('Content-Type') + ' ' + (await r.arrayBuffer()).byteLength"),
            "200 no-store application/octet-stream 3");
        // Other places stay out of the view: another host of the page's own scheme would load,
        // and a web address goes to the browser when a person clicks it (none here).
        js(view, "location.href = 'cadrem-app://other/elsewhere'; return ''");
        // Assigning location.href only starts a navigation, so the loop runs for a while before
        // the address is checked to be unchanged.
        spin(500);
        EXPECT_EQ(js(view, "return location.href"), std::string(kPageUrl));
        // window.open gives null when no new view was made for it.
        EXPECT_EQ(js(view, "return String(window.open('http://127.0.0.1:9/popup'))"), "null");
      },
      [&](const desktopcontrol::PageRequest& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        desktopcontrol::PageReply reply;
        reply.status = 200;
        reply.content_type = "application/octet-stream";
        reply.body = "abc";
        return reply;
      });
  std::lock_guard lock(mu);
  // Has to stop the test on failure, as the lines below index the first element. Exactly one also
  // shows that neither the navigation nor the popup reached the hook.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/video/abc");
  EXPECT_EQ(seen[0].query, "after=7");
  EXPECT_EQ(seen[0].video_header, "2");
  // An empty value is accepted too, for a request that carried no such header.
  EXPECT_TRUE(seen[0].fetch_site.empty() || seen[0].fetch_site == "same-origin")
      << seen[0].fetch_site;
}

TEST_F(WindowTest, TheWindowFollowsThePageStateTheme) {
  run([](void* view) {
    // Object.assign keeps the other preferences and changes only the theme. The JSON is made twice
    // because the outer text is the argument list and its one argument is itself a JSON text.
    EXPECT_EQ(js(view,
                 "const st = JSON.parse(await window.cadrem.call('State', '[]'));"
                 "const p = Object.assign({}, st.preferences, {theme: 'light'});"
                 "await window.cadrem.call('SavePreferences', JSON.stringify([JSON.stringify(p)]));"
                 "return JSON.parse(await window.cadrem.call('State', '[]')).theme"),
              "light");
    // Starts as TRUE, so the check below cannot pass unless the property was really read as false.
    gboolean dark = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_FALSE(dark);
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    EXPECT_EQ(g_list_length(icons), 9u);
    // The list belongs to the caller but the icons in it stay with the window, so only the list is
    // freed.
    g_list_free(icons);
  });
}

TEST_F(WindowTest, ThePageDecodesBothKeyFramesAndTellsTheWindow) {
  run([](void*) {
    // Up to 150 waits of 100 ms, so about 15 seconds for the page to report, and less when it
    // reports early.
    for (int i = 0; i < 150 && !decoder_probe(); ++i) spin(100);
  });
  auto probe = decoder_probe();
  // The result is read after the window has closed; it must be present before the two fields are
  // looked at.
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->h264);
  EXPECT_TRUE(probe->vp8);
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  run([](void* view) {
    EXPECT_EQ(js(view, "localStorage.setItem('cadrem.content.zoom', '1.3'); return 'set'"), "set");
  });
  // A second window and service over the same base_, so the value can only have come from what the
  // first run stored.
  run([](void* view) {
    EXPECT_EQ(js(view, "return String(localStorage.getItem('cadrem.content.zoom'))"), "1.3");
  });
}

// The folder dialog opens over the window with the caller's title.
TEST_F(WindowTest, ADialogWaitingOnTheWindowEndsWithoutAChoiceWhenTheWindowCloses) {
  // Differs from the empty string that means no choice, so the check at the end proves that choose
  // returned. The worker writes it without a lock, and it is read only after the join.
  std::string chosen = "unset";
  std::vector<std::string> titles;
  TaskGroup tasks;
  run([&](void* view) {
    // choose blocks its caller, so it runs on a worker while this thread keeps the GTK loop going.
    // Its context never ends, which leaves the closing window as the only thing that can release
    // it.
    tasks.spawn([&] {
      auto r = ui_->choose(Context::background(),
                           {FileDialog::kFolder, "Cadrem backup folder", "", "", {}});
      chosen = r ? *r : r.error().text();
    });
    spin(1000);
    // Only the list is freed afterwards, not the windows, and the titles are copied because the
    // windows are gone by the time they are checked.
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
      if (GTK_IS_WINDOW(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        titles.push_back(t ? t : "");
      }
    }
    g_list_free(all);
    (void)view;
  });
  // The join comes after run, since the worker is let go only when the window closes.
  tasks.join();
  EXPECT_EQ(chosen, "");
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Cadrem backup folder"), titles.end())
      << ::testing::PrintToString(titles);
}

// The startup checks refuse root, so the shell behind the passed gate is shown as an ordinary
// user; that run leaves its screenshot in the temporary folder for this one to keep.
TEST(Workspace, ThePassedGateShowsTheShellInTheWindow) {
  if (::geteuid() == 0) {
    // Taken before the variable is set, so the path carries this process's id; the run as an
    // ordinary user inherits it, and later workspace_shot and narrow_shot calls here agree with
    // it.
    const std::string shot = workspace_shot();
    ::setenv(kWorkspaceShotVariable, shot.c_str(), 1);
    std::error_code ec;
    // Removes a file left by an earlier run, which could otherwise be copied as if this run had
    // made it.
    fs::remove(shot, ec);
    EXPECT_FALSE(sshterminal::testing::run_here_as_ordinary_user());
    fs::create_directories(artifacts());
    // A missing screenshot turns up as an error code here and fails the test.
    fs::copy_file(shot, artifacts() + "/shell-workspace.png", fs::copy_options::overwrite_existing,
                  ec);
    EXPECT_FALSE(ec) << ec.message();
    fs::remove(shot, ec);
    for (const char* name : kNarrowShots) {
      fs::copy_file(narrow_shot(name), artifacts() + "/shell-narrow-" + name + ".png",
                    fs::copy_options::overwrite_existing, ec);
      EXPECT_FALSE(ec) << name << ": " << ec.message();
      fs::remove(narrow_shot(name), ec);
    }
    return;
  }
  auto x = platform::testing::Xvfb::start(1600, 1000);
  ASSERT_TRUE(x) << x.error().text();
  ASSERT_TRUE((*x)->start_window_manager());
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  Ui ui;
  ASSERT_TRUE(open_display(ui));
  std::string tmpl = (fs::temp_directory_path() / "cadrem-shell-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  desktopcontrol::ServiceConfig config(real_steady_clock(), system_clock(), system_entropy());
  config.base = tmpl + "/base";
  fs::create_directories(config.base);
  auto service = desktopcontrol::DesktopService::create(std::move(config));
  ASSERT_TRUE(service);
  WindowOptions o;
  o.base = tmpl + "/base";
  o.ui = &ui;
  o.on_loaded = [&](void* view) {
    // Counts the ready startup items, completes the gate and then asks whether it is open: "5
    // true" means five ready items and an open gate.
    EXPECT_EQ(js(view,
                 "const a = JSON.parse(await window.cadrem.call('CheckStartupAccess', '[]'));"
                 "await window.cadrem.call('CompleteStartupAccess', '[true]');"
                 "return a.items.filter((i) => i.ready).length + ' ' +"
                 "  await window.cadrem.call('StartupAccessReady', '[]')"),
              "5 true");
    // With the marker present the gate opens by itself on the next load. The document before
    // the reload carries a mark of its own, so only the reloaded one is looked at.
    js(view, "window.cadremBeforeReload = true; location.reload(); return ''");
    const std::string shell_shown =
        "return String(window.cadremBeforeReload === undefined &&"
        "  document.querySelector('.sidebar') !== null)";
    // While the page reloads, js may return an error text; that is simply not "true", so the loop
    // asks again until the limit of 60 seconds.
    const auto limit = real_steady_clock().now() + std::chrono::seconds(60);
    while (js(view, shell_shown) != "true" && real_steady_clock().now() < limit) spin(100);
    // Asked once more because the loop also ends when its time is up.
    EXPECT_EQ(js(view, shell_shown), "true");
    spin(1000);
    // An empty name selects the workspace file, the one the root run copies into the artefacts.
    save_screenshot(view, "");

    // At the minimum width, in a left-to-right and a right-to-left language, the join methods
    // and the QR buttons each keep to one line and the zoom select shows its whole value.
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 1100, 780);
    for (const std::string locale : {"en", "ar"}) {
      // Saves the language, chooses the tunnel page through local storage, then marks the document
      // and reloads, so that both settings are picked up by a page starting afresh.
      js(view,
         "await window.cadrem.call('SavePreferences', JSON.stringify([JSON.stringify("
         "  {theme: 'light', locale: '" +
             locale +
             "', motion: 'reduced'})]));"
             "localStorage.setItem('cadrem.workspace.page', 'tunnel');"
             "window.cadremBeforeReload = true; location.reload(); return ''");
      // The language has to match as well, so the page left from the previous locale is not
      // measured by mistake.
      const std::string tunnel_shown =
          "return String(window.cadremBeforeReload === undefined &&"
          "  document.documentElement.lang === '" +
          locale +
          "' &&"
          "  document.querySelector(\"[data-testid='join-panel'] .segment\") !== null)";
      const auto until = real_steady_clock().now() + std::chrono::seconds(60);
      while (js(view, tunnel_shown) != "true" && real_steady_clock().now() < until) spin(100);
      ASSERT_EQ(js(view, tunnel_shown), "true") << locale;
      spin(500);
      // tops gives 1 when the upper edges lie less than 4 pixels apart and 2 otherwise, so a
      // wrapped row shows as 2. one checks that no segment is taller than 40 pixels, which text on
      // two lines would exceed. The 1100 confirms that the page was measured at the minimum width.
      EXPECT_EQ(
          js(view,
             "const all = (sel) => document.querySelectorAll(\"[data-container='tunnel'] \" + sel);"
             "const tops = (sel) => { const t = [...all(sel)]"
             "  .map((b) => b.getBoundingClientRect().top);"
             "  return Math.max(...t) - Math.min(...t) < 4 ? 1 : 2; };"
             "const one = (sel) => [...all(sel)].every("
             "  (b) => b.getBoundingClientRect().height <= 40);"
             "return [tops(\"[data-testid='join-panel'] .segment\"),"
             "  one(\"[data-testid='join-panel'] .segment\"),"
             "  tops('.join-qr .button'), innerWidth].join(' ')"),
          "1 true 1 1100")
          << locale;
      save_screenshot(view, narrow_shot("tunnel-" + locale));
      js(view, "document.querySelector('.sidebar-foot button').click(); return ''");
      spin(800);
      // Measures "150%" in the select's own font with a temporary span and compares it with the
      // room inside. clientWidth includes the padding, so both sides are taken off: 90 wide with
      // 10 and 30 of padding leaves 50.
      EXPECT_EQ(js(view,
                   "const z = document.querySelector('[data-row=\"zoom\"] select');"
                   "const c = getComputedStyle(z);"
                   "const m = document.createElement('span'); m.style.font = c.font;"
                   "m.textContent = '150%'; document.body.append(m);"
                   "const need = m.getBoundingClientRect().width; m.remove();"
                   "const room = z.clientWidth - parseFloat(c.paddingLeft) -"
                   "  parseFloat(c.paddingRight);"
                   "return String(room >= need)"),
                "true")
          << locale;
      save_screenshot(view, narrow_shot("settings-" + locale));
    }
    // Ends run_window; without it the window would stay up after the last picture.
    close_window(view);
  };
  auto [ctx, cancel] =
      Context::with_timeout(Context::background(), std::chrono::seconds(90), real_steady_clock());
  EXPECT_TRUE(run_window(ctx, **service, o));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// The toplevel of that type that is not the main window, once one is shown.
GtkWidget* shown_dialog(GType type) {
  // Looks up to 100 times, 50 ms apart, so for about 5 seconds. The spin is needed for more than
  // the delay: it runs the loop in which the worker's request builds the dialog.
  for (int i = 0; i < 100; ++i) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) &&
          gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_WIDGET(l->data);
      }
    }
    g_list_free(all);
    if (found) return found;
    spin(50);
  }
  // Callers must check for null before using the result.
  return nullptr;
}

TEST_F(WindowTest, WorkersAskTheUserThroughDialogsOnTheWindow) {
  std::mutex mu;
  std::optional<bool> answered;
  std::optional<std::string> saved;
  // Waits up to about 2 seconds for a worker to store its answer. mu is held only for the look and
  // not during spin, so the worker can get in to write.
  auto settled = [&](auto& v) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (v) return;
      }
      spin(20);
    }
  };
  const std::string folder = root_;
  TaskGroup tasks;
  run([&](void*) {
    tasks.spawn([&] {
      bool yes = ui_->message("Allow this connection?", true);
      std::lock_guard lock(mu);
      answered = yes;
    });
    GtkWidget* box = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
    // On failure this leaves the lambda, run then closes the window, and that releases the worker,
    // so the join below still ends.
    ASSERT_NE(box, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Cadrem");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
    // The first answer is in before the second dialog is asked for, so the two are never open
    // together.
    settled(answered);

    tasks.spawn([&] {
      auto r =
          ui_->choose(Context::background(), {FileDialog::kSave, "Save", folder, "report.txt", {}});
      std::lock_guard lock(mu);
      saved = r ? *r : r.error().text();
    });
    GtkWidget* chooser = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr);
    spin(300);
    // Accepts without typing anything, so the path is made of the folder and the file name the
    // request suggested.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    settled(saved);
  });
  tasks.join();
  EXPECT_EQ(answered, std::optional<bool>(true));
  EXPECT_EQ(saved, std::optional<std::string>(folder + "/report.txt"));
}

TEST(Ui, WithoutAWindowDialogsEndWithoutAChoiceUnlessATestFileAnswers) {
  ::unsetenv("CADREM_TEST_DIALOGS");
  {
    // With no window attached, choose gives an empty path at once. No display thread is set
    // either, so message writes to standard error and answers no.
    Ui ui;
    auto r = ui.choose(Context::background(), {FileDialog::kOpen, "Open", "", "", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    EXPECT_FALSE(ui.message("question", true));
  }
  std::string file = (fs::temp_directory_path() / "cadrem-dialog-answers").string();
  // The third line is an answer that is empty on purpose, and the last has an unknown kind and is
  // skipped.
  std::ofstream(file) << "open /tmp/a.png\nsave /tmp/out.txt\nopen \nfolder /tmp\nbogus x\n";
  ::setenv("CADREM_TEST_DIALOGS", file.c_str(), 1);
  // The constructor reads the whole file, so the variable and the file can both go right after it.
  Ui ui;
  ::unsetenv("CADREM_TEST_DIALOGS");
  fs::remove(file);
  struct Case {
    FileDialog kind;
    std::string want;
  };
  // Each kind has its own queue, so the order between kinds does not matter. The opens give
  // "/tmp/a.png", then the empty answer, then nothing more; the second folder request finds its
  // queue used up too. An empty and a used-up answer look the same to the caller.
  for (const auto& c : std::vector<Case>{{FileDialog::kOpen, "/tmp/a.png"},
                                         {FileDialog::kFolder, "/tmp"},
                                         {FileDialog::kOpen, ""},
                                         {FileDialog::kSave, "/tmp/out.txt"},
                                         {FileDialog::kOpen, ""},
                                         {FileDialog::kFolder, ""}}) {
    auto r = ui.choose(Context::background(), {c.kind, "", "", "", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  // A cancelled context is an error and not an empty choice, and it is checked before the scripted
  // answers are.
  EXPECT_FALSE(ui.choose(ctx, {FileDialog::kOpen, "", "", "", {}}));
}

TEST(CallPool, HoldsNoMoreThanItsWorkersAndQueueAndTakesNothingAfterClose) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::atomic<int> ran{0};
  // Reports that it has started and then holds its worker until release is set, so the test
  // decides when the workers become free.
  auto blocking = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
  };
  // Two workers and room for three waiting jobs, so the sixth job is the first to be refused.
  CallPool pool(2, 3);
  EXPECT_TRUE(pool.submit(blocking));
  EXPECT_TRUE(pool.submit(blocking));
  {
    std::unique_lock lock(mu);
    // Both workers must have taken their job before the queue is filled; a job still waiting there
    // would use one of the three places.
    cv.wait(lock, [&] { return started == 2; });
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit([&] { ++ran; })) << i;
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  // Closing waits for the running jobs; the refused one never runs, whatever close drops.
  TaskGroup closer;
  // close waits for the two held jobs, so it needs a thread of its own while this one releases
  // them.
  closer.spawn([&] { pool.close(); });
  spin(100);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  // The two running jobs must finish, while the three queued ones may run or be dropped by close,
  // which gives anything from 2 to 5.
  EXPECT_LE(ran.load(), 5);
  EXPECT_GE(ran.load(), 2);
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
}

TEST(WebView, TheDetectedVersionIsTheLinkedOneAndSupported) {
  auto v = detect_webview();
  ASSERT_TRUE(v);
  // The expected text is built from the library's own numbers at run time, so the test needs no
  // change when the library is updated.
  EXPECT_EQ(*v, std::to_string(webkit_get_major_version()) + "." +
                    std::to_string(webkit_get_minor_version()) + "." +
                    std::to_string(webkit_get_micro_version()));
}

}  // namespace
}  // namespace cadrem::shell
