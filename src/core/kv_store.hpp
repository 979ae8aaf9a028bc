#pragma once
// A small transactional key-value store over one SQLite file (WAL): named tables of
// (key BLOB PRIMARY KEY, value BLOB), snapshot reads, one write transaction at a time, and a lock
// that keeps a second opener out for as long as the store is open. Keys order byte-wise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/sqlite_db.hpp"

namespace dorv::kv_store {

enum class ErrorKind {
  locked,   // another process holds the store open
  corrupt,  // the file is not a database (it was moved aside)
  other,
};

struct KvError {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using Result = common::Result<T, KvError>;

// One transaction. Reads see a snapshot; writes of a write transaction become visible at commit.
class Txn {
 public:
  Result<std::optional<std::string>> get(std::string_view table, std::string_view key);
  Result<void> put(std::string_view table, std::string_view key, std::string_view value);
  // Whether a row was removed.
  Result<bool> erase(std::string_view table, std::string_view key);
  // Every row in key order; `row` returns false to stop.
  Result<void> scan(std::string_view table,
                    const std::function<bool(std::string_view key, std::string_view value)>& row);

 private:
  friend class Store;
  explicit Txn(sqlite_db::Database& db) : db_(&db) {}
  sqlite_db::Database* db_;
};

class Store {
 public:
  // Opens or creates the file and its tables. The lock is `<file>.lock` beside it (flock): a
  // second opener fails at once with kind `locked`, whose text says the file "is already open"
  // and "used by another process". A file that is not a database is renamed to
  // `<file>.corrupt-<unix seconds>` and the open fails with kind `corrupt`, naming that file.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file,
                                             std::span<const std::string_view> tables);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `body` in one transaction; a write transaction commits when `body` succeeds and rolls
  // back when it fails.
  Result<void> read(const std::function<Result<void>(Txn&)>& body);
  Result<void> write(const std::function<Result<void>(Txn&)>& body);

  const std::filesystem::path& file() const { return file_; }

 private:
  Store() = default;
  Result<void> run(bool write, const std::function<Result<void>(Txn&)>& body);
  std::optional<sqlite_db::Database> db_;
  int lock_fd_ = -1;
  std::filesystem::path file_;
};

// The byte-wise ordered key of a pair of texts: the first text with its NUL bytes escaped,
// a separator that sorts below every escaped byte, then the second text.
std::string pair_key(std::string_view first, std::string_view second);
std::optional<std::pair<std::string, std::string>> split_pair_key(std::string_view key);

}  // namespace dorv::kv_store
