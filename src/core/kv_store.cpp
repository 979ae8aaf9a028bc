#include "core/kv_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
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

std::unexpected<KvError> db_fail(sqlite3* db, std::string_view what) {
  int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return fail(ErrorKind::corrupt, text);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
    return fail(ErrorKind::locked, text + " (cannot acquire lock)");
  return fail(ErrorKind::other, text);
}

// Table names come from the caller's fixed list, never from input; quoting keeps them exact.
std::string quoted_table(std::string_view table) {
  std::string out = "\"";
  for (char c : table) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && st_; }
  sqlite3_stmt* get() { return st_; }
  void bind(int i, std::string_view blob) {
    sqlite3_bind_blob(st_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  static std::string_view column(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string_view();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

Result<void> exec(sqlite3* db, const std::string& sql, std::string_view what) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_fail(db, what);
  return {};
}

}  // namespace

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
    return std::pair{std::move(first), std::string(key.substr(i + 2))};
  }
  return std::nullopt;
}

Result<std::optional<std::string>> Txn::get(std::string_view table, std::string_view key) {
  Stmt st(db_, "SELECT value FROM " + quoted_table(table) + " WHERE key = ?1");
  if (!st.ok()) return db_fail(db_, "prepare");
  st.bind(1, key);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return db_fail(db_, "read");
  return std::optional<std::string>(std::string(Stmt::column(st.get(), 0)));
}

Result<void> Txn::put(std::string_view table, std::string_view key, std::string_view value) {
  Stmt st(db_, "INSERT OR REPLACE INTO " + quoted_table(table) + " (key, value) VALUES (?1, ?2)");
  if (!st.ok()) return db_fail(db_, "prepare");
  st.bind(1, key);
  st.bind(2, value);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return db_fail(db_, "insert");
  return {};
}

Result<bool> Txn::erase(std::string_view table, std::string_view key) {
  Stmt st(db_, "DELETE FROM " + quoted_table(table) + " WHERE key = ?1");
  if (!st.ok()) return db_fail(db_, "prepare");
  st.bind(1, key);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return db_fail(db_, "remove");
  return sqlite3_changes(db_) > 0;
}

Result<void> Txn::scan(std::string_view table,
                       const std::function<bool(std::string_view, std::string_view)>& row) {
  Stmt st(db_, "SELECT key, value FROM " + quoted_table(table) + " ORDER BY key");
  if (!st.ok()) return db_fail(db_, "prepare");
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return db_fail(db_, "read");
    if (!row(Stmt::column(st.get(), 0), Stmt::column(st.get(), 1))) return {};
  }
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& file,
                                           std::span<const std::string_view> tables) {
  std::unique_ptr<Store> s(new Store());
  s->file_ = file;
  fs::path lock = file;
  lock += ".lock";
  s->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s->lock_fd_ < 0)
    return fail(ErrorKind::other, "open(" + lock.string() + "): " + std::strerror(errno));
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      return fail(ErrorKind::locked,
                  "Database " + file.string() + " is already open (used by another process)");
    return fail(ErrorKind::other, "flock(" + lock.string() + "): " + std::strerror(err));
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &s->db_, flags, nullptr) != SQLITE_OK)
    return db_fail(s->db_, "open");
  sqlite3_busy_timeout(s->db_, 5000);
  auto init = [&]() -> Result<void> {
    DORV_TRY(exec(s->db_, "PRAGMA journal_mode=WAL", "journal mode"));
    // WAL with NORMAL survives a crash of the process; only a power loss may drop the latest
    // commits, and a forgotten row only means garbage collection leaves a path alone.
    DORV_TRY(exec(s->db_, "PRAGMA synchronous=NORMAL", "synchronous"));
    return s->write([&](Txn&) -> Result<void> {
      for (auto t : tables)
        DORV_TRY(exec(s->db_,
                      "CREATE TABLE IF NOT EXISTS " + quoted_table(t) +
                          " (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID",
                      "create table"));
      return {};
    });
  };
  if (auto r = init(); !r) {
    if (r.error().kind != ErrorKind::corrupt) return std::unexpected(r.error());
    // Keep the damaged file for inspection; the next open starts a fresh one.
    sqlite3_close(s->db_);
    s->db_ = nullptr;
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::rename(file, aside, ec);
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
  if (db_) sqlite3_close(db_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> Store::read(const std::function<Result<void>(Txn&)>& body) {
  return run(false, body);
}
Result<void> Store::write(const std::function<Result<void>(Txn&)>& body) {
  return run(true, body);
}

Result<void> Store::run(bool write, const std::function<Result<void>(Txn&)>& body) {
  DORV_TRY(exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", "begin"));
  Txn t(db_);
  auto r = body(t);
  if (!r) {
    (void)exec(db_, "ROLLBACK", "rollback");
    return r;
  }
  if (auto c = exec(db_, "COMMIT", "commit"); !c) {
    (void)exec(db_, "ROLLBACK", "rollback");
    return c;
  }
  return {};
}

}  // namespace dorv::kv_store
