#include "sessions/session_registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/process_scan/scan.hpp"
#include "guards/worktrees/probes.hpp"
#include "strict_json/fields.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::session_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

constexpr auto row_fields = [](auto& v, auto& o) {
  v("process_start", o.process_start, strict_json::defaulted);
  v("started_unix", o.started_unix);
  v("backend", o.backend, strict_json::defaulted);
  v("launch_mode", o.launch_mode, strict_json::defaulted);
  v("cwd", o.cwd, strict_json::defaulted);
};
constexpr strict_json::Fields kRow{"struct SessionRow", row_fields};

SessionDbError io(std::string text) {
  return {SessionDbError::Kind::Io, std::move(text)};
}
SessionDbError db_error(const sqlite_db::DbError& e) {
  return {SessionDbError::Kind::Db, e.message()};
}
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

DbResult<void> create_parent(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        io(fmt::format("create_dir_all({}): {}", dir.string(), os_error(ec.value()))));
  return {};
}

}  // namespace

strict_json::Status read_json(strict_json::Reader& r, SessionRow& row) {
  return kRow.read(r, row);
}

std::string SessionDbError::message() const {
  switch (kind) {
    case Kind::NoDefaultPath:
      return "no default session-db path could be resolved";
    case Kind::Io:
      return "session-db I/O error: " + text;
    case Kind::Db:
      return "session-db error: " + text;
  }
  return text;
}

std::string encode_row(const SessionRow& row) {
  strict_json::Writer w;
  kRow.write(w, row);
  return w.take();
}

common::Result<SessionRow> decode_row(std::string_view text) {
  auto r = strict_json::parse<SessionRow>(text);
  if (!r) return common::fail(r.error().message());
  return std::move(*r);
}

bool pid_is_running(std::uint32_t pid) {
  return pid != 0 && process_scan::process_start_secs(pid).has_value();
}

std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto secs = process_scan::process_start_secs(pid);
  if (!secs) return std::nullopt;
  return kUnixEpochTicks + *secs * kTicksPerSecond;
}

DbResult<fs::path> default_db_path() {
  std::optional<fs::path> base;
  if (auto v = common::env::get("LOCALAPPDATA")) {
    base = fs::path(*v);
  } else {
    base = vantor_api::platform::dirs::local_data_dir();
  }
  if (!base) return std::unexpected(SessionDbError{SessionDbError::Kind::NoDefaultPath, {}});
  return *base / "dorv" / "sessions.redb";
}

DbResult<fs::path> db_path() {
  if (auto v = common::env::get("DORV_SESSION_DB")) return fs::path(*v);
  return default_db_path();
}

DbResult<fs::path> lock_path() {
  if (auto v = common::env::get("DORV_SESSION_LOCK")) return fs::path(*v);
  auto db = db_path();
  if (!db) return std::unexpected(db.error());
  fs::path dir = db->parent_path();
  if (dir.empty()) dir = ".";
  return dir / "sessions.lock";
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

DbResult<HeldLock> acquire_lock(const fs::path& lock, std::chrono::milliseconds limit) {
  if (auto r = create_parent(lock); !r) return std::unexpected(r.error());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(io(fmt::format("open lock {}: {}", lock.string(), os_error(errno))));
  HeldLock held(fd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto got = file_lock::try_lock(fd, file_lock::Mode::exclusive);
    if (!got) return std::unexpected(io("lock_exclusive: " + os_error(got.error().value())));
    if (*got) return held;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(io(fmt::format("lock_exclusive: {} still held after {}s",
                                            lock.string(), limit.count() / 1000.0)));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

DbResult<SessionRegistry> SessionRegistry::open(const fs::path& db, Probe probe) {
  if (auto r = create_parent(db); !r) return std::unexpected(r.error());
  auto opened = sqlite_db::Database::open(db);
  if (!opened) return std::unexpected(db_error(opened.error()));
  {
    auto tx = sqlite_db::Transaction::begin(*opened, true);
    if (!tx) return std::unexpected(db_error(tx.error()));
    for (auto sql : {"CREATE TABLE IF NOT EXISTS sessions (key BLOB PRIMARY KEY, value BLOB)",
                     "CREATE TABLE IF NOT EXISTS meta (key BLOB PRIMARY KEY, value BLOB)",
                     "INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', 1)"})
      if (auto r = opened->exec(sql); !r) return std::unexpected(db_error(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  }
  SessionRegistry reg(std::move(*opened), std::move(probe));
  reg.pid_ = static_cast<std::uint32_t>(::getpid());
  return reg;
}

SessionRegistry::SessionRegistry(SessionRegistry&& o) noexcept
    : db_(std::move(o.db_)), probe_(std::move(o.probe_)), pid_(o.pid_) {
  o.db_.reset();
  registered_.store(o.registered_.exchange(false));
}

SessionRegistry::~SessionRegistry() {
  if (db_ && registered_.exchange(false)) {
    if (auto st = db_->prepare("DELETE FROM sessions WHERE key = ?")) {
      st->bind(1, static_cast<std::int64_t>(pid_));
      (void)st->step();
    }
  }
}

DbResult<void> SessionRegistry::register_session(const RegisteredSession& s) {
  SessionRow row;
  if (s.pid == pid_)
    if (auto t = live_process_start_time(s.pid)) row.process_start = *t;
  row.started_unix = s.started_unix;
  row.backend = s.backend;
  row.launch_mode = s.launch_mode;
  row.cwd = s.cwd;
  const std::string value = encode_row(row);
  auto tx = sqlite_db::Transaction::begin(*db_, true);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto st = db_->prepare("INSERT OR REPLACE INTO sessions (key, value) VALUES (?, ?)");
  if (!st) return std::unexpected(db_error(st.error()));
  st->bind(1, static_cast<std::int64_t>(s.pid)).bind_blob(2, value);
  if (auto r = st->step(); !r) return std::unexpected(db_error(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  registered_.exchange(true);
  return {};
}

DbResult<void> SessionRegistry::unregister() {
  auto tx = sqlite_db::Transaction::begin(*db_, true);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto st = db_->prepare("DELETE FROM sessions WHERE key = ?");
  if (!st) return std::unexpected(db_error(st.error()));
  st->bind(1, static_cast<std::int64_t>(pid_));
  if (auto r = st->step(); !r) return std::unexpected(db_error(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  registered_.exchange(false);
  return {};
}

bool SessionRegistry::is_live(std::uint32_t pid, std::uint64_t start) const {
  if (!probe_ || !probe_(pid)) return false;
  if (start == 0) return true;
  auto live = live_process_start_time(pid);
  return !live || *live == start;
}

namespace {

struct RawRow {
  std::uint32_t pid;
  std::string value;
};

DbResult<std::vector<RawRow>> read_rows(sqlite_db::Database& db) {
  auto tx = sqlite_db::Transaction::begin(db, false);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto st = db.prepare("SELECT key, value FROM sessions ORDER BY key");
  if (!st) return std::unexpected(db_error(st.error()));
  std::vector<RawRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(db_error(more.error()));
    if (!*more) break;
    rows.push_back({static_cast<std::uint32_t>(st->column_int(0)), st->column_bytes(1)});
  }
  return rows;
}

}  // namespace

DbResult<std::size_t> SessionRegistry::prune_dead() {
  auto rows = read_rows(*db_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::uint32_t> dead;
  for (const auto& r : *rows) {
    auto row = decode_row(r.value);
    if (!is_live(r.pid, row ? row->process_start : 0)) dead.push_back(r.pid);
  }
  if (dead.empty()) return std::size_t{0};
  auto tx = sqlite_db::Transaction::begin(*db_, true);
  if (!tx) return std::unexpected(db_error(tx.error()));
  for (auto pid : dead) {
    auto st = db_->prepare("DELETE FROM sessions WHERE key = ?");
    if (!st) return std::unexpected(db_error(st.error()));
    st->bind(1, static_cast<std::int64_t>(pid));
    if (auto r = st->step(); !r) return std::unexpected(db_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return dead.size();
}

DbResult<std::size_t> SessionRegistry::count() {
  auto st = db_->prepare("SELECT count(*) FROM sessions");
  if (!st) return std::unexpected(db_error(st.error()));
  auto more = st->step();
  if (!more) return std::unexpected(db_error(more.error()));
  return static_cast<std::size_t>(st->column_int(0));
}

DbResult<std::vector<RegisteredSession>> SessionRegistry::live_sessions() {
  auto rows = read_rows(*db_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<RegisteredSession> out;
  for (const auto& r : *rows) {
    auto row = decode_row(r.value);
    if (!row || !is_live(r.pid, row->process_start)) continue;
    out.push_back({row->backend, row->launch_mode, row->cwd, row->started_unix, r.pid});
  }
  return out;
}

DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> SessionRegistry::registered_pairs() {
  auto rows = read_rows(*db_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& r : *rows)
    if (auto row = decode_row(r.value)) out.emplace_back(r.pid, row->process_start);
  return out;
}

DbResult<SessionRegistry> open_default() {
  auto db = db_path();
  if (!db) return std::unexpected(db.error());
  return SessionRegistry::open(*db, pid_is_running);
}

RegisteredSession current_session(std::optional<std::string> backend,
                                  std::optional<std::string> launch_mode) {
  RegisteredSession s;
  s.backend = std::move(backend);
  s.launch_mode = std::move(launch_mode);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) s.cwd = common::utf8::lossy(cwd.string());
  s.started_unix = common::unix_seconds_now();
  s.pid = static_cast<std::uint32_t>(::getpid());
  return s;
}

namespace {

// An optional "+", then digits only, after trimming white space; none otherwise.
std::optional<std::uint64_t> parse_count(std::string_view name) {
  auto v = common::env::get(name);
  if (!v) return std::nullopt;
  std::string_view t = common::utf8::trim_white_space(*v);
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

InstanceLimits instance_limits() {
  InstanceLimits l;
  std::size_t def_warn = 16;
  if (auto m = parse_count("DORV_MAX_INSTANCES")) {
    l.max = static_cast<std::size_t>(*m);
    def_warn = l.max / 2;
  }
  l.warn = def_warn;
  if (auto w = parse_count("DORV_WARN_INSTANCES")) l.warn = static_cast<std::size_t>(*w);
  if (l.max != 0 && l.warn >= l.max) l.warn = l.max;
  return l;
}

namespace {

// One operation sequence: the lock taken, the default registry opened, `body` run on it, the
// handle released before the lock.
template <class Body>
auto with_default_registry(Body body) -> decltype(body(std::declval<SessionRegistry&>())) {
  auto lp = lock_path();
  if (!lp) return std::unexpected(lp.error());
  auto lock = acquire_lock(*lp);
  if (!lock) return std::unexpected(lock.error());
  auto reg = open_default();
  if (!reg) return std::unexpected(reg.error());
  return body(*reg);
}

// Whether the database file is there; the listings create nothing where none is.
DbResult<bool> db_exists() {
  auto db = db_path();
  if (!db) return std::unexpected(db.error());
  std::error_code ec;
  return fs::exists(*db, ec);
}

}  // namespace

DbResult<RegistrationOutcome> register_with_limits(const InstanceLimits& limits,
                                                   RegisteredSession session) {
  // Pruning, counting and registering under one holding of the lock: two launches never pass the
  // cap on the same count.
  return with_default_registry([&](SessionRegistry& reg) -> DbResult<RegistrationOutcome> {
    if (auto p = reg.prune_dead(); !p) return std::unexpected(p.error());
    auto n = reg.count();
    if (!n) return std::unexpected(n.error());
    RegistrationOutcome out;
    out.count = *n;
    using L = RegistrationOutcome::Level;
    if (limits.max != 0 && out.count >= limits.max) {
      out.level = L::Refused;
      return out;
    }
    if (limits.max != 0 && limits.warn != 0 && out.count >= limits.warn) out.level = L::Warn;
    if (auto r = reg.register_session(session); !r) return std::unexpected(r.error());
    reg.keep_row();
    out.registered = true;
    return out;
  });
}

common::Result<bool, launch_plan::LaunchStop> register_current_session() {
  const auto limits = instance_limits();
  auto out = register_with_limits(limits, current_session(std::nullopt, std::nullopt));
  if (!out) {
    common::log::warning("could not open session registry: {}", out.error().message());
    return false;
  }
  using L = RegistrationOutcome::Level;
  if (out->level == L::Warn)
    common::log::warning(
        "{} live dorv sessions detected (warn threshold {}, cap {}). Set DORV_MAX_INSTANCES=0 to "
        "disable, or wind down old sessions.",
        out->count, limits.warn, limits.max);
  if (out->level == L::Refused) {
    common::log::error(
        "{} live dorv sessions exceed the cap of {}. Refusing to launch (fork-bomb guardrail, "
        "issue #73). Wind down old sessions, or override via DORV_MAX_INSTANCES=<larger> / "
        "DORV_MAX_INSTANCES=0 to disable.",
        out->count, limits.max);
    return std::unexpected(launch_plan::LaunchStop{1, {}});
  }
  return out->registered;
}

DbResult<std::pair<fs::path, fs::path>> resolve_paths() {
  auto lp = lock_path();
  if (!lp) return std::unexpected(lp.error());
  auto db = db_path();
  if (!db) return std::unexpected(db.error());
  return std::pair{*lp, *db};
}

DbResult<void> unregister_at(const fs::path& lock, const fs::path& db) {
  auto held = acquire_lock(lock);
  if (!held) return std::unexpected(held.error());
  auto reg = SessionRegistry::open(db, pid_is_running);
  if (!reg) return std::unexpected(reg.error());
  return reg->unregister();
}

DbResult<void> unregister_with_timeout(std::chrono::milliseconds limit) {
  auto paths = resolve_paths();
  if (!paths) return std::unexpected(paths.error());
  auto done = std::make_shared<std::promise<DbResult<void>>>();
  auto result = done->get_future();
  try {
    // Detached: a registry held by another process must not hold up this exit; the row is then
    // removed when the lock frees while the process lives, or pruned later once it is gone.
    std::thread([p = *paths, done] {
      common::set_thread_name("dorv-session-unregister");
      // The managed worktree this session ended in was just used: its idle clock restarts.
      std::error_code ec;
      if (auto cwd = std::filesystem::current_path(ec); !ec)
        worktrees::mark_worktree_last_session(cwd);
      done->set_value(unregister_at(p.first, p.second));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(io("spawn unregister thread: " + os_error(e.code().value())));
  }
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  return std::unexpected(io(fmt::format(
      "session unregister exceeded {}s; leaving the row for the next GC", limit.count() / 1000)));
}

DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> list_registered_sessions() {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  auto exists = db_exists();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Pairs{};
  return with_default_registry([](SessionRegistry& reg) { return reg.registered_pairs(); });
}

DbResult<std::vector<RegisteredSession>> list_live_sessions() {
  auto exists = db_exists();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::vector<RegisteredSession>{};
  return with_default_registry([](SessionRegistry& reg) {
    (void)reg.prune_dead();
    return reg.live_sessions();
  });
}

std::vector<RegisteredSession> live_sessions_or_empty() {
  auto r = list_live_sessions();
  return r ? std::move(*r) : std::vector<RegisteredSession>{};
}

}  // namespace dorv::session_registry
