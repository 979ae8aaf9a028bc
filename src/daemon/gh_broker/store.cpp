/*
 * Turns the broker's records into JSON text and keeps that text as values in the key/value tables
 * of one SQLite file. One field list per record drives both reading and writing, so a stored row
 * parses back through the same list that produced it. A database method leases a connection, opens
 * a transaction where several rows must agree, works through the small row helpers and commits.
 * The lease is declared before the transaction and so outlives it; its end puts the connection
 * back on an idle list guarded by a mutex. Writers to the growing tables insert first, then count
 * and prune, so growth and pruning land in the same commit. Failures travel as result values and
 * gain the store's prefix on the way out.
 */
#include "daemon/gh_broker/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/sqlite_db.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::gh_broker::store {

namespace sj = strict_json;
namespace db = sqlite_db;

// ---- Records --------------------------------------------------------------------------------

namespace {

// The same lambda serves reader and writer, so a changed key or type here changes both directions
// at once, and also the form in which rows already on disk are expected.
constexpr auto member_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("created_at", o.created_at);
  v("raw", o.raw);
};
constexpr sj::Fields kMember{"struct Member", member_fields};

constexpr auto page_fields = [](auto& v, auto& o) {
  v("etag", o.etag, sj::optional);
  v("members", o.members);
  v("total_count", o.total_count, sj::optional);
  v("headers", o.headers);
};
constexpr sj::Fields kPage{"struct StoredPage", page_fields};

// Pages nest their members, so one collection is a single JSON value: it is read, replaced and
// pruned as a whole, never page by page.
constexpr auto state_fields = [](auto& v, auto& o) {
  v("pages", o.pages);
  v("width", o.width);
  v("fetched_at_ms", o.fetched_at_ms);
  v("unmergeable_at_ms", o.unmergeable_at_ms, sj::optional);
};
constexpr sj::Fields kState{"struct CollectionState", state_fields};

// The body is not part of this record. It lives in its own table as raw bytes, which lets the
// metadata be rewritten without touching it.
constexpr auto meta_fields = [](auto& v, auto& o) {
  v("label", o.label);
  v("status", o.status);
  v("headers", o.headers);
  v("etag", o.etag, sj::optional);
  v("last_modified", o.last_modified, sj::optional);
  v("fetched_at_ms", o.fetched_at_ms);
};
constexpr sj::Fields kMeta{"struct ObjectMeta", meta_fields};

// `changed` and `removed` are left out when absent; the other absent values are null.
constexpr auto ledger_fields = [](auto& v, auto& o) {
  v("ts_ms", o.ts_ms);
  v("session_id", o.session_id, sj::optional);
  v("key", o.key);
  v("outcome", o.outcome);
  v("upstream_requests", o.upstream_requests);
  v("rate_remaining", o.rate_remaining, sj::optional);
  v("changed", o.changed, sj::optional_omitted);
  v("removed", o.removed, sj::optional_omitted);
};
constexpr sj::Fields kLedger{"struct LedgerEntry", ledger_fields};

// Flattens a JSON failure into a plain message without the store's prefix; the database methods
// add the prefix when they pass the message on.
template <class T>
common::Result<T> parse(std::string_view json) {
  auto r = sj::parse<T>(json);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

template <class T>
std::string text_of(const T& value) {
  sj::Writer w;
  w.value(value);
  return w.take();
}

}  // namespace

// These overloads stand in the records' own namespace and outside the unnamed one, where
// argument-dependent lookup can find them even from the templates written further up.
sj::Status read_json(sj::Reader& r, Member& out) {
  return kMember.read(r, out);
}
void write_json(sj::Writer& w, const Member& m) {
  kMember.write(w, m);
}
sj::Status read_json(sj::Reader& r, StoredPage& out) {
  return kPage.read(r, out);
}
void write_json(sj::Writer& w, const StoredPage& p) {
  kPage.write(w, p);
}
sj::Status read_json(sj::Reader& r, CollectionState& out) {
  return kState.read(r, out);
}
void write_json(sj::Writer& w, const CollectionState& s) {
  kState.write(w, s);
}
sj::Status read_json(sj::Reader& r, ObjectMeta& out) {
  return kMeta.read(r, out);
}
void write_json(sj::Writer& w, const ObjectMeta& m) {
  kMeta.write(w, m);
}
sj::Status read_json(sj::Reader& r, LedgerEntry& out) {
  return kLedger.read(r, out);
}
void write_json(sj::Writer& w, const LedgerEntry& e) {
  kLedger.write(w, e);
}

std::string write_collection_state(const CollectionState& s) {
  return text_of(s);
}
std::string write_object_meta(const ObjectMeta& m) {
  return text_of(m);
}
std::string write_ledger_entry(const LedgerEntry& e) {
  return text_of(e);
}
std::string write_ledger(const std::vector<LedgerEntry>& entries) {
  return text_of(entries);
}

common::Result<CollectionState> read_collection_state(std::string_view j) {
  return parse<CollectionState>(j);
}
common::Result<StoredPage> read_stored_page(std::string_view j) {
  return parse<StoredPage>(j);
}
common::Result<ObjectMeta> read_object_meta(std::string_view j) {
  return parse<ObjectMeta>(j);
}
common::Result<LedgerEntry> read_ledger_entry(std::string_view j) {
  return parse<LedgerEntry>(j);
}
common::Result<Member> read_member(std::string_view j) {
  return parse<Member>(j);
}

// ---- The database ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kPrefix = "gh broker store: ";

// Both overloads yield an unexpected value that converts to any Result type, so a method can
// return them directly whatever it yields on success. The second one unwraps a database error's
// text and goes through the first, which keeps the prefix from being added twice.
std::unexpected<common::Error> err(std::string_view what) {
  return common::fail(std::string(kPrefix) + std::string(what));
}
std::unexpected<common::Error> err(const db::DbError& e) {
  return err(e.text);
}

// Integer keys and values as 8 bytes, most significant first, so blobs sort numerically.
std::string u64_bytes(std::uint64_t v) {
  // Filled from the last byte backwards. 256 becomes 00 00 00 00 00 00 01 00 and 255 ends in 00
  // ff, so a bytewise comparison puts 255 first; with the low byte first, 256 would sort before
  // 255.
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}
// Reads at most eight bytes and accepts fewer: an empty value gives 0, and the two bytes 01 00
// give 256. The loop variable must be unsigned, since a negative char would be sign-extended and
// overwrite the higher bits.
std::uint64_t bytes_u64(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b.substr(0, 8)) v = (v << 8) | c;
  return v;
}

// A name added here gets its table at the next open, in existing files too, because creation skips
// the tables that are already there.
constexpr const char* kTables[] = {"object_meta", "object_body", "meta",
                                   "ledger",      "collections", "scopes"};

// Has three outcomes: a database error, an empty optional when the key has no row, and the value's
// bytes. The table name is pasted into the SQL because SQLite cannot bind identifiers; the key is
// bound as a blob, since SQLite never treats a text value as equal to a blob.
db::DbResult<std::optional<std::string>> get(db::Database& d, std::string_view table,
                                             std::string_view key) {
  auto st = d.prepare("SELECT value FROM " + std::string(table) + " WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_bytes(0));
}

// Inserts or overwrites, so writing an existing key leaves the row count unchanged. It opens no
// transaction itself: callers that need several writes to land together must already hold one.
db::DbResult<void> put(db::Database& d, std::string_view table, std::string_view key,
                       std::string_view value) {
  auto st =
      d.prepare("INSERT OR REPLACE INTO " + std::string(table) + " (key, value) VALUES (?1, ?2)");
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key).bind_blob(2, value);
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  return {};
}

// Deleting a key that has no row succeeds, so callers need not check for it first.
db::DbResult<void> del(db::Database& d, std::string_view table, std::string_view key) {
  auto st = d.prepare("DELETE FROM " + std::string(table) + " WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind_blob(1, key);
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  return {};
}

db::DbResult<std::size_t> rows(db::Database& d, std::string_view table) {
  auto st = d.prepare("SELECT COUNT(*) FROM " + std::string(table));
  if (!st) return std::unexpected(st.error());
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  return static_cast<std::size_t>(st->column_int(0));
}

// Every (time, key) pair of a table, sorted by time then key; `time_of` reads a value's time.
template <class F>
db::DbResult<std::vector<std::pair<std::uint64_t, std::string>>> timed_keys(db::Database& d,
                                                                            std::string_view table,
                                                                            F time_of) {
  // Walks the whole table and reads every value to find its time, which is why callers come here
  // only after the cap has been passed.
  auto st = d.prepare("SELECT key, value FROM " + std::string(table));
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out.emplace_back(time_of(st->column_view(1)), st->column_bytes(0));
  }
  // Pairs compare by time first, so the oldest entries come to the front; equal times fall back to
  // the key, which makes the choice of victims repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A write that returns once the data is on disk.
db::DbResult<db::Transaction> begin_durable(db::Database& d) {
  // Set before the transaction begins because SQLite refuses to change this setting inside one. It
  // must be set each time: connections are pooled, and the ledger may have left this one at
  // NORMAL.
  if (auto r = d.exec("PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  return db::Transaction::begin(d, true);
}

}  // namespace

// Owns a connection for the length of one operation and returns it on destruction, on error paths
// as well. It holds a plain pointer to the store, so the store must outlive it.
struct BrokerStore::Lease {
  BrokerStore* owner = nullptr;
  std::unique_ptr<db::Database> db;
  Lease(BrokerStore* o, std::unique_ptr<db::Database> d) : owner(o), db(std::move(d)) {}
  // Moving empties the source's unique_ptr, and the destructor's check for a null connection then
  // keeps the moved-from lease from returning anything.
  Lease(Lease&&) = default;
  ~Lease() {
    if (owner && db) owner->give_back(std::move(db));
  }
  db::Database& operator*() { return *db; }
};

BrokerStore::~BrokerStore() = default;

// Takes the most recently returned idle connection, or opens a new one if there is none. Opening
// happens after the lock is released, so a slow open does not hold up other threads. Callers never
// wait for a free connection: the number in use is not limited, only the number kept idle.
common::Result<BrokerStore::Lease> BrokerStore::lease() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(d));
    }
  }
  auto d = db::Database::open(file_);
  if (!d) return err(d.error());
  return Lease(this, std::make_unique<db::Database>(std::move(*d)));
}

void BrokerStore::give_back(std::unique_ptr<db::Database> d) {
  std::lock_guard lk(mu_);
  // At most eight idle connections are kept. A ninth is not stored and closes when the parameter
  // goes out of scope.
  if (idle_.size() < 8) idle_.push_back(std::move(d));
}

common::Result<std::shared_ptr<BrokerStore>> BrokerStore::open(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return err(ec.message());
  // Cached bodies may come from private repositories: the file (and the journal files SQLite
  // gives the same mode) is the owner's alone.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  std::shared_ptr<BrokerStore> s(new BrokerStore(file));
  // This first lease also proves that the file can be opened, and its connection stays in the pool
  // for the first operation.
  auto l = s->lease();
  if (!l) return std::unexpected(l.error());
  auto tx = db::Transaction::begin(**l, true);
  if (!tx) return err(tx.error());
  for (const char* t : kTables)
    if (auto r = (**l).exec(std::string("CREATE TABLE IF NOT EXISTS ") + t +
                            " (key BLOB PRIMARY KEY, value BLOB NOT NULL)");
        !r)
      return err(r.error());
  if (auto c = tx->commit(); !c) return err(c.error());
  return s;
}

// A missing key is a success with an empty optional, while a row that no longer parses is an
// error. A single SELECT sees one consistent state, so no explicit transaction is needed.
common::Result<std::optional<CollectionState>> BrokerStore::get_collection(std::string_view key) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  auto v = get(**l, "collections", key);
  if (!v) return err(v.error());
  if (!*v) return std::optional<CollectionState>();
  auto s = read_collection_state(**v);
  if (!s) return err(s.error().message());
  return std::optional<CollectionState>(std::move(*s));
}

common::Result<void> BrokerStore::put_collection(std::string_view key,
                                                 const CollectionState& state) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  auto tx = begin_durable(d);
  if (!tx) return err(tx.error());
  if (auto r = put(d, "collections", key, write_collection_state(state)); !r) return err(r.error());
  // Counted after the insert, so the new row is included. The 1025th collection triggers a prune
  // of the 128 oldest, which leaves 897.
  auto n = rows(d, "collections");
  if (!n) return err(n.error());
  if (*n > kCollectionsCap) {
    auto all = timed_keys(d, "collections", [](std::string_view v) -> std::uint64_t {
      auto s = read_collection_state(v);
      // A row that cannot be parsed counts as time 0 and is therefore among the first to go,
      // instead of making the prune fail.
      return s ? s->fetched_at_ms : 0;
    });
    if (!all) return err(all.error());
    for (std::size_t i = 0; i < kCollectionsPrune && i < all->size(); ++i)
      if ((*all)[i].second != key)
        if (auto r = del(d, "collections", (*all)[i].second); !r) return err(r.error());
  }
  if (auto c = tx->commit(); !c) return err(c.error());
  return {};
}

common::Result<std::optional<StoredObject>> BrokerStore::get_object(std::string_view key) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  // Metadata and body come from two tables. Reading both inside one transaction keeps a concurrent
  // write from pairing new metadata with an old body.
  auto tx = db::Transaction::begin(d, false);
  if (!tx) return err(tx.error());
  auto m = get(d, "object_meta", key);
  if (!m) return err(m.error());
  if (!*m) return std::optional<StoredObject>();
  auto b = get(d, "object_body", key);
  if (!b) return err(b.error());
  // Metadata without a body counts as not stored. That state can arise when an object is first
  // written with a null body.
  if (!*b) return std::optional<StoredObject>();
  auto meta = read_object_meta(**m);
  if (!meta) return err(meta.error().message());
  return std::optional<StoredObject>(StoredObject{std::move(*meta), std::move(**b)});
}

// A null body renews only the metadata and leaves the stored body row as it is; a pointer to an
// empty string, in contrast, replaces the body with an empty one.
common::Result<void> BrokerStore::put_object(std::string_view key, const ObjectMeta& meta,
                                             const std::string* body) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  auto tx = begin_durable(d);
  if (!tx) return err(tx.error());
  if (auto r = put(d, "object_meta", key, write_object_meta(meta)); !r) return err(r.error());
  if (body)
    if (auto r = put(d, "object_body", key, *body); !r) return err(r.error());
  // Only metadata rows are counted, and each victim loses its rows in both tables, so pruning
  // leaves no body behind without its metadata. At 4097 objects the 512 oldest go, leaving 3585.
  auto n = rows(d, "object_meta");
  if (!n) return err(n.error());
  if (*n > kObjectsCap) {
    auto all = timed_keys(d, "object_meta", [](std::string_view v) -> std::uint64_t {
      auto m = read_object_meta(v);
      return m ? m->fetched_at_ms : 0;
    });
    if (!all) return err(all.error());
    for (std::size_t i = 0; i < kObjectsPrune && i < all->size(); ++i) {
      const auto& k = (*all)[i].second;
      if (k == key) continue;
      if (auto r = del(d, "object_meta", k); !r) return err(r.error());
      if (auto r = del(d, "object_body", k); !r) return err(r.error());
    }
  }
  if (auto c = tx->commit(); !c) return err(c.error());
  return {};
}

common::Result<void> BrokerStore::invalidate_all(std::uint64_t now_ms) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  auto tx = begin_durable(d);
  if (!tx) return err(tx.error());
  // The mark only moves forward: a clock that went back never revalidates older copies.
  auto mark = get(d, "meta", "invalidated_at_ms");
  if (!mark) return err(mark.error());
  // With no mark yet, 0 stands in and the new time wins. With a stored mark of 900 and a clock
  // reading 700, the mark stays at 900.
  const std::uint64_t old = *mark ? bytes_u64(**mark) : 0;
  if (auto r = put(d, "meta", "invalidated_at_ms", u64_bytes(std::max(old, now_ms))); !r)
    return err(r.error());
  if (auto c = tx->commit(); !c) return err(c.error());
  return {};
}

// All listed scopes are stamped in one commit, so a reader sees either all of the new stamps or
// none. An empty list writes no stamps.
common::Result<void> BrokerStore::invalidate_scopes(const std::vector<std::string>& scopes,
                                                    std::uint64_t now_ms) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  auto tx = begin_durable(d);
  if (!tx) return err(tx.error());
  for (const auto& s : scopes)
    if (auto r = put(d, "scopes", s, u64_bytes(now_ms)); !r) return err(r.error());
  auto n = rows(d, "scopes");
  if (!n) return err(n.error());
  if (*n > kScopesCap) {
    auto all = timed_keys(d, "scopes", [](std::string_view v) { return bytes_u64(v); });
    if (!all) return err(all.error());
    std::uint64_t newest = 0;
    for (std::size_t i = 0; i < kScopesPrune && i < all->size(); ++i) {
      // Remembers the largest stamp among the deleted scopes, which the global mark must take over
      // below. No exemption for the scopes just written is needed, since the mark covers their
      // stamps too.
      newest = std::max(newest, (*all)[i].first);
      if (auto r = del(d, "scopes", (*all)[i].second); !r) return err(r.error());
    }
    auto mark = get(d, "meta", "invalidated_at_ms");
    if (!mark) return err(mark.error());
    const std::uint64_t old = *mark ? bytes_u64(**mark) : 0;
    // Keeps a forgotten scope from looking as if it had never been invalidated. If the pruned
    // stamps run up to 700 and the mark is 300, the mark rises to 700, at the price that scopes
    // never stamped now report 700 as well.
    if (auto r = put(d, "meta", "invalidated_at_ms", u64_bytes(std::max(old, newest))); !r)
      return err(r.error());
  }
  if (auto c = tx->commit(); !c) return err(c.error());
  return {};
}

common::Result<std::uint64_t> BrokerStore::invalidated_at(const std::vector<std::string>& scopes) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  // The mark and the stamps must come from one snapshot. Otherwise a prune between the reads could
  // delete a stamp after the old mark was read, and the invalidation would be missed.
  auto tx = db::Transaction::begin(d, false);
  if (!tx) return err(tx.error());
  auto mark = get(d, "meta", "invalidated_at_ms");
  if (!mark) return err(mark.error());
  std::uint64_t at = *mark ? bytes_u64(**mark) : 0;
  for (const auto& s : scopes) {
    auto v = get(d, "scopes", s);
    if (!v) return err(v.error());
    if (*v) at = std::max(at, bytes_u64(**v));
  }
  return at;
}

common::Result<void> BrokerStore::append_ledger(const LedgerEntry& entry) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  // Serialized before the transaction begins, which keeps the time spent writing short.
  const std::string value = write_ledger_entry(entry);
  // A recorded read does not wait for the disk: WAL commits at NORMAL reach it at a checkpoint.
  if (auto r = d.exec("PRAGMA synchronous=NORMAL"); !r) return err(r.error());
  auto tx = db::Transaction::begin(d, true);
  if (!tx) return err(tx.error());
  // The highest key is looked up inside the write transaction, so two concurrent appends cannot
  // both commit under the same number.
  auto st = d.prepare("SELECT key FROM ledger ORDER BY key DESC LIMIT 1");
  if (!st) return err(st.error());
  auto row = st->step();
  if (!row) return err(row.error());
  // An empty ledger starts at 0; otherwise the next number follows the highest. Pruning cuts only
  // from the low end, so the numbers stay consecutive.
  const std::uint64_t seq = *row ? bytes_u64(st->column_view(0)) + 1 : 0;
  st = d.prepare("SELECT 1");  // finishes the read above before writing
  if (auto r = put(d, "ledger", u64_bytes(seq), value); !r) return err(r.error());
  auto n = rows(d, "ledger");
  if (!n) return err(n.error());
  if (*n > kLedgerCap) {
    auto first = d.prepare("SELECT key FROM ledger ORDER BY key ASC LIMIT 1");
    if (!first) return err(first.error());
    auto r = first->step();
    if (!r) return err(r.error());
    if (*r) {
      const std::uint64_t lo = bytes_u64(first->column_view(0));
      auto rm = d.prepare("DELETE FROM ledger WHERE key < ?1");
      if (!rm) return err(rm.error());
      // Because the keys have no gaps, a range delete removes exactly one batch without sorting by
      // time. With keys 0 to 20000 the bound is 2000: keys 0 to 1999 go and 18001 rows remain, so
      // the next prune comes 2000 appends later.
      rm->bind_blob(1, u64_bytes(lo + kLedgerPrune));
      if (auto done = rm->step(); !done) return err(done.error());
    }
  }
  if (auto c = tx->commit(); !c) return err(c.error());
  return {};
}

common::Result<std::vector<LedgerEntry>> BrokerStore::recent_ledger(std::size_t limit) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  db::Database& d = **l;
  // Descending order makes the limit pick the newest entries; ascending order would return the
  // oldest ones.
  auto st = d.prepare("SELECT value FROM ledger ORDER BY key DESC LIMIT ?1");
  if (!st) return err(st.error());
  st->bind(1, static_cast<std::int64_t>(limit));
  std::vector<LedgerEntry> out;
  for (;;) {
    auto r = st->step();
    if (!r) return err(r.error());
    if (!*r) break;
    // An entry that does not parse is skipped, yet it has already used up part of the limit, so
    // fewer entries than asked for may come back.
    if (auto e = read_ledger_entry(st->column_view(0))) out.push_back(std::move(*e));
  }
  // Puts the result in the order of recording. With keys 5 to 8 and a limit of 3, the query yields
  // 8, 7, 6 and the caller gets 6, 7, 8.
  std::reverse(out.begin(), out.end());
  return out;
}

// The name becomes part of the SQL text, so it must be one of the tables created at open; an
// unknown name comes back as an error.
common::Result<std::size_t> BrokerStore::count(std::string_view table) {
  auto l = lease();
  if (!l) return std::unexpected(l.error());
  auto n = rows(**l, table);
  if (!n) return err(n.error());
  return *n;
}

}  // namespace dorv::gh_broker::store
