// Browser mode's folder listing and page-drawn dialogs: the listing and the checked answers as an
// ordinary user over a real folder tree, the wait of a dialog on a manual clock, and the three
// methods through the service's table past the real gate, in both builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "desktop/desktopcontrol/browse.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/testing/method_args.h"
#include "pairing/pairingcode/pairingcode.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;
using testing::args;

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A home folder of the running account with one of each kind of entry, and a folder beside it.
struct BrowseTree {
  std::string root;
  std::string home;
  std::string outside;
  // Empty when HOME was not set, so that the destructor removes the variable instead of setting it
  // to nothing.
  std::optional<std::string> old_home;
  BrowseTree() {
    std::string tmpl = (fs::temp_directory_path() / "cadrem-browse-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    home = root + "/home";
    outside = root + "/outside";
    // create_directories makes the missing parents too, so home itself comes into being with its
    // first subfolder.
    for (const auto& d : {home + "/Docs", home + "/.cfg", home + "/locked", outside}) {
      fs::create_directories(d);
    }
    write_file(home + "/Docs/a.txt", "a");
    write_file(home + "/b.bin", "bbb");
    write_file(home + "/.hidden", "h");
    write_file(home + "/secret.txt", "s");
    // The byte 0xff occurs in no valid UTF-8, so plain_name refuses this name while the file
    // system can still hold it.
    write_file(home + "/bad\xff.txt", "x");
    write_file(outside + "/o.txt", "o");
    ::mkfifo((home + "/pipe").c_str(), 0600);
    // One link of each sort: to a folder inside the home, to a folder outside it, and to nothing.
    fs::create_directory_symlink(home + "/Docs", home + "/in");
    fs::create_directory_symlink(outside, home + "/out");
    fs::create_symlink(home + "/nowhere", home + "/dangling");
    ::chmod((home + "/locked").c_str(), 0);
    ::chmod((home + "/secret.txt").c_str(), 0);
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~BrowseTree() {
    if (old_home) {
      ::setenv("HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::chmod((home + "/locked").c_str(), 0700);
    // The locked folder has its mode back by now, as remove_all must be able to open it. The
    // error_code form reports a failure without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Flattens a listing to texts such as "d Docs" and "f b.bin", so one comparison checks names,
// kinds and order.
std::vector<std::string> names(const BrowseListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back((e.folder ? "d " : "f ") + e.name);
  return out;
}

TEST(BrowseMethods, TheListingStaysAmongTheAccountsOwnReadableFiles) {
  // The entries with mode 0 are closed only to an ordinary account; root would pass the access
  // checks and see them listed.
  CADREM_AS_ORDINARY_USER();
  BrowseTree t;
  auto home = browse_home();
  ASSERT_TRUE(home) << home.error().text();
  // Compares the resolved home with the path as built, so it holds only where the temporary
  // folder's own path contains no links.
  EXPECT_EQ(*home, t.home);

  // Unreadable entries, links that leave the home or lead nowhere, pipes and names the page
  // could not send back are never listed; hidden ones only when asked.
  auto top = list_folder(t.home, "", false);
  ASSERT_TRUE(top) << top.error().text();
  // "in" is a link but shows as a folder, because its target is one.
  EXPECT_EQ(names(*top), (std::vector<std::string>{"d Docs", "d in", "f b.bin"}));
  EXPECT_EQ(top->path, t.home);
  EXPECT_EQ(top->parent, "");
  // The last entry is b.bin, whose content "bbb" is 3 bytes long.
  EXPECT_EQ(top->entries.back().size, 3u);
  auto all = list_folder(t.home, t.home, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"d .cfg", "d Docs", "d in", "f .hidden", "f b.bin"}));

  // One level at a time, by the resolved path.
  for (const std::string& p : {t.home + "/in", t.home + "/Docs/../Docs", t.home + "/in/"}) {
    // A link, a detour through ".." and a trailing slash all end at Docs, and path and parent are
    // those of the target, not of the link.
    auto docs = list_folder(t.home, p, false);
    ASSERT_TRUE(docs) << p << ": " << docs.error().text();
    EXPECT_EQ(docs->path, t.home + "/Docs") << p;
    EXPECT_EQ(docs->parent, t.home) << p;
    EXPECT_EQ(names(*docs), (std::vector<std::string>{"f a.txt"})) << p;
  }

  struct Refusal {
    std::string path;
    std::string_view code;
  };
  // The order of the checks shows in the codes: "out" leads to a readable folder but is refused
  // for where it lies, "dangling" fails in realpath before its place is looked at, and the
  // relative path and the newline are refused without touching the disk.
  for (const auto& [path, code] : std::vector<Refusal>{
           {t.home + "/b.bin", kBrowseNotDirectory},
           {t.home + "/in/a.txt", kBrowseNotDirectory},
           {t.home + "/pipe", kBrowseNotDirectory},
           {t.home + "/out", kBrowseOutsideHome},
           {t.home + "/..", kBrowseOutsideHome},
           {t.outside, kBrowseOutsideHome},
           {"/", kBrowseOutsideHome},
           {t.home + "/locked", kBrowseDenied},
           {t.home + "/missing", kBrowseNotFound},
           {t.home + "/dangling", kBrowseNotFound},
           {"Docs", kBrowsePathInvalid},
           {t.home + "/Docs\n", kBrowsePathInvalid},
       }) {
    auto r = list_folder(t.home, path, true);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code(), code) << path;
  }
}

TEST(BrowseMethods, AnswersAreCheckedAndHandedBackAsTheWindowsDialogGivesThem) {
  CADREM_AS_ORDINARY_USER();
  BrowseTree t;
  using K = DialogKind;
  struct Case {
    K kind;
    std::string path;
    std::string want;       // the path handed back
    // An empty code marks a row that must succeed; a refused row leaves want empty.
    std::string_view code;  // or the refusal
  };
  const std::string docs = t.home + "/Docs";
  // Among the saves, "in/new.bin" comes back under Docs, "dangling" counts as taken because the
  // link itself exists, and "b.bin/x" fails on its folder part. The name of 256 letters is one
  // byte over a NAME_MAX of 255.
  for (const auto& c : std::vector<Case>{
           {K::kOpen, t.home + "/b.bin", t.home + "/b.bin", ""},
           {K::kOpen, t.home + "/in/a.txt", docs + "/a.txt", ""},
           {K::kOpen, docs, "", kBrowseNotFile},
           {K::kOpen, t.home + "/pipe", "", kBrowseNotFile},
           {K::kOpen, t.home + "/secret.txt", "", kBrowseDenied},
           {K::kOpen, t.home + "/out/o.txt", "", kBrowseOutsideHome},
           {K::kOpen, "/etc/passwd", "", kBrowseOutsideHome},
           {K::kFolder, t.home + "/in", docs, ""},
           {K::kFolder, t.home, t.home, ""},
           {K::kFolder, t.home + "/b.bin", "", kBrowseNotDirectory},
           {K::kFolder, t.home + "/locked", "", kBrowseDenied},
           {K::kSave, t.home + "/in/new.bin", docs + "/new.bin", ""},
           {K::kSave, t.home + "/new name.bin", t.home + "/new name.bin", ""},
           {K::kSave, t.home + "/b.bin", "", kBrowseExists},
           {K::kSave, t.home + "/dangling", "", kBrowseExists},
           {K::kSave, t.home + "/Docs", "", kBrowseNotFile},
           {K::kSave, t.home + "/", "", kBrowsePathInvalid},
           {K::kSave, t.home + "/..", "", kBrowsePathInvalid},
           {K::kSave, t.home + "/a\tb", "", kBrowsePathInvalid},
           {K::kSave, t.home + "/bad\xff", "", kBrowsePathInvalid},
           {K::kSave, t.home + "/" + std::string(256, 'n'), "", kBrowsePathInvalid},
           {K::kSave, t.home + "/out/x.bin", "", kBrowseOutsideHome},
           {K::kSave, t.home + "/b.bin/x", "", kBrowseNotDirectory},
           {K::kSave, t.home + "/missing/x.bin", "", kBrowseNotFound},
           {K::kSave, "x.bin", "", kBrowsePathInvalid},
       }) {
    auto r = resolve_choice(t.home, c.kind, c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().code(), c.code) << c.path;
    }
  }
  // A folder the account may read but not write takes no new file.
  ::chmod(docs.c_str(), 0500);
  // Mode 0500 still allows reading and searching, so only the check for writing can refuse. The
  // mode is put back before the assertions, which may leave the test early, so that the tree can
  // be removed.
  auto r = resolve_choice(t.home, K::kSave, docs + "/new.bin");
  ::chmod(docs.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kBrowseDenied);
}

TEST(BrowseMethods, APageDialogWaitsForItsAnswerItsCallOrThePage) {
  // answer() looks up the home by itself, so the tree must have set HOME before a path is
  // answered.
  BrowseTree t;
  // Time moves only through advance(), so no dialog idles out unasked. The clock is declared
  // before dialogs, which keeps a reference to it.
  ManualClock clock;
  PageDialogs dialogs(clock);
  EXPECT_FALSE(dialogs.pending());
  // launch::async is required: a deferred call would not start before get(), and next() would spin
  // forever. ctx and kind are captured by value because the thread outlives this call of the
  // lambda.
  auto ask = [&](Context ctx, DialogKind kind) {
    return std::async(std::launch::async, [&dialogs, ctx, kind] {
      return dialogs.choose(ctx, kind, FileDialog{"Cadrem — QR", "x.png", "QR", "*.png;*.zip"});
    });
  };
  // Returns once choose() has registered its request on the other thread; the poll that finds it
  // also renews its idle time.
  auto next = [&] {
    for (;;) {
      if (auto p = dialogs.pending()) return *p;
      std::this_thread::yield();
    }
  };

  // An answer that fails its check leaves the dialog open; the next one is handed back.
  auto first = ask(Context::background(), DialogKind::kOpen);
  DialogRequest r = next();
  EXPECT_EQ(r.kind, DialogKind::kOpen);
  EXPECT_EQ(r.title, "Cadrem — QR");
  EXPECT_EQ(r.name, "x.png");
  EXPECT_EQ(r.patterns, (std::vector<std::string>{"*.png", "*.zip"}));
  json::Writer w;
  write_json(w, r);
  EXPECT_EQ(w.str(), R"({"id":")" + r.id +
                         R"(","kind":"open","title":"Cadrem — QR","name":"x.png",)"
                         R"("filterName":"QR","patterns":["*.png","*.zip"]})");
  // Docs is a folder while the dialog asks for a file. The refusal must not end the request, since
  // the same id is answered again below.
  EXPECT_EQ(dialogs.answer(r.id, t.home + "/Docs").error().code(), kBrowseNotFile);
  EXPECT_EQ(dialogs.answer("nope", t.home + "/b.bin").error().code(), kDialogUnknown);
  ASSERT_TRUE(dialogs.answer(r.id, t.home + "/in/a.txt"));
  // The answer went in through the link "in" and comes back resolved. After get() the request has
  // been erased, so nothing is pending and its id is unknown.
  EXPECT_EQ(first.get().value(), t.home + "/Docs/a.txt");
  EXPECT_FALSE(dialogs.pending());
  EXPECT_EQ(dialogs.answer(r.id, "").error().code(), kDialogUnknown);

  // Left without a choice: by the page, by the end of the asking call, or when the page stops
  // asking for kDialogIdle; while it asks the dialog stays.
  auto cancelled = ask(Context::background(), DialogKind::kSave);
  ASSERT_TRUE(dialogs.answer(next().id, ""));
  EXPECT_EQ(cancelled.get().value(), "");

  auto [call, end_call] = Context::with_cancel(Context::background());
  auto ended = ask(call, DialogKind::kFolder);
  // Waits until the request is open. Ending the call earlier could make choose() fail at its first
  // check instead of returning an empty choice.
  next();
  end_call();
  EXPECT_EQ(ended.get().value(), "");

  auto idle = ask(Context::background(), DialogKind::kFolder);
  next();
  // Three steps of 29 s make 87 s, well over the limit of 30 s, so the dialog survives only
  // because each pending() starts its time again. The 50 ms are real time in which a wrongly ended
  // call would show.
  for (int i = 0; i < 3; ++i) {
    clock.advance(kDialogIdle - std::chrono::seconds(1));
    EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(dialogs.pending());
  }
  // Exactly 30 s after the last poll: the limit counts as reached, not only as passed.
  clock.advance(kDialogIdle);
  EXPECT_EQ(idle.get().value(), "");
  EXPECT_FALSE(dialogs.pending());

  // A bounded number wait at once; an ended call asks nothing. A request is known once a
  // refused answer for it is checked rather than unknown (ids count up from 1).
  auto known = [&](uint64_t id) {
    while (dialogs.answer(std::to_string(id), "relative").error().code() == kDialogUnknown) {
      std::this_thread::yield();
    }
  };
  std::vector<std::future<Result<std::string>>> open;
  for (size_t i = 0; i < kMaxPendingDialogs; ++i) {
    open.push_back(ask(Context::background(), DialogKind::kOpen));
    // The four dialogs above used ids 1 to 4, so these get 5 to 8. Waiting for each makes sure
    // that all the places are taken before the next call is tried.
    known(5 + i);
  }
  // Safe to call on this thread, as a refused call returns without waiting.
  auto refused = dialogs.choose(Context::background(), DialogKind::kOpen, FileDialog{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kDialogBusy);
  // All places are still taken, yet the ended context is reported and not kDialogBusy, because
  // choose() checks the context first.
  EXPECT_EQ(dialogs.choose(call, DialogKind::kOpen, FileDialog{}).error().text(),
            "context canceled");
  while (auto p = dialogs.pending()) ASSERT_TRUE(dialogs.answer(p->id, ""));
  // An answered request drops out of pending() at once, so the loop above ends after four answers
  // even if no call has woken yet.
  for (auto& f : open) EXPECT_EQ(f.get().value(), "");
}

// The service as each build makes it: browser mode with its page dialogs, the window without.
struct BrowseService {
  platform::testing::TempHome data;
  // Stays null for the window build; in browser mode it is shared with the config and the
  // open_file closure.
  std::shared_ptr<PageDialogs> dialogs;
  std::unique_ptr<DesktopService> service;
  // Must outlive the service, which is started with this context; the destructor therefore resets
  // the service before ending it.
  std::pair<Context, Canceler> app = Context::with_cancel(Context::background());
  explicit BrowseService(bool browser) {
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = data.path("Cadrem/Desktop");
    // An interval far longer than the test, so that no periodic round falls into it.
    c.monitor_interval = std::chrono::hours(100000);
    if (browser) {
      dialogs = std::make_shared<PageDialogs>(real_steady_clock());
      c.page_dialogs = dialogs;
      // Holds its own shared pointer, so the dialogs live as long as the function can be called.
      c.open_file = [d = dialogs](const Context& ctx, const FileDialog& f) {
        return d->choose(ctx, DialogKind::kOpen, f);
      };
    }
    auto s = DesktopService::create(std::move(c));
    if (!s) std::abort();
    service = std::move(*s);
    service->on_startup(app.first);
  }
  ~BrowseService() {
    service.reset();
    app.second();
  }
  // Empty when the call succeeded, otherwise the code of its refusal.
  std::string code(std::string_view m, std::string_view a) {
    auto r = service->call(m, a);
    return r ? std::string() : r.error().code();
  }
};

TEST(BrowseMethods, OnlyBrowserModeListsAndItsDialogsReadTheChosenFile) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  BrowseTree t;
  // The id "1" belongs to no request; these calls are meant to be refused before anything looks it
  // up.
  const std::vector<std::pair<std::string_view, std::string>> calls = {
      {"BrowseFolder", R"(["",false])"},
      {"PendingFileDialog", "[]"},
      {"AnswerFileDialog", args({"1", ""})}};
  {
    // The block ends the window's service before the browser's is made. Before access is given,
    // the gate answers; afterwards the missing page dialogs do, which shows that the gate comes
    // first.
    BrowseService window(false);
    for (const auto& [m, a] : calls) EXPECT_EQ(window.code(m, a), kAccessRequired) << m;
    ASSERT_TRUE(window.service->call("CompleteStartupAccess", "[true]"));
    for (const auto& [m, a] : calls) EXPECT_EQ(window.code(m, a), kBrowseUnavailable) << m;
  }

  BrowseService browser(true);
  for (const auto& [m, a] : calls) EXPECT_EQ(browser.code(m, a), kAccessRequired) << m;
  ASSERT_TRUE(browser.service->call("CompleteStartupAccess", "[true]"));
  auto listing = browser.service->call("BrowseFolder", R"(["",false])");
  ASSERT_TRUE(listing) << listing.error().text();
  auto v = json::parse(*listing).value();
  EXPECT_EQ(v.find("path")->text, t.home);
  // Docs, in and b.bin, the same three as in the listing test, here through the service and JSON.
  EXPECT_EQ(v.find("entries")->items.size(), 3u);
  EXPECT_EQ(browser.code("BrowseFolder", R"(["/etc",false])"), kBrowseOutsideHome);
  EXPECT_EQ(browser.code("BrowseFolder", R"([")" + t.home + R"(/b.bin",true])"),
            kBrowseNotDirectory);
  EXPECT_EQ(browser.service->call("PendingFileDialog", "[]").value(), "null");

  // "Read QR image or package": the page's chooser answers with a QR picture in the home.
  auto frames = pairingcode::encode_frames("https://example.test/#pair.v1.road");
  // The dialog hands back a single file, so the whole text has to fit into one picture.
  ASSERT_TRUE(frames && frames->size() == 1);
  // Only what follows the first 22 characters of the frame is decoded as base64.
  auto png = base64_decode(std::string_view((*frames)[0]).substr(22));
  ASSERT_TRUE(png);
  write_file(t.home + "/Docs/qr.png", std::string(png->begin(), png->end()));
  // The call blocks until its dialog is answered, so it runs on its own thread while this one
  // plays the page.
  auto read =
      std::async(std::launch::async, [&] { return browser.service->call("ReadPairingQR", "[]"); });
  json::Value request;
  // While no dialog is open the reply is null, which parses to a value without items or members;
  // an object with members ends the loop.
  while (request.items.empty() && request.members.empty()) {
    auto p = browser.service->call("PendingFileDialog", "[]");
    ASSERT_TRUE(p) << p.error().text();
    request = json::parse(*p).value();
  }
  EXPECT_EQ(request.find("kind")->text, "open");
  EXPECT_EQ(request.find("title")->text, "Cadrem — QR");
  const std::string id = request.find("id")->text;
  // The file exists but lies outside the home. The refusal leaves the dialog open, so the next
  // line can answer the same id.
  EXPECT_EQ(browser.code("AnswerFileDialog", args({id, t.outside + "/o.txt"})), kBrowseOutsideHome);
  ASSERT_TRUE(browser.service->call("AnswerFileDialog", args({id, t.home + "/in/qr.png"})));
  auto text = read.get();
  ASSERT_TRUE(text) << text.error().text();
  // The result is JSON, hence the quotes around the text read from the picture.
  EXPECT_EQ(*text, "\"https://example.test/#pair.v1.road\"");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
