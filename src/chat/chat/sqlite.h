// A thin layer over one SQLite connection, opened in serialized mode so that a statement run
// from another thread waits for the one in progress. Every value goes in as a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace cadrem::chat {

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next step.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind_blob(int index, ByteView blob);

  // True with a row to read, false when the statement has run to its end.
  Result<bool> step();
  // Runs a statement that returns no row.
  Status run();
  // Steps to the one row of a query: "CHAT_DATABASE_NO_ROW" when there is none.
  Status row();

  int64_t int64(int column) const;
  std::string text(int column) const;
  ByteView blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = 0;
};

class Database {
 public:
  // Opens (creating when missing) the database file; links are not followed.
  static Result<Database> open(const std::string& path);

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  ~Database();

  Result<Statement> prepare(std::string_view sql) const;
  // Runs a script of statements without parameters.
  Status exec(const std::string& sql) const;
  // Closes the connection; later calls report nothing.
  Status close();
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "CHAT_DATABASE_FAILED" with SQLite's message.
Error database_error(sqlite3* db, int rc);

}  // namespace cadrem::chat
