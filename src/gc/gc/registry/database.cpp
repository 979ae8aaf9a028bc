/*
 * Keeps registry rows in a transactional key-value store as JSON text, with two binary numbers in
 * the meta table. A caller opens the database first, which creates its directory and seeds those
 * numbers, then passes it to the other functions. Listings collect rows by a scan inside one read
 * transaction; inserts and visit updates look up the present row inside their write transaction.
 * Store and JSON failures both come back as RegistryError.
 */
#include "gc/gc/registry/database.hpp"

#include <algorithm>
#include <cstring>

#include "common/env.hpp"
#include "common/home.hpp"

namespace dorv::gc::registry {

namespace fs = std::filesystem;

namespace {

// tracked_entries is keyed by kind and path, created_entries by session id and path, repo_visits
// by repository root. Names and key layouts live in the file, so changing one hides rows already
// written.
constexpr std::string_view kTracked = "tracked_entries";
constexpr std::string_view kRepoVisits = "repo_visits";
constexpr std::string_view kCreated = "created_entries";
constexpr std::string_view kMeta = "meta";
constexpr std::string_view kTables[] = {kTracked, kRepoVisits, kCreated, kMeta};

std::unexpected<RegistryError> db_error(std::string text) {
  return std::unexpected(RegistryError{RegistryError::Kind::Db, std::move(text)});
}
std::unexpected<RegistryError> db_error(const kv_store::KvError& e) {
  return db_error(e.text);
}

// A JSON failure of a stored row, behind the prefix that names the JSON layer.
std::unexpected<kv_store::KvError> json_error(const strict_json::Error& e) {
  return std::unexpected(kv_store::KvError{kv_store::ErrorKind::other, "json: " + e.message()});
}

// Stores the lowest byte first whatever the machine's byte order: 258 becomes the bytes 2, 1 and
// six zeros.
std::string u64_bytes(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}
std::optional<std::uint64_t> u64_of(std::string_view b) {
  if (b.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // Goes from the last byte down so that byte 0 ends lowest: 2, 1 and six zeros give 1 * 256 + 2 =
  // 258. The unsigned cast keeps bytes above 127 from sign-extending.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

// The body must fill the very variable passed as out, which it captures by reference. On failure a
// partly filled result is dropped; the explicit move avoids a copy, since out is a reference.
template <class T>
Result<T> run_read(Database& db, const std::function<kv_store::Result<void>(kv_store::Txn&)>& body,
                   T& out) {
  if (auto r = db.store->read(body); !r) return db_error(r.error());
  return std::move(out);
}

// Returns views into p, valid only while its text lives. "/a//./b/" gives a and b; ".." stays an
// ordinary component.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Keeps the root marker so that "/a" and "a" stay different.
bool rooted(std::string_view p) {
  return !p.empty() && (p[0] == '/' || p[0] == '\\');
}

}  // namespace

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::NoDefaultPath:
      return "no default dorv data-db path could be resolved";
    case Kind::Io:
      return "gc i/o error: " + text;
    case Kind::Db:
      break;
  }
  return "gc db error: " + text;
}

bool is_known_kind(std::string_view kind) {
  return std::find(std::begin(kKnownKinds), std::end(kKnownKinds), kind) != std::end(kKnownKinds);
}

// Searches the message whatever the error's kind, because db_error keeps the store's text but not
// its error kind.
bool is_lock_conflict(const RegistryError& e) {
  auto m = e.message();
  return m.find("already open") != std::string::npos ||
         m.find("cannot acquire lock") != std::string::npos ||
         m.find("used by another process") != std::string::npos;
}

// Comparing components, not characters, keeps "/ab" out of "/a" while "/a/b/" is inside it. An
// unrooted base without components, such as "" or ".", contains every unrooted path. Links and
// ".." are not resolved.
bool path_within(std::string_view path, std::string_view base) {
  if (rooted(path) != rooted(base)) return false;
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

Result<fs::path> default_data_db_path() {
  auto home = common::home_dir();
  if (!home) return std::unexpected(RegistryError{RegistryError::Kind::NoDefaultPath, {}});
  return *home / ".dorv" / "data.redb";
}

// DORV_DATA_DB wins outright: when it is set, the home directory is not looked up and need not be
// resolvable.
Result<Database> open_default_registry() {
  if (auto v = common::env::get("DORV_DATA_DB")) return open_registry(fs::path(*v));
  auto path = DORV_TRY(default_data_db_path());
  return open_registry(path);
}

Result<Database> open_registry(const fs::path& path) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    // The directory has to exist before the store can create a file in it. One that already exists
    // is no error.
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          RegistryError{RegistryError::Kind::Io,
                        "create_dir_all(" + path.parent_path().string() + "): " + ec.message()});
  }
  auto store = kv_store::Store::open(path, kTables);
  if (!store) return db_error(store.error());
  Database db{std::move(*store)};
  // Each value is written only if absent, so reopening keeps the counter. Resetting next_id would
  // hand out ids that older entries still carry.
  auto init = db.store->write([](kv_store::Txn& t) -> kv_store::Result<void> {
    if (!DORV_TRY(t.get(kMeta, "schema_version")))
      DORV_TRY(t.put(kMeta, "schema_version", u64_bytes(1)));
    if (!DORV_TRY(t.get(kMeta, "next_id"))) DORV_TRY(t.put(kMeta, "next_id", u64_bytes(1)));
    return {};
  });
  if (!init) return db_error(init.error());
  return db;
}

Result<std::optional<std::uint64_t>> read_meta(Database& db, std::string_view key) {
  std::optional<std::uint64_t> out;
  return run_read<std::optional<std::uint64_t>>(
      db,
      [&](kv_store::Txn& t) -> kv_store::Result<void> {
        if (auto v = DORV_TRY(t.get(kMeta, key))) out = u64_of(*v);
        return {};
      },
      out);
}

Result<bool> tracked_entry_exists(Database& db, std::string_view kind, std::string_view path) {
  bool out = false;
  return run_read<bool>(
      db,
      [&](kv_store::Txn& t) -> kv_store::Result<void> {
        out = DORV_TRY(t.get(kTracked, kv_store::pair_key(kind, path))).has_value();
        return {};
      },
      out);
}

Result<bool> insert_tracked_entry(Database& db, std::string_view kind, std::string_view path,
                                  std::optional<std::string> repo_root,
                                  std::optional<std::string> branch,
                                  std::optional<std::string> agent_id, std::int64_t created_unix) {
  if (DORV_TRY(tracked_entry_exists(db, kind, path))) return false;
  bool inserted = false;
  auto key = kv_store::pair_key(kind, path);
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    // Asked again because another insert may have come between the read above and this
    // transaction; without it that row would be replaced under a new id.
    if (DORV_TRY(t.get(kTracked, key))) return {};
    auto next = DORV_TRY(t.get(kMeta, "next_id"));
    std::uint64_t id = next ? u64_of(*next).value_or(1) : 1;
    // Counter and row change in one transaction. With next_id at 7 the row gets id 7 and 8 is
    // stored; a missing counter starts from 1.
    DORV_TRY(t.put(kMeta, "next_id", u64_bytes(id + 1)));
    TrackedRow row{static_cast<std::int64_t>(id), std::move(repo_root), std::move(branch),
                   std::move(agent_id), created_unix};
    DORV_TRY(t.put(kTracked, key, write_tracked_row_json(row)));
    inserted = true;
    return {};
  });
  if (!r) return db_error(r.error());
  return inserted;
}

Result<std::vector<TrackedEntry>> list_tracked_entries(Database& db,
                                                       std::optional<std::string_view> kind) {
  std::vector<TrackedEntry> out;
  // The scan callback can only answer true to go on or false to stop, so an error is parked here
  // and returned after the scan. Without that later check a list cut short would look complete.
  std::optional<kv_store::KvError> bad;
  auto body = [&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.scan(kTracked, [&](std::string_view key, std::string_view value) {
      auto k = kv_store::split_pair_key(key);
      if (!k) {
        bad = kv_store::KvError{kv_store::ErrorKind::other, "malformed tracked_entries key"};
        return false;
      }
      // Filtered before parsing, so an unreadable row of another kind does not fail a listing
      // limited to one kind.
      if (kind && k->first != *kind) return true;
      auto row = read_tracked_row_json(value);
      if (!row) {
        bad = json_error(row.error()).error();
        return false;
      }
      out.push_back({std::move(k->first), std::move(k->second), row->id, std::move(row->repo_root),
                     std::move(row->branch), std::move(row->agent_id), row->created_unix});
      return true;
    }));
    if (bad) return std::unexpected(*bad);
    return {};
  };
  return run_read<std::vector<TrackedEntry>>(db, body, out);
}

Result<void> delete_tracked_entry(Database& db, std::int64_t id) {
  auto all = DORV_TRY(list_tracked_entries(db, std::nullopt));
  // Rows are keyed by kind and path, so the id has to be searched for in the full listing. An
  // unknown id counts as success.
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.id == id; });
  if (it == all.end()) return {};
  auto key = kv_store::pair_key(it->kind, it->path);
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.erase(kTracked, key));
    return {};
  });
  if (!r) return db_error(r.error());
  return {};
}

// Overwrites an existing row of the same session and path; the result only says whether the key
// was new, which is why the lookup precedes the put.
Result<bool> insert_created_entry(Database& db, const CreatedEntry& entry) {
  bool fresh = false;
  auto key = kv_store::pair_key(entry.session_id, entry.path);
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    fresh = !DORV_TRY(t.get(kCreated, key)).has_value();
    DORV_TRY(t.put(kCreated, key, write_created_entry_json(entry)));
    return {};
  });
  if (!r) return db_error(r.error());
  return fresh;
}

Result<std::vector<CreatedEntry>> query_created_entries(Database& db, std::string_view session_id,
                                                        std::string_view path) {
  std::vector<CreatedEntry> out;
  std::optional<kv_store::KvError> bad;
  auto body = [&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.scan(kCreated, [&](std::string_view key, std::string_view value) {
      auto k = kv_store::split_pair_key(key);
      // Keys of other sessions and keys that do not split are passed over unparsed. An empty
      // recorded path would contain every unrooted path.
      if (!k || k->first != session_id || k->second.empty() || !path_within(path, k->second))
        return true;
      auto row = read_created_entry_json(value);
      if (!row) {
        bad = json_error(row.error()).error();
        return false;
      }
      // Containment both ways means equal components: a file "/a/b" matches "/a//b" but not
      // "/a/b/c", while other kinds also cover what lies below them.
      if (row->kind == CreatedEntryKind::file &&
          !(path_within(path, row->path) && path_within(row->path, path)))
        return true;
      out.push_back(std::move(*row));
      return true;
    }));
    if (bad) return std::unexpected(*bad);
    return {};
  };
  return run_read<std::vector<CreatedEntry>>(db, body, out);
}

Result<std::vector<CreatedEntry>> list_created_entries(Database& db) {
  std::vector<CreatedEntry> out;
  std::optional<kv_store::KvError> bad;
  auto body = [&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.scan(kCreated, [&](std::string_view, std::string_view value) {
      auto row = read_created_entry_json(value);
      if (!row) {
        bad = json_error(row.error()).error();
        return false;
      }
      out.push_back(std::move(*row));
      return true;
    }));
    if (bad) return std::unexpected(*bad);
    return {};
  };
  return run_read<std::vector<CreatedEntry>>(db, body, out);
}

// Collects keys in a read transaction, then erases them in a write transaction. The cutoff is
// exclusive: with 100, a row from 99 goes and one from 100 stays. An unreadable row fails the call
// before anything is erased.
Result<std::uint64_t> expire_created_entries(Database& db, std::int64_t cutoff) {
  std::vector<std::string> keys;
  std::optional<kv_store::KvError> bad;
  auto scan = db.store->read([&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.scan(kCreated, [&](std::string_view key, std::string_view value) {
      auto row = read_created_entry_json(value);
      if (!row) {
        bad = json_error(row.error()).error();
        return false;
      }
      if (row->created_unix < cutoff) keys.emplace_back(key);
      return true;
    }));
    if (bad) return std::unexpected(*bad);
    return {};
  });
  if (!scan) return db_error(scan.error());
  if (keys.empty()) return 0;
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    for (const auto& k : keys) DORV_TRY(t.erase(kCreated, k));
    return {};
  });
  if (!r) return db_error(r.error());
  return keys.size();
}

Result<void> record_repo_visit(Database& db, std::string_view repo_root, std::string_view cwd,
                               std::int64_t now_unix) {
  // The count is read and raised in one transaction. A first visit stores 1 and a seeded row goes
  // from 0 to 1; time and directory are replaced each time.
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    std::uint64_t count = 1;
    if (auto v = DORV_TRY(t.get(kRepoVisits, repo_root))) {
      auto row = read_repo_visit_row_json(*v);
      if (!row) return json_error(row.error());
      count = row->run_count + 1;
    }
    RepoVisitRow row{now_unix, count, std::string(cwd)};
    DORV_TRY(t.put(kRepoVisits, repo_root, write_repo_visit_row_json(row)));
    return {};
  });
  if (!r) return db_error(r.error());
  return {};
}

Result<bool> seed_repo_visit(Database& db, std::string_view repo_root, std::string_view cwd,
                             std::int64_t now_unix) {
  bool added = false;
  auto r = db.store->write([&](kv_store::Txn& t) -> kv_store::Result<void> {
    // A known repository keeps its row, so seeding does not reset its count.
    if (DORV_TRY(t.get(kRepoVisits, repo_root))) return {};
    // Count 0 marks a repository that was seeded but not yet recorded as visited.
    DORV_TRY(t.put(kRepoVisits, repo_root,
                   write_repo_visit_row_json(RepoVisitRow{now_unix, 0, std::string(cwd)})));
    added = true;
    return {};
  });
  if (!r) return db_error(r.error());
  return added;
}

Result<std::vector<RepoVisit>> list_repo_visits(Database& db) {
  std::vector<RepoVisit> out;
  std::optional<kv_store::KvError> bad;
  auto body = [&](kv_store::Txn& t) -> kv_store::Result<void> {
    DORV_TRY(t.scan(kRepoVisits, [&](std::string_view key, std::string_view value) {
      auto row = read_repo_visit_row_json(value);
      if (!row) {
        bad = json_error(row.error()).error();
        return false;
      }
      out.push_back(
          {std::string(key), row->last_visited_unix, row->run_count, std::move(row->last_cwd)});
      return true;
    }));
    if (bad) return std::unexpected(*bad);
    return {};
  };
  auto list = DORV_TRY(run_read<std::vector<RepoVisit>>(db, body, out));
  // Newest visit first; the stable sort keeps equal times in scan order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.last_visited_unix > b.last_visited_unix;
  });
  return list;
}

}  // namespace dorv::gc::registry
