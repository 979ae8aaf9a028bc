#pragma once
// The GC registry database `data.redb`: tracked entries, the creation ledger and repository
// visits. Only the daemon's registry worker opens it; everyone else sends `GcOp` requests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/kv_store.hpp"
#include "gc/gc/registry/rows.hpp"

namespace dorv::gc::registry {

struct RegistryError {
  enum class Kind { NoDefaultPath, Io, Db };
  Kind kind = Kind::Db;
  std::string text;
  std::string message() const;
};

template <class T>
using Result = common::Result<T, RegistryError>;

// The kinds that callers track; inserts and purges of any other kind are refused.
inline constexpr std::string_view kKnownKinds[] = {"worktree", "sibling-clone", "extern-repo",
                                                   "trash"};
bool is_known_kind(std::string_view kind);

struct Database {
  std::unique_ptr<kv_store::Store> store;
};

Result<std::filesystem::path> default_data_db_path();
Result<Database> open_default_registry();
Result<Database> open_registry(const std::filesystem::path& path);

// The `meta` table's counter values, for tests and diagnostics.
Result<std::optional<std::uint64_t>> read_meta(Database& db, std::string_view key);

Result<bool> tracked_entry_exists(Database& db, std::string_view kind, std::string_view path);
Result<bool> insert_tracked_entry(Database& db, std::string_view kind, std::string_view path,
                                  std::optional<std::string> repo_root,
                                  std::optional<std::string> branch,
                                  std::optional<std::string> agent_id, std::int64_t created_unix);
Result<std::vector<TrackedEntry>> list_tracked_entries(Database& db,
                                                       std::optional<std::string_view> kind);
Result<void> delete_tracked_entry(Database& db, std::int64_t id);
Result<bool> insert_created_entry(Database& db, const CreatedEntry& entry);
Result<std::vector<CreatedEntry>> query_created_entries(Database& db, std::string_view session_id,
                                                        std::string_view path);
// Every entry of the creation ledger, of every session.
Result<std::vector<CreatedEntry>> list_created_entries(Database& db);
Result<std::uint64_t> expire_created_entries(Database& db, std::int64_t cutoff);
Result<void> record_repo_visit(Database& db, std::string_view repo_root, std::string_view cwd,
                               std::int64_t now_unix);
Result<bool> seed_repo_visit(Database& db, std::string_view repo_root, std::string_view cwd,
                             std::int64_t now_unix);
Result<std::vector<RepoVisit>> list_repo_visits(Database& db);

// Whether `path` equals `base` or lies below it, component by component (`/` and `\` both
// separate; empty and `.` components are ignored; case-sensitive).
bool path_within(std::string_view path, std::string_view base);

// The phrases by which an open failure is told to be another process holding the file.
bool is_lock_conflict(const RegistryError& e);

}  // namespace dorv::gc::registry
