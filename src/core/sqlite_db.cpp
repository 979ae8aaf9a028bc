/*
 * Wraps SQLite connections, statements and transactions in owning types that report failures as
 * DbError. Database::open sets up the connection, prepare hands out a Statement, and callers chain
 * binds before stepping through rows. A failed bind is held back until step(), so chained calls
 * need no checks between them. Transaction runs its BEGIN, COMMIT and ROLLBACK through
 * Database::exec and keeps a plain pointer, so the Database must outlive it and stay in place.
 */
#include "core/sqlite_db.hpp"

#include <sqlite3.h>

namespace dorv::sqlite_db {
namespace {

DbFault fault_of(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DbFault::busy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return DbFault::corrupt;
    default:
      return DbFault::other;
  }
}

DbError engine_error(sqlite3* db, int rc) {
  // The connection's message describes its latest failure, so it is used only when the codes
  // agree; otherwise the generic text for rc is taken.
  if (db != nullptr && sqlite3_errcode(db) == rc) return DbError{sqlite3_errmsg(db), fault_of(rc)};
  return DbError{sqlite3_errstr(rc), fault_of(rc)};
}

}  // namespace

void Database::Close::operator()(sqlite3* db) const {
  // The v2 form delays the real close until outstanding statements are finalized, so a Statement
  // may be destroyed after its Database.
  sqlite3_close_v2(db);
}

void Statement::Finalize::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

DbResult<Database> Database::open(const std::filesystem::path& file,
                                  std::chrono::milliseconds busy) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db;
  // Taken over before rc is checked, because SQLite can hand back a handle even when opening
  // fails, and it must still be closed.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(raw, rc));
  sqlite3_busy_timeout(raw, static_cast<int>(busy.count()));
  // A damaged file shows here, at the first read of its header.
  if (auto r = db.exec("PRAGMA journal_mode=WAL"); !r) return std::unexpected(r.error());
  if (auto r = db.exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  return db;
}

DbResult<void> Database::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The null tail argument means only the first statement in the text is compiled and the rest
  // goes unreported.
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(engine_error(db_.get(), rc));
  }
  Statement s;
  s.stmt_.reset(raw);
  s.db_ = db_.get();
  return s;
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

Statement& Statement::bind(int index, std::int64_t value) {
  // A later successful bind does not clear the stored code.
  if (int rc = sqlite3_bind_int64(stmt_.get(), index, value); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  if (int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK)
    bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL, which a NOT NULL column refuses.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  if (int rc = sqlite3_bind_blob64(stmt_.get(), index, data, bytes.size(), SQLITE_TRANSIENT);
      rc != SQLITE_OK)
    bind_error_ = rc;
  return *this;
}

DbResult<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(engine_error(db_, bind_error_));
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(db_, rc));
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(stmt_.get(), index);
}

std::string Statement::column_bytes(int index) const {
  return std::string(column_view(index));
}

std::string_view Statement::column_view(int index) const {
  const void* p = sqlite3_column_blob(stmt_.get(), index);
  const int n = sqlite3_column_bytes(stmt_.get(), index);
  // SQLite returns a null pointer for an empty blob as well as for NULL; column_is_null tells them
  // apart.
  if (p == nullptr || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

DbResult<Transaction> Transaction::begin(Database& db, bool write) {
  // Taking the write lock at the start makes a busy database fail here, before any work is done,
  // and not at the first write.
  if (auto r = db.exec(write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r)
    return std::unexpected(r.error());
  return Transaction(&db);
}

DbResult<void> Transaction::commit() {
  Database* db = db_;
  // Cleared first so the destructor does not roll back again. Call commit() at most once, since it
  // dereferences db_.
  db_ = nullptr;
  if (auto r = db->exec("COMMIT"); !r) {
    (void)db->exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return {};
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

}  // namespace dorv::sqlite_db
