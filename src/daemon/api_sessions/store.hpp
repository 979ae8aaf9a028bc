#pragma once
// The API-session store: one JSON record per session under <state>/api-sessions, every change a
// read-modify-write under the session's own lock file, every save a temporary sibling renamed
// over the record so lock-free readers see the old or the new version.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "daemon/wire/records.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::daemon::api_sessions {

using json = nlohmann::ordered_json;

enum class SessionState { Starting, Running, Interrupting, Idle, Failed, Terminated };
enum class SessionOrigin { Cli, Mcp, Daemon, Test, Unknown };
enum class SessionBackend { Claude, Codex, Antigravity };
enum class TurnState { Starting, Running, Completed, Interrupted, Failed, Killed };

std::string_view state_value(SessionState s);         // "running"
std::string_view state_message_name(SessionState s);  // "Running"
std::string_view origin_value(SessionOrigin o);
std::string_view backend_value(SessionBackend b);
std::string_view turn_state_value(TurnState s);
std::optional<SessionBackend> backend_from_value(std::string_view v);
std::optional<SessionOrigin> origin_from_value(std::string_view v);
bool turn_terminal(TurnState s);

struct ResolvedSettings {
  std::optional<std::string> model;
  bool safe = false;
  std::optional<std::string> model_provider, harness, routing_mode;
};

struct SessionEvent {
  std::uint64_t cursor = 0, at_ms = 0;
  std::optional<std::string> turn_id;
  std::string kind;
  strict_json::OptionalJson data;  // none is written as null
};

struct TurnRecord {
  std::string id;
  std::uint64_t generation = 0;
  TurnState state = TurnState::Starting;
  std::uint64_t created_at_ms = 0;
  std::optional<std::uint64_t> completed_at_ms;
  std::optional<std::string> disposition;
  std::optional<wire::ProcessIdentity> root_identity;
};

struct IdempotencyRecord {
  std::string key, turn_id, request_fingerprint;
  std::uint64_t created_at_ms = 0;
};

struct SessionRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  SessionBackend backend = SessionBackend::Claude;
  std::string cwd;
  std::optional<std::string> name;
  SessionOrigin origin = SessionOrigin::Unknown;
  ResolvedSettings resolved_settings;
  std::optional<std::string> provider_session_id;
  SessionState state = SessionState::Starting;
  std::uint64_t generation = 0;
  std::optional<std::string> current_turn_id;
  std::uint64_t created_at_ms = 0, updated_at_ms = 0;
  std::optional<std::string> last_error;
  std::vector<TurnRecord> turns;
  std::vector<SessionEvent> events;
  std::uint64_t next_event_cursor = 1;
  std::vector<IdempotencyRecord> idempotency;
  // Injected messages, kept as written so no field of theirs is lost by a rewrite. A vector may
  // hold the declared JSON type; the record is made, copied and dropped out of line, where the
  // type is complete.
  std::vector<json> injections;

  SessionRecord();
  SessionRecord(const SessionRecord&);
  SessionRecord(SessionRecord&&) noexcept;
  SessionRecord& operator=(const SessionRecord&);
  SessionRecord& operator=(SessionRecord&&) noexcept;
  ~SessionRecord();

  const TurnRecord* find_turn(std::string_view turn_id) const;
  TurnRecord* find_turn(std::string_view turn_id);
};

struct StoreError {
  enum class Kind { Io, NotFound, Corrupt, InvalidCwd, InvalidState, EventTooLarge, Conflict };
  Kind kind = Kind::Io;
  std::string text;
  std::string message() const { return text; }

  static StoreError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StoreError not_found(std::string_view id);
  static StoreError corrupt(std::string_view id, std::string_view detail);
  static StoreError event_too_large(std::size_t size);
  static StoreError event_too_deep();
  static StoreError idempotency_conflict(std::string_view key);
};

template <class T>
using StoreResult = common::Result<T, StoreError>;

inline constexpr std::size_t kEventDataLimit = 32768;
// The most the store reads of one record file: the kept events alone may reach retention times
// kEventDataLimit (16 MiB at the default 512), with the turns, injections and idempotency keys
// beside them.
inline constexpr std::size_t kRecordFileLimit = std::size_t{64} << 20;
// How deep a record file may nest: the limit of its reader. The record takes three levels around
// an event's data (the record, its event list, the event), so the data may nest that much less;
// deeper data is refused when it is recorded, so whatever the store writes it reads back.
inline constexpr std::size_t kRecordDepthLimit = 512;
inline constexpr std::size_t kEventDataDepthLimit = kRecordDepthLimit - 3;

// Whether `v` nests arrays and objects more than `limit` levels deep (a scalar is 0, [] is 1).
// Iterative: a value parsed from outside may nest far deeper than a thread's stack takes, and
// nlohmann copies and writes values recursively.
bool nests_deeper_than(const json& v, std::size_t limit);

struct Store {
  std::filesystem::path state_dir;
  std::uint64_t event_retention = 512;
  std::uint64_t idempotency_retention = 128;

  std::filesystem::path dir() const { return state_dir / "api-sessions"; }
  std::filesystem::path record_path(std::string_view id) const;
  std::filesystem::path lock_path(std::string_view id) const;
  std::filesystem::path log_path(std::string_view id, std::uint64_t generation) const;
};

// Empty, ".", "..", or anything holding a slash or backslash is refused as NotFound.
StoreResult<void> validate_session_id(std::string_view id);

// An exclusive lock on a file, held until destruction.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockedFile& operator=(LockedFile&& o) noexcept;
  ~LockedFile();

 private:
  int fd_ = -1;
};
StoreResult<LockedFile> open_locked_file(const std::filesystem::path& path);

// Reads a record document; an error is the reader's message. An absent schema version or next
// cursor reads as 0, which the loader fills in.
common::Result<SessionRecord> record_from_text(std::string_view text);
// The Session view: the whole record as its compact text reads back.
common::Result<json> record_view(const SessionRecord& r);

StoreResult<SessionRecord> load_session_record(const Store& store, std::string_view id);
StoreResult<std::vector<SessionRecord>> list_session_records(const Store& store);
StoreResult<void> save_session_record(const std::filesystem::path& path, const SessionRecord& r);

}  // namespace dorv::daemon::api_sessions
