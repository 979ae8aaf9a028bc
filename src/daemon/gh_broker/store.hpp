#pragma once
// The broker's database `gh-broker.redb` (SQLite, WAL): cached objects and their bodies, stored
// collection pages, invalidation stamps per scope and the global mark, and a ledger of recorded
// reads. Each operation is one transaction; every table has a cap past which the oldest batch
// is pruned inside the same transaction. Errors read "gh broker store: ...".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/sqlite_db.hpp"

namespace dorv::gh_broker::store {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Member {
  std::uint64_t id = 0;
  std::int64_t created_at = 0;
  std::string raw;
};

struct StoredPage {
  std::optional<std::string> etag;
  std::vector<Member> members;
  std::optional<std::uint64_t> total_count;
  Pairs headers;
};

struct CollectionState {
  std::vector<StoredPage> pages;
  std::uint64_t width = 0;
  std::uint64_t fetched_at_ms = 0;
  std::optional<std::uint64_t> unmergeable_at_ms;
};

struct ObjectMeta {
  std::string label;
  std::uint16_t status = 200;
  Pairs headers;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::uint64_t fetched_at_ms = 0;
};

struct LedgerEntry {
  std::uint64_t ts_ms = 0;
  std::optional<std::string> session_id;
  std::string key;
  std::string outcome;
  std::uint32_t upstream_requests = 0;
  std::optional<std::uint64_t> rate_remaining;
  std::optional<std::uint32_t> changed;
  std::optional<std::uint32_t> removed;
};

// Compact JSON, keys in record order.
std::string write_collection_state(const CollectionState& s);
std::string write_object_meta(const ObjectMeta& m);
std::string write_ledger_entry(const LedgerEntry& e);
std::string write_ledger(const std::vector<LedgerEntry>& entries);  // a JSON array
common::Result<CollectionState> read_collection_state(std::string_view json);
common::Result<StoredPage> read_stored_page(std::string_view json);
common::Result<ObjectMeta> read_object_meta(std::string_view json);
common::Result<LedgerEntry> read_ledger_entry(std::string_view json);
common::Result<Member> read_member(std::string_view json);

inline constexpr std::size_t kCollectionsCap = 1024, kCollectionsPrune = 128;
inline constexpr std::size_t kObjectsCap = 4096, kObjectsPrune = 512;
inline constexpr std::size_t kScopesCap = 4096, kScopesPrune = 512;
inline constexpr std::size_t kLedgerCap = 20000, kLedgerPrune = 2000;

struct StoredObject {
  ObjectMeta meta;
  std::string body;
};

// Shared by every broker thread; reads run beside one writer (a small pool of connections).
class BrokerStore {
 public:
  static common::Result<std::shared_ptr<BrokerStore>> open(const std::filesystem::path& file);
  ~BrokerStore();

  common::Result<std::optional<CollectionState>> get_collection(std::string_view key);
  common::Result<void> put_collection(std::string_view key, const CollectionState& state);
  common::Result<std::optional<StoredObject>> get_object(std::string_view key);
  common::Result<void> put_object(std::string_view key, const ObjectMeta& meta,
                                  const std::string* body);
  common::Result<void> invalidate_all(std::uint64_t now_ms);
  common::Result<void> invalidate_scopes(const std::vector<std::string>& scopes,
                                         std::uint64_t now_ms);
  // The larger of the global mark and the listed scopes' stamps; 0 when none is set.
  common::Result<std::uint64_t> invalidated_at(const std::vector<std::string>& scopes);
  common::Result<void> append_ledger(const LedgerEntry& entry);
  common::Result<std::vector<LedgerEntry>> recent_ledger(std::size_t limit);

  // Row counts (tests and the benchmark).
  common::Result<std::size_t> count(std::string_view table);

 private:
  struct Lease;
  explicit BrokerStore(std::filesystem::path file) : file_(std::move(file)) {}
  common::Result<Lease> lease();
  void give_back(std::unique_ptr<sqlite_db::Database> db);

  std::filesystem::path file_;
  std::mutex mu_;
  std::vector<std::unique_ptr<sqlite_db::Database>> idle_;
};

}  // namespace dorv::gh_broker::store
