#pragma once
// The one small RAII wrapper over SQLite that every store of the program uses: a connection in
// WAL mode with a busy timeout, statements with positional binds, and write transactions that
// roll back unless committed. Each store keeps its tables as (key BLOB PRIMARY KEY, value BLOB).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dorv::sqlite_db {

// What a failure means to a caller that must react to it, beyond the text.
enum class DbFault {
  other,
  busy,     // another connection holds the lock past the busy timeout
  corrupt,  // the file is not a database, or it is damaged
};

// The engine's own message text.
struct DbError {
  std::string text;
  DbFault fault = DbFault::other;
  const std::string& message() const { return text; }
};
template <class T>
using DbResult = common::Result<T, DbError>;

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file in WAL mode; a locked database is waited for up to
  // `busy`, never longer.
  static DbResult<Database> open(const std::filesystem::path& file,
                                 std::chrono::milliseconds busy = std::chrono::seconds(5));
  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);  // as text
  // Empty bytes bind as an empty blob, never as NULL.
  Statement& bind_blob(int index, std::string_view bytes);
  // True while a row is available; false when done.
  DbResult<bool> step();
  std::int64_t column_int(int index) const;
  std::string column_bytes(int index) const;
  // The column's bytes without a copy; valid until the next step().
  std::string_view column_view(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_ = nullptr;
  int bind_error_ = 0;  // the last failed bind's code, reported by step()
};

// Begun by begin(): a write transaction takes the write lock at once (BEGIN IMMEDIATE), a read
// transaction is deferred and reads one snapshot. Rolled back on destruction unless committed.
class Transaction {
 public:
  static DbResult<Transaction> begin(Database& db, bool write);
  DbResult<void> commit();
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace dorv::sqlite_db
