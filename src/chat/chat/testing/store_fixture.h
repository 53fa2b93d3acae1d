// Test helpers: a store in a temporary per-user folder, and the sqlite3 program to read or change
// its database from outside.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "chat/chat/store.h"
#include "chat/chat/testing/records.h"
#include "platform/files/testing/home.h"

namespace cadrem::chat::testing {

// Runs `script` with the sqlite3 program on `db`; returns its output, trailing newline dropped.
inline std::string sqlite(const std::string& db, const std::string& script) {
  const std::string base = db + ".cli";
  platform::testing::write_text(base + ".sql", script + "\n");
  const std::string cmd =
      "sqlite3 -batch '" + db + "' < '" + base + ".sql' > '" + base + ".out' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string out = platform::testing::read_text(base + ".out");
  std::filesystem::remove(base + ".sql");
  std::filesystem::remove(base + ".out");
  EXPECT_EQ(rc, 0) << script << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string chat_dir() const { return home_.path("Chat"); }
  std::string db_path() const { return chat_dir() + "/chat.db"; }
  std::string sql(const std::string& script) const { return sqlite(db_path(), script); }

  std::unique_ptr<Store> open(const std::string& name = "device") {
    auto s = Store::open(chat_dir(), name);
    if (!s) ADD_FAILURE() << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  platform::testing::TempHome home_;
};

}  // namespace cadrem::chat::testing
