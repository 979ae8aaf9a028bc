#pragma once
// The machine-wide session registry: one row per running dorv launch in a small SQLite file
// ("sessions.redb") beside its lock file. Every access takes the exclusive lock, opens the
// database, runs one short sequence and closes it again. Launches register under the instance
// cap and leave on a thread of their own; the daemon lists the registered and the live rows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/launch_stop.hpp"
#include "core/sqlite_db.hpp"

namespace dorv::session_registry {

// "no default session-db path could be resolved", "session-db I/O error: {}" and
// "session-db error: {}".
struct SessionDbError {
  enum class Kind { NoDefaultPath, Io, Db };
  Kind kind = Kind::Io;
  std::string text;
  std::string message() const;
};
template <class T>
using DbResult = common::Result<T, SessionDbError>;

struct RegisteredSession {
  std::optional<std::string> backend;
  std::optional<std::string> launch_mode;
  std::optional<std::string> cwd;
  std::int64_t started_unix = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const RegisteredSession&, const RegisteredSession&) = default;
};

// The stored value of one row.
struct SessionRow {
  std::uint64_t process_start = 0;
  std::int64_t started_unix = 0;
  std::optional<std::string> backend;
  std::optional<std::string> launch_mode;
  std::optional<std::string> cwd;
};
std::string encode_row(const SessionRow& row);
// Keys in any order, unknown keys ignored; a missing `started_unix`, a key given twice, a wrong
// type or trailing text is an error (its text).
common::Result<SessionRow> decode_row(std::string_view text);

using Probe = std::function<bool(std::uint32_t pid)>;
// True while a process of that id runs (not a zombie); 0 never runs.
bool pid_is_running(std::uint32_t pid);
// The creation time of a running process in 100-ns ticks since 1601; none when not running.
std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid);

// DORV_SESSION_DB as given, else "dorv/sessions.redb" in the local application-data folder
// (LOCALAPPDATA, else the XDG data folder).
DbResult<std::filesystem::path> default_db_path();
DbResult<std::filesystem::path> db_path();
// DORV_SESSION_LOCK, else "sessions.lock" beside the database.
DbResult<std::filesystem::path> lock_path();

// The held lock: the open lock file, released when this goes away.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock();

 private:
  int fd_;
};
// Polls for the exclusive lock (1, 2, 4, 8, 16 ms, then 20 ms) until `limit` has passed: a holder
// that never lets go ends in an Io error rather than a launch that hangs.
inline constexpr std::chrono::milliseconds kLockLimit{5000};
DbResult<HeldLock> acquire_lock(const std::filesystem::path& lock,
                                std::chrono::milliseconds limit = kLockLimit);

class SessionRegistry {
 public:
  static DbResult<SessionRegistry> open(const std::filesystem::path& db, Probe probe);
  SessionRegistry(SessionRegistry&& o) noexcept;
  SessionRegistry& operator=(SessionRegistry&&) = delete;
  // Removes its own row first when `registered` is still set.
  ~SessionRegistry();

  DbResult<void> register_session(const RegisteredSession& session);
  DbResult<void> unregister();
  DbResult<std::size_t> prune_dead();
  DbResult<std::size_t> count();
  DbResult<std::vector<RegisteredSession>> live_sessions();
  // (pid, process_start) of every readable row, key order.
  DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> registered_pairs();
  // Clears the flag so the row outlives the handle.
  void keep_row() { registered_.store(false); }
  bool registered() const { return registered_.load(); }

 private:
  SessionRegistry(sqlite_db::Database db, Probe probe)
      : db_(std::move(db)), probe_(std::move(probe)) {}
  bool is_live(std::uint32_t pid, std::uint64_t start) const;
  std::optional<sqlite_db::Database> db_;
  Probe probe_;
  std::uint32_t pid_ = 0;
  std::atomic<bool> registered_{false};
};
DbResult<SessionRegistry> open_default();

RegisteredSession current_session(std::optional<std::string> backend,
                                  std::optional<std::string> launch_mode);

struct InstanceLimits {
  std::size_t max = 32;
  std::size_t warn = 16;
  friend bool operator==(const InstanceLimits&, const InstanceLimits&) = default;
};
InstanceLimits instance_limits();

struct RegistrationOutcome {
  enum class Level { Within, Warn, Refused };
  Level level = Level::Within;
  std::size_t count = 0;
  bool registered = false;
};
DbResult<RegistrationOutcome> register_with_limits(const InstanceLimits& limits,
                                                   RegisteredSession session);
// The launch's registration: warns at the threshold; at the cap it says so and gives the refusal
// (exit code 1) for the launch to return. True when the row was written.
common::Result<bool, launch_plan::LaunchStop> register_current_session();

DbResult<std::pair<std::filesystem::path, std::filesystem::path>> resolve_paths();
DbResult<void> unregister_at(const std::filesystem::path& lock, const std::filesystem::path& db);
// Runs the removal on "dorv-session-unregister" and waits at most `limit` for it.
DbResult<void> unregister_with_timeout(std::chrono::milliseconds limit);

DbResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>> list_registered_sessions();
DbResult<std::vector<RegisteredSession>> list_live_sessions();
std::vector<RegisteredSession> live_sessions_or_empty();

}  // namespace dorv::session_registry
