/*
 * Keeps byte-string keys and values in SQLite tables and reports failures as a kind plus text.
 * Store::open takes a lock on a side file, then opens the database and creates the tables, and the
 * lock lasts until the Store is destroyed. Work reaches the tables through Store::read or
 * Store::write, which pass a callback a Txn on the one shared connection and commit if the
 * callback succeeds. SQLite errors go through db_fail, whose `corrupt` kind makes open move the
 * damaged file aside. The pair-key functions at file level pack two texts into one ordered key and
 * take them apart again.
 */
#include "core/kv_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace dorv::kv_store {

namespace fs = std::filesystem;

namespace {

std::unexpected<KvError> fail(ErrorKind kind, std::string text) {
  return std::unexpected(KvError{kind, std::move(text)});
}

// The kind chosen here steers callers: Store::open sets the file aside only for `corrupt`, while a
// busy database becomes `locked` and leaves the file where it is.
std::unexpected<KvError> db_fail(const sqlite_db::DbError& e, std::string_view what) {
  std::string text = std::string(what) + ": " + e.text;
  switch (e.fault) {
    case sqlite_db::DbFault::corrupt:
      return fail(ErrorKind::corrupt, std::move(text));
    case sqlite_db::DbFault::busy:
      return fail(ErrorKind::locked, text + " (cannot acquire lock)");
    case sqlite_db::DbFault::other:
      break;
  }
  return fail(ErrorKind::other, std::move(text));
}

// Table names come from the caller's fixed list, never from input; quoting keeps them exact.
std::string quoted_table(std::string_view table) {
  // A quote inside the name is doubled, as SQL identifiers require, so a"b becomes "a""b".
  std::string out = "\"";
  for (char c : table) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<sqlite_db::Statement> prepare(sqlite_db::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) return db_fail(st.error(), "prepare");
  return std::move(*st);
}

Result<void> exec(sqlite_db::Database& db, const std::string& sql, std::string_view what) {
  if (auto r = db.exec(sql); !r) return db_fail(r.error(), what);
  return {};
}

}  // namespace

// Escapes NUL in the first text as 00 FF and ends that text with 00 01. The pair ("a\0b", "c")
// becomes 61 00 FF 62 00 01 63. Because 00 01 sorts below 00 FF and below any non-NUL byte, "a"
// sorts before both "a\0" and "ab", whatever second text follows. The second text needs no
// escaping, since it runs to the end of the key.
std::string pair_key(std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(first.size() + second.size() + 2);
  for (char c : first) {
    out += c;
    if (c == '\0') out += '\xff';
  }
  out += '\0';
  out += '\x01';
  out.append(second);
  return out;
}

// Undoes pair_key by reading up to the first unescaped separator. A key with no separator, a NUL
// as its last byte, or a NUL followed by anything but FF or 01 gives nullopt.
std::optional<std::pair<std::string, std::string>> split_pair_key(std::string_view key) {
  std::string first;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\0') {
      first += key[i];
      continue;
    }
    if (i + 1 >= key.size()) return std::nullopt;
    if (key[i + 1] == '\xff') {
      first += '\0';
      ++i;
      continue;
    }
    if (key[i + 1] != '\x01') return std::nullopt;
    // Since i + 1 is a valid index, i + 2 is at most the key's size, so substr cannot throw; an
    // empty second text comes back as an empty string.
    return std::pair{std::move(first), std::string(key.substr(i + 2))};
  }
  return std::nullopt;
}

Result<std::optional<std::string>> Txn::get(std::string_view table, std::string_view key) {
  auto st = DORV_TRY(prepare(*db_, "SELECT value FROM " + quoted_table(table) + " WHERE key = ?1"));
  st.bind_blob(1, key);
  auto row = st.step();
  if (!row) return db_fail(row.error(), "read");
  // A missing row is a success holding nullopt, which keeps it distinct from both a read error and
  // a stored empty value.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_bytes(0));
}

Result<void> Txn::put(std::string_view table, std::string_view key, std::string_view value) {
  auto st = DORV_TRY(prepare(
      *db_, "INSERT OR REPLACE INTO " + quoted_table(table) + " (key, value) VALUES (?1, ?2)"));
  st.bind_blob(1, key).bind_blob(2, value);
  if (auto r = st.step(); !r) return db_fail(r.error(), "insert");
  return {};
}

Result<bool> Txn::erase(std::string_view table, std::string_view key) {
  auto st = DORV_TRY(prepare(*db_, "DELETE FROM " + quoted_table(table) + " WHERE key = ?1"));
  st.bind_blob(1, key);
  if (auto r = st.step(); !r) return db_fail(r.error(), "remove");
  // The change count belongs to the connection's latest modifying statement, so it has to be read
  // before another one runs.
  return db_->changes() > 0;
}

// Rows are streamed rather than collected. SQLite's column memory lasts only until the next step,
// so the callback should copy whatever it wants to keep. Stopping early and running out of rows
// both count as success.
Result<void> Txn::scan(std::string_view table,
                       const std::function<bool(std::string_view, std::string_view)>& row) {
  auto st =
      DORV_TRY(prepare(*db_, "SELECT key, value FROM " + quoted_table(table) + " ORDER BY key"));
  for (;;) {
    auto more = st.step();
    if (!more) return db_fail(more.error(), "read");
    if (!*more) return {};
    if (!row(st.column_view(0), st.column_view(1))) return {};
  }
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& file,
                                           std::span<const std::string_view> tables) {
  std::unique_ptr<Store> s(new Store());
  s->file_ = file;
  fs::path lock = file;
  lock += ".lock";
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started by
  // exec that inherited the descriptor would keep the store locked after this process closed it.
  s->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s->lock_fd_ < 0)
    return fail(ErrorKind::other, "open(" + lock.string() + "): " + std::strerror(errno));
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first, since building the message strings may overwrite it.
    int err = errno;
    if (err == EWOULDBLOCK)
      return fail(ErrorKind::locked,
                  "Database " + file.string() + " is already open (used by another process)");
    return fail(ErrorKind::other, "flock(" + lock.string() + "): " + std::strerror(err));
  }
  // WAL with NORMAL survives a crash of the process; only a power loss may drop the latest
  // commits, and a forgotten row only means garbage collection leaves a path alone. A file that
  // is not a database fails here, at the first read of its header.
  auto init = [&]() -> Result<void> {
    auto db = sqlite_db::Database::open(file);
    if (!db) return db_fail(db.error(), "open");
    s->db_.emplace(std::move(*db));
    // The database must already be in db_, because write runs on it. Creating all tables in one
    // transaction means a failure part way leaves none of the new ones behind.
    return s->write([&](Txn&) -> Result<void> {
      for (auto table : tables)
        DORV_TRY(exec(*s->db_,
                      "CREATE TABLE IF NOT EXISTS " + quoted_table(table) +
                          " (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID",
                      "create table"));
      return {};
    });
  };
  // The Store still holds the lock throughout this block, so no other opener using the lock can
  // step in during the renames. Returning an error destroys it and releases the lock.
  if (auto r = init(); !r) {
    if (r.error().kind != ErrorKind::corrupt) return std::unexpected(r.error());
    // Keep the damaged file for inspection; the next open starts a fresh one.
    s->db_.reset();
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::rename(file, aside, ec);
    // SQLite finds these companions by the database name plus a suffix, so they get the same new
    // stem as the main file. Their own rename errors are ignored; only the main file's result
    // shapes the message.
    for (const char* side : {"-wal", "-shm"}) {
      fs::path p = file;
      p += side;
      fs::path q = aside;
      q += side;
      std::error_code ignore;
      if (fs::exists(p, ignore)) fs::rename(p, q, ignore);
    }
    if (ec)
      return fail(ErrorKind::corrupt,
                  r.error().text + "; could not move " + file.string() + " aside: " + ec.message());
    return fail(ErrorKind::corrupt,
                r.error().text + "; the damaged file was kept as " + aside.string());
  }
  return s;
}

Store::~Store() {
  db_.reset();  // close before the lock lets the next opener in
  // Closing the descriptor drops the flock, and the lock file itself stays on disk. The descriptor
  // is -1 when opening it failed.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> Store::read(const std::function<Result<void>(Txn&)>& body) {
  return run(false, body);
}
Result<void> Store::write(const std::function<Result<void>(Txn&)>& body) {
  return run(true, body);
}

// Shared path of read and write, which differ only in the flag given to begin. A read transaction
// is committed too, so either kind can fail at that step after the body has succeeded.
Result<void> Store::run(bool write, const std::function<Result<void>(Txn&)>& body) {
  auto tx = sqlite_db::Transaction::begin(*db_, write);
  if (!tx) return db_fail(tx.error(), "begin");
  Txn t(*db_);
  // A failed body leaves the transaction uncommitted; its destructor rolls it back.
  DORV_TRY(body(t));
  if (auto c = tx->commit(); !c) return db_fail(c.error(), "commit");
  return {};
}

}  // namespace dorv::kv_store
