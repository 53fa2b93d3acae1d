// Chat, backup and file-transfer methods through the service's method table, past a real
// startup gate (an ordinary user, a private X server), with the dialogs answered by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/json.h"
#include "crypto/crypto.h"
#include "desktop/desktopcontrol/backups.h"
#include "desktop/desktopcontrol/chat.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/testing/method_args.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/account.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "testing/raw_client.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_text;
using testing::args;

struct ChatFixture {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  ManualClock steady;
  FakeClock wall{1'790'000'000};
  std::mutex mu;
  std::deque<std::string> answers;  // the dialogs' choices, in order; none left: cancelled
  using Kind = DesktopService::DialogKind;
  struct Asked {
    Kind kind;
    FileDialog dialog;
  };
  std::vector<Asked> asked;
  std::unique_ptr<DesktopService> service;
  std::pair<Context, Canceler> app = Context::with_cancel(Context::background());

  // The manual clocks, or the real ones where engines must time out and retry on their own.
  explicit ChatFixture(std::string origin, std::string listen = "127.0.0.1:0", bool real = false) {
    ServiceConfig c{real ? real_steady_clock() : steady, real ? system_clock() : wall,
                    system_entropy()};
    c.base = base;
    c.values = service_values_from_environment();
    c.values.service_origin = std::move(origin);
    // Only the test's ticks back up; the monitor never wakes on its own.
    c.monitor_interval = std::chrono::hours(100000);
    c.chat_listen = std::move(listen);
    c.chat_discovery = false;
    c.save_file = [this](const Context&, const FileDialog& d) { return next(Kind::kSave, d); };
    c.open_file = [this](const Context&, const FileDialog& d) { return next(Kind::kOpen, d); };
    c.pick_folder = [this](const Context&, const FileDialog& d) { return next(Kind::kFolder, d); };
    auto s = DesktopService::create(std::move(c));
    if (!s) std::abort();
    service = std::move(*s);
    service->on_startup(app.first);
  }
  ~ChatFixture() {
    service.reset();
    app.second();
  }
  Result<std::string> next(Kind kind, const FileDialog& d) {
    std::lock_guard lock(mu);
    asked.push_back({kind, d});
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  void answer(std::string path) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(path));
  }
  size_t dialogs() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  Result<std::string> call(std::string_view m, std::string_view a = "[]") {
    return service->call(m, a);
  }
  json::Value value(std::string_view m, std::string_view a = "[]") {
    auto r = call(m, a);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    return json::parse(r.value_or("null")).value_or(json::Value{});
  }
  std::string error(std::string_view m, std::string_view a = "[]") {
    auto r = call(m, a);
    EXPECT_FALSE(r) << m << " " << a;
    return r ? std::string() : r.error().code();
  }
  std::vector<json::Value> logs() { return value("ConnectionLogs").items; }
};

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
  return out;
}

TEST(ChatBackups, SettingsLocalBackupsTicksExportAndRestore) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ChatFixture f("http://127.0.0.1:9");  // no dial is made: no conversation has another member

  // Before the gate only the settings answer, with the defaults.
  auto defaults = f.value("ChatBackupSettings");
  EXPECT_TRUE(defaults.find("enabled")->boolean);
  EXPECT_EQ(defaults.find("hours")->text, "24");
  EXPECT_EQ(defaults.find("keep")->text, "7");
  EXPECT_EQ(defaults.find("directory")->text, f.base + "/Backups");
  EXPECT_EQ(defaults.find("last")->text, "");
  EXPECT_EQ(defaults.find("error")->text, "");
  for (const char* m : {"ChatBackupNow", "ChatState", "ChatSaveBackupSettings"}) {
    EXPECT_EQ(f.error(m, std::string_view(m) == "ChatSaveBackupSettings" ? "[\"{}\"]" : "[]"),
              "STARTUP_ACCESS_REQUIRED");
  }
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  std::string padded = R"({"enabled":true,"hours":24,"keep":7})";
  padded += std::string(8193 - padded.size(), ' ');
  for (const std::string& request :
       {std::string(R"({"enabled":true,"hours":12,"keep":7})"),
        std::string(R"({"enabled":true,"keep":7})"), std::string(R"({"hours":24,"keep":0})"),
        std::string(R"({"hours":24,"keep":31})"), padded}) {
    EXPECT_EQ(f.error("ChatSaveBackupSettings", args({request})), "BACKUP_SETTINGS_INVALID")
        << request.substr(0, 40);
  }
  EXPECT_FALSE(fs::exists(f.base + "/backup-settings.json"));
  auto saved = f.value("ChatSaveBackupSettings",
                       args({R"({"enabled":false,"hours":1,"keep":3,"directory":"/tmp"})"}));
  EXPECT_FALSE(saved.find("enabled")->boolean);
  EXPECT_EQ(saved.find("directory")->text, f.base + "/Backups");  // not the request's

  // Five older backups of this installation, one of another, one that is not a backup.
  const std::string folder = f.base + "/Backups";
  fs::create_directories(folder);
  const std::string prefix = local_backup_prefix(f.base);
  std::vector<std::string> old;
  for (int i = 0; i < 5; ++i) {
    old.push_back(prefix + "2020010" + std::to_string(i + 1) + "T000000.000000000Z-r.backup");
    std::ofstream(folder + "/" + old.back()) << "old";
  }
  const std::string foreign = local_backup_prefix("/other") + "20200101T000000.000000000Z-r.backup";
  const std::string note = prefix + "20200101T000000.000000000Z-r.txt";
  std::ofstream(folder + "/" + foreign) << "x";
  std::ofstream(folder + "/" + note) << "x";

  // With automatic backups off a manual one is still made, named and pruned.
  auto now = f.value("ChatBackupNow");
  EXPECT_EQ(now.find("last")->text, "2026-09-21T14:13:20Z");
  EXPECT_EQ(now.find("error")->text, "");
  auto left = names_in(folder);
  ASSERT_EQ(left.size(), 5u);
  EXPECT_TRUE(left.contains(old[3]) && left.contains(old[4]));
  EXPECT_TRUE(left.contains(foreign) && left.contains(note));
  std::string made;
  for (const auto& n : left) {
    if (n.starts_with(prefix + "20260921T141320.")) made = n;
  }
  ASSERT_FALSE(made.empty());
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + made).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(folder + "/" + made).front(), '{');  // the account-bound record

  // Automatic backups: none while off; once on, one attempt an hour at most.
  auto count = [&] { return names_in(folder).size(); };
  f.service->chat().backup_tick();
  EXPECT_EQ(count(), 5u);
  f.value("ChatSaveBackupSettings", args({R"({"enabled":true,"hours":1,"keep":30})"}));
  f.service->chat().backup_tick();  // the last backup is less than an hour old
  EXPECT_EQ(count(), 5u);
  f.wall.advance(std::chrono::minutes(61));
  f.service->chat().backup_tick();
  EXPECT_EQ(count(), 6u);
  f.wall.advance(std::chrono::minutes(61));
  f.steady.advance(std::chrono::minutes(59));
  f.service->chat().backup_tick();  // due by `hours`, but attempted 59 minutes ago
  EXPECT_EQ(count(), 6u);
  f.steady.advance(std::chrono::minutes(1));
  f.service->chat().backup_tick();
  EXPECT_EQ(count(), 7u);

  // A failed automatic backup is marked and retried an hour later, not at every tick.
  const std::string blocked = f.home.path("blocked");
  std::ofstream(blocked) << "a file where the folder should be";
  f.value("ChatSaveBackupSettings", args({R"({"enabled":true,"hours":1,"keep":30})"}));
  {
    BackupSettings s;
    ASSERT_TRUE(load_backup_settings(f.base, s));
    s.directory = blocked;
    ASSERT_TRUE(write_backup_settings(f.base, s));
  }
  f.wall.advance(std::chrono::hours(2));
  f.steady.advance(std::chrono::hours(1));
  f.service->chat().backup_tick();
  EXPECT_EQ(f.value("ChatBackupSettings").find("error")->text, "BACKUP_FAILED");
  EXPECT_NE(f.error("ChatBackupNow"), "");
  EXPECT_EQ(f.value("ChatBackupSettings").find("error")->text, "BACKUP_FAILED");
  fs::remove(blocked);
  fs::create_directory(blocked);
  f.steady.advance(std::chrono::seconds(15));
  f.service->chat().backup_tick();
  EXPECT_TRUE(fs::is_empty(blocked));
  f.steady.advance(std::chrono::minutes(60));
  f.service->chat().backup_tick();
  EXPECT_EQ(names_in(blocked).size(), 1u);
  EXPECT_EQ(f.value("ChatBackupSettings").find("error")->text, "");
  {
    BackupSettings s;
    ASSERT_TRUE(load_backup_settings(f.base, s));
    s.directory = folder;
    ASSERT_TRUE(write_backup_settings(f.base, s));
  }

  // A relative folder in the file blocks every backup method until the file is replaced.
  const std::string settings_file = f.base + "/backup-settings.json";
  const std::string kept = read_text(settings_file);
  std::ofstream(settings_file) << R"({"directory":"Backups"})";
  f.answer("/tmp");
  for (const char* m : {"ChatBackupSettings", "ChatBackupNow", "ChatChooseBackupDirectory"}) {
    EXPECT_EQ(f.error(m), "BACKUP_SETTINGS_INVALID") << m;
  }
  EXPECT_EQ(f.error("ChatSaveBackupSettings", args({R"({"hours":1,"keep":3})"})),
            "BACKUP_SETTINGS_INVALID");
  f.steady.advance(std::chrono::hours(2));
  f.service->chat().backup_tick();
  EXPECT_EQ(count(), 7u);
  std::ofstream(settings_file) << kept;

  // Export: never over an existing file; a new one is the password form, owner-only.
  ASSERT_TRUE(f.call("ChatSetNickname", args({"Ada"})));
  const std::string existing = f.home.path("existing.backup");
  std::ofstream(existing) << "keep me";
  f.answer(existing);
  EXPECT_NE(f.error("ChatExportBackup", args({"correct horse"})), "");
  EXPECT_EQ(read_text(existing), "keep me");
  EXPECT_EQ(f.error("ChatExportBackup", args({"correct horse"})), "CHAT_BACKUP_CANCELLED");
  const std::string exported = f.home.path("cadrem-chat.backup");
  f.answer(exported);
  ASSERT_TRUE(f.call("ChatExportBackup", args({"correct horse"})));
  EXPECT_TRUE(read_text(exported).starts_with("CADREM-CHAT-BACKUP-1\n"));
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.asked.back().kind, ChatFixture::Kind::kSave);
    const FileDialog& d = f.asked.back().dialog;
    EXPECT_EQ(d.default_name, "cadrem-chat.backup");
    EXPECT_EQ(d.filter_name, "Cadrem encrypted backup");
    EXPECT_EQ(d.filter_pattern, "*.backup");
  }

  // A wrong password fails with the restore's code, never the password; chat runs on as it was.
  ASSERT_TRUE(f.call("ChatSetNickname", args({"Grace"})));
  f.answer(exported);
  auto wrong = f.call("ChatRestoreBackup", args({"wrong staple"}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("CHAT_BACKUP_PASSWORD_OR_DATA"), std::string::npos)
      << wrong.error().text();
  EXPECT_EQ(wrong.error().text().find("staple"), std::string::npos);
  auto state = f.value("ChatState");
  EXPECT_EQ(state.find("self")->find("name")->text, "Grace");
  // A pipe picked in the dialog is refused at once instead of holding the call.
  const std::string fifo = f.home.path("pipe.backup");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  f.answer(fifo);
  EXPECT_NE(f.error("ChatRestoreBackup", args({"correct horse"})), "");
  // The right one brings back the exported store.
  f.answer(exported);
  ASSERT_TRUE(f.call("ChatRestoreBackup", args({"correct horse"})));
  EXPECT_EQ(f.value("ChatState").find("self")->find("name")->text, "Ada");
  // And a local backup restores through the account's key.
  f.answer(folder + "/" + made);
  ASSERT_TRUE(f.call("ChatRestoreLocalBackup"));
  EXPECT_NE(f.value("ChatState").find("self"), nullptr);
  // The chosen folder is kept in clean form, with last and error cleared.
  const std::string chosen = f.home.path("chosen");
  fs::create_directories(chosen);
  f.answer(chosen + "/./");
  auto moved = f.value("ChatChooseBackupDirectory");
  EXPECT_EQ(f.asked.back().kind, ChatFixture::Kind::kFolder);
  EXPECT_EQ(f.asked.back().dialog.title, "Cadrem backup folder");
  EXPECT_EQ(moved.find("directory")->text, chosen);
  EXPECT_EQ(moved.find("last")->text, "");
  EXPECT_EQ(f.error("ChatChooseBackupDirectory"), "CHAT_BACKUP_CANCELLED");
  // The terminal's folder dialog carries the program's name.
  f.answer(chosen);
  EXPECT_EQ(f.value("PickTerminalDirectory").text, chosen);
  EXPECT_EQ(f.asked.back().kind, ChatFixture::Kind::kFolder);
  EXPECT_EQ(f.asked.back().dialog.title, "Cadrem");
}

TEST(ChatMethods, ConversationRowsOncePerChangeAndChatWithoutTheLocalNetwork) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  // A listening address that cannot be had: chat runs without the local network and says so.
  ChatFixture f("http://127.0.0.1:9", "192.0.2.1:39178");
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  auto first = f.value("ChatState");
  EXPECT_EQ(first.find("lan")->find("listener")->text, "unavailable");
  // The store's files, SQLite's two beside the database included, are the user's alone.
  for (const char* name : {"/Chat", "/Chat/chat.db", "/Chat/chat.db-wal", "/Chat/chat.db-shm"}) {
    EXPECT_EQ(platform::testing::mode_of(f.base + name) & 077, 0u) << name;
  }

  auto invite = f.value("ChatInviteWithExpiry", args({"", "group", "Team", "permanent"}));
  const std::string conv = invite.find("conversation")->text;
  ASSERT_FALSE(conv.empty());
  auto rows_for = [&] {
    std::vector<std::string> out;
    for (const auto& r : f.logs()) {
      if (r.find("feature")->text == "collaboration") out.push_back(r.find("status")->text);
    }
    return out;
  };
  f.value("ChatState");
  f.value("ChatState");
  EXPECT_EQ(rows_for(), (std::vector<std::string>{"waiting"}));
  ASSERT_TRUE(f.call("ChatPause", "[\"" + conv + "\",true]"));
  f.value("ChatState");
  f.value("ChatState");
  EXPECT_EQ(rows_for(), (std::vector<std::string>{"waiting", "stopped"}));
  auto page = f.value("ChatMessages", "[\"" + conv + "\",0]");
  EXPECT_EQ(page.find("messages")->type, json::Type::kArray);
  EXPECT_NE(page.find("before"), nullptr);

  // Withdrawn consent stops chat; the next pass opens it again on the same store.
  fs::remove(f.base + "/startup-consent.txt");
  f.value("CheckStartupAccess");
  EXPECT_EQ(f.error("ChatState"), "STARTUP_ACCESS_REQUIRED");
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  auto again = f.value("ChatState");
  ASSERT_EQ(again.find("conversations")->items.size(), 1u);
  EXPECT_EQ(again.find("conversations")->items[0].find("id")->text, conv);

  // Closing the window stops chat.
  f.service->on_shutdown();
  EXPECT_EQ(f.error("ChatState"), "STARTUP_ACCESS_REQUIRED");
}

template <typename Fn>
bool eventually(Fn fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += std::chrono::milliseconds(50)) {
    if (fn()) return true;
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(50));
  }
  return fn();
}

TEST(FileTransferMethods, AReceivedFileGoesOnlyToThePathChosenForThatOffer) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  service::testing::ServiceChild rendezvous;
  ASSERT_TRUE(rendezvous.running());
  ChatFixture f(rendezvous.origin(), "127.0.0.1:0", true);
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  // Nothing to discard or stop before a manager exists; an accept never chosen is refused.
  EXPECT_EQ(f.error("FileTransferDiscard", args({"s", "t"})), "FILE_TRANSFER_SESSION_UNKNOWN");
  EXPECT_EQ(f.error("FileTransferStop", args({"s"})), "FILE_TRANSFER_SESSION_UNKNOWN");
  EXPECT_EQ(f.error("FileTransferAccept", args({"s", "t", "/tmp/x"})),
            "FILE_TRANSFER_CONSENT_REQUIRED");

  // Both ends in one service: a sending session and a receiving one from its link.
  auto sender = f.value("FileTransferCreate");
  const std::string sid = sender.find("id")->text;
  ASSERT_EQ(sender.find("role")->text, "sender");
  auto receiver = f.value("FileTransferJoin", args({sender.find("invitation")->text}));
  const std::string rid = receiver.find("id")->text;
  ASSERT_NE(rid, sid);

  const std::string source = f.home.path("report.bin");
  std::string content;
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 31));
  std::ofstream(source, std::ios::binary) << content;
  EXPECT_EQ(f.error("FileTransferChooseSource", args({sid})), "FILE_TRANSFER_SOURCE_CANCELLED");
  f.answer(source);
  EXPECT_EQ(f.call("FileTransferChooseSource", args({sid})).value_or(""),
            R"({"transferId":"","name":"","size":0,"sha256":"","chunkBytes":0})");
  std::string tid;
  ASSERT_TRUE(eventually([&] {
    auto st = f.value("FileTransferState", args({rid}));
    const json::Value* offers = st.find("offers");
    if (offers == nullptr || offers->items.empty()) return false;
    tid = offers->items[0].find("transferId")->text;
    return true;
  })) << f.call("FileTransferState", args({rid})).value_or("");

  // An offer the session does not carry: refused before any dialog.
  const size_t before = f.dialogs();
  EXPECT_EQ(f.error("FileTransferChooseDestination", args({rid, "0123"})),
            "FILE_TRANSFER_CONSENT_REQUIRED");
  EXPECT_EQ(f.dialogs(), before);
  // A cancelled save dialog records nothing.
  EXPECT_EQ(f.error("FileTransferChooseDestination", args({rid, tid})),
            "FILE_TRANSFER_DESTINATION_CANCELLED");
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.asked.back().dialog.title, "Cadrem — save received file");
    EXPECT_EQ(f.asked.back().dialog.default_name, "report.bin");
    EXPECT_EQ(f.asked.back().kind, ChatFixture::Kind::kSave);
  }
  const std::string target = f.home.path("Downloads/report.bin");
  fs::create_directories(f.home.path("Downloads"));
  EXPECT_EQ(f.error("FileTransferAccept", args({rid, tid, target})),
            "FILE_TRANSFER_CONSENT_REQUIRED");
  // Another path uses the consent up.
  f.answer(target);
  EXPECT_EQ(f.value("FileTransferChooseDestination", args({rid, tid})).text, target);
  EXPECT_EQ(f.error("FileTransferAccept", args({rid, tid, target + "/"})),
            "FILE_TRANSFER_CONSENT_REQUIRED");
  EXPECT_EQ(f.error("FileTransferAccept", args({rid, tid, target})),
            "FILE_TRANSFER_CONSENT_REQUIRED");
  f.answer(target);
  EXPECT_EQ(f.value("FileTransferChooseDestination", args({rid, tid})).text, target);
  ASSERT_TRUE(f.call("FileTransferAccept", args({rid, tid, target})));
  ASSERT_TRUE(eventually([&] {
    auto list = f.value("FileTransferTransfers", args({rid}));
    return !list.items.empty() && list.items[0].find("phase")->text == "complete";
  })) << f.call("FileTransferTransfers", args({rid})).value_or("");
  EXPECT_EQ(read_text(target), content);
  EXPECT_EQ(f.error("FileTransferAccept", args({rid, tid, target})),
            "FILE_TRANSFER_CONSENT_REQUIRED");

  ASSERT_TRUE(f.call("FileTransferStop", args({rid})));
  EXPECT_EQ(f.error("FileTransferState", args({rid})), "FILE_TRANSFER_SESSION_UNKNOWN");

  // Withdrawn consent revokes access and ends the manager; the next pass builds a new one.
  fs::remove(f.base + "/startup-consent.txt");
  f.value("CheckStartupAccess");
  EXPECT_EQ(f.error("FileTransferState", args({sid})), "STARTUP_ACCESS_REQUIRED");
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(f.error("FileTransferState", args({sid})), "FILE_TRANSFER_SESSION_UNKNOWN");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
