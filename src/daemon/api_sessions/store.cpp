#include "daemon/api_sessions/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "core/file_lock.hpp"
#include "daemon/state_files/state_files.hpp"

namespace dorv::daemon::api_sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStates[] = {"starting", "running", "interrupting",
                                        "idle",     "failed",  "terminated"};
constexpr std::string_view kStateNames[] = {"Starting", "Running", "Interrupting",
                                            "Idle",     "Failed",  "Terminated"};
constexpr std::string_view kOrigins[] = {"cli", "mcp", "daemon", "test", "unknown"};
constexpr std::string_view kBackends[] = {"claude", "codex", "antigravity"};
constexpr std::string_view kTurnStates[] = {"starting",    "running", "completed",
                                            "interrupted", "failed",  "killed"};

// The reader's failures travel as this exception inside this file only.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void bad(const std::string& text) {
  throw ReadFailure(text);
}

const json* field(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || (!required && it->is_null())) {
    if (required) bad(std::string("missing field `") + key + "`");
    return nullptr;
  }
  return &*it;
}

std::string str(const json& v, const char* key) {
  if (!v.is_string()) bad(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}
std::uint64_t u64(const json& v, const char* key) {
  if (!v.is_number_unsigned())
    bad(std::string("invalid type for `") + key + "`: expected an unsigned integer");
  return v.get<std::uint64_t>();
}
bool boolean(const json& v, const char* key) {
  if (!v.is_boolean()) bad(std::string("invalid type for `") + key + "`: expected a boolean");
  return v.get<bool>();
}
template <std::size_t N>
std::size_t variant(const json& v, const char* key, const std::string_view (&names)[N]) {
  auto s = str(v, key);
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  bad("unknown variant `" + s + "` for `" + key + "`");
}
std::optional<std::string> opt_str(const json& obj, const char* key) {
  if (auto* v = field(obj, key, false)) return str(*v, key);
  return std::nullopt;
}
std::optional<std::uint64_t> opt_u64(const json& obj, const char* key) {
  if (auto* v = field(obj, key, false)) return u64(*v, key);
  return std::nullopt;
}
const json& object(const json& v, const char* what) {
  if (!v.is_object()) bad(std::string("invalid type: expected ") + what);
  return v;
}
const json& array(const json& obj, const char* key) {
  static const json empty = json::array();
  auto* v = field(obj, key, false);
  if (!v) return empty;
  if (!v->is_array()) bad(std::string("invalid type for `") + key + "`: expected an array");
  return *v;
}

TurnRecord turn_from(const json& j) {
  object(j, "struct ApiTurnRecord");
  TurnRecord t;
  t.id = str(*field(j, "id", true), "id");
  t.generation = u64(*field(j, "generation", true), "generation");
  t.state = static_cast<TurnState>(variant(*field(j, "state", true), "state", kTurnStates));
  t.created_at_ms = u64(*field(j, "created_at_ms", true), "created_at_ms");
  t.completed_at_ms = opt_u64(j, "completed_at_ms");
  t.disposition = opt_str(j, "disposition");
  if (auto* r = field(j, "root_identity", false)) {
    object(*r, "struct ProcessIdentity");
    wire::ProcessIdentity id;
    auto pid = u64(*field(*r, "pid", true), "pid");
    if (pid > 0xFFFFFFFFu) bad("pid out of range");
    id.pid = static_cast<std::uint32_t>(pid);
    id.start_time = u64(*field(*r, "start_time", true), "start_time");
    t.root_identity = id;
  }
  return t;
}

SessionEvent event_from(const json& j) {
  object(j, "struct ApiSessionEvent");
  SessionEvent e;
  e.cursor = u64(*field(j, "cursor", true), "cursor");
  e.at_ms = u64(*field(j, "at_ms", true), "at_ms");
  e.turn_id = opt_str(j, "turn_id");
  e.kind = str(*field(j, "kind", true), "kind");
  e.data = *field(j, "data", true);
  return e;
}

IdempotencyRecord idem_from(const json& j) {
  object(j, "struct IdempotencyRecord");
  return {str(*field(j, "key", true), "key"), str(*field(j, "turn_id", true), "turn_id"),
          str(*field(j, "request_fingerprint", true), "request_fingerprint"),
          u64(*field(j, "created_at_ms", true), "created_at_ms")};
}

SessionRecord record_from(const json& j) {
  object(j, "struct ApiSessionRecord");
  SessionRecord r;
  auto sv = opt_u64(j, "schema_version").value_or(0);
  if (sv > 0xFFFFFFFFu) bad("schema_version out of range");
  r.schema_version = static_cast<std::uint32_t>(sv);
  r.id = str(*field(j, "id", true), "id");
  r.backend =
      static_cast<SessionBackend>(variant(*field(j, "backend", true), "backend", kBackends));
  r.cwd = str(*field(j, "cwd", true), "cwd");
  r.name = opt_str(j, "name");
  if (auto* o = field(j, "origin", false))
    r.origin = static_cast<SessionOrigin>(variant(*o, "origin", kOrigins));
  const json& rs =
      object(*field(j, "resolved_settings", true), "struct ResolvedApiSessionSettings");
  r.resolved_settings.model = opt_str(rs, "model");
  if (auto* s = field(rs, "safe", false)) r.resolved_settings.safe = boolean(*s, "safe");
  r.resolved_settings.model_provider = opt_str(rs, "model_provider");
  r.resolved_settings.harness = opt_str(rs, "harness");
  r.resolved_settings.routing_mode = opt_str(rs, "routing_mode");
  r.provider_session_id = opt_str(j, "provider_session_id");
  r.state = static_cast<SessionState>(variant(*field(j, "state", true), "state", kStates));
  r.generation = opt_u64(j, "generation").value_or(0);
  r.current_turn_id = opt_str(j, "current_turn_id");
  r.created_at_ms = u64(*field(j, "created_at_ms", true), "created_at_ms");
  r.updated_at_ms = u64(*field(j, "updated_at_ms", true), "updated_at_ms");
  r.last_error = opt_str(j, "last_error");
  for (const auto& t : array(j, "turns")) r.turns.push_back(turn_from(t));
  for (const auto& e : array(j, "events")) r.events.push_back(event_from(e));
  r.next_event_cursor = opt_u64(j, "next_event_cursor").value_or(0);
  for (const auto& i : array(j, "idempotency")) r.idempotency.push_back(idem_from(i));
  for (const auto& i : array(j, "injections")) r.injections.push_back(object(i, "an injection"));
  return r;
}

// Parses one JSON document, refusing a key given twice in one object.
json parse_strict(std::string_view text) {
  std::vector<std::unordered_set<std::string>> seen;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start)
      seen.emplace_back();
    else if (ev == json::parse_event_t::object_end)
      seen.pop_back();
    else if (ev == json::parse_event_t::key && !seen.empty())
      if (!seen.back().insert(parsed.get<std::string>()).second)
        bad("duplicate field `" + parsed.get<std::string>() + "`");
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    bad(e.what());
  }
}

}  // namespace

std::string_view state_value(SessionState s) {
  return kStates[static_cast<int>(s)];
}
std::string_view state_message_name(SessionState s) {
  return kStateNames[static_cast<int>(s)];
}
std::string_view origin_value(SessionOrigin o) {
  return kOrigins[static_cast<int>(o)];
}
std::string_view backend_value(SessionBackend b) {
  return kBackends[static_cast<int>(b)];
}
std::string_view turn_state_value(TurnState s) {
  return kTurnStates[static_cast<int>(s)];
}
std::optional<SessionBackend> backend_from_value(std::string_view v) {
  for (int i = 0; i < 3; ++i)
    if (kBackends[i] == v) return static_cast<SessionBackend>(i);
  return std::nullopt;
}
std::optional<SessionOrigin> origin_from_value(std::string_view v) {
  for (int i = 0; i < 5; ++i)
    if (kOrigins[i] == v) return static_cast<SessionOrigin>(i);
  return std::nullopt;
}
bool turn_terminal(TurnState s) {
  return s == TurnState::Completed || s == TurnState::Interrupted || s == TurnState::Failed ||
         s == TurnState::Killed;
}

SessionRecord::SessionRecord() = default;
SessionRecord::SessionRecord(const SessionRecord&) = default;
SessionRecord::SessionRecord(SessionRecord&&) noexcept = default;
SessionRecord& SessionRecord::operator=(const SessionRecord&) = default;
SessionRecord& SessionRecord::operator=(SessionRecord&&) noexcept = default;
SessionRecord::~SessionRecord() = default;

const TurnRecord* SessionRecord::find_turn(std::string_view turn_id) const {
  for (const auto& t : turns)
    if (t.id == turn_id) return &t;
  return nullptr;
}
TurnRecord* SessionRecord::find_turn(std::string_view turn_id) {
  for (auto& t : turns)
    if (t.id == turn_id) return &t;
  return nullptr;
}

StoreError StoreError::not_found(std::string_view id) {
  return {Kind::NotFound, "API session '" + std::string(id) + "' not found"};
}
StoreError StoreError::corrupt(std::string_view id, std::string_view detail) {
  return {Kind::Corrupt,
          "API session '" + std::string(id) + "' is corrupt: " + std::string(detail)};
}
StoreError StoreError::event_too_large(std::size_t size) {
  return {Kind::EventTooLarge, "API session event is " + std::to_string(size) +
                                   " bytes; limit is " + std::to_string(kEventDataLimit)};
}
StoreError StoreError::idempotency_conflict(std::string_view key) {
  return {Kind::Conflict,
          "idempotency key '" + std::string(key) + "' was reused for a different request"};
}

fs::path Store::record_path(std::string_view id) const {
  return dir() / (std::string(id) + ".json");
}
fs::path Store::lock_path(std::string_view id) const {
  return dir() / (std::string(id) + ".lock");
}
fs::path Store::log_path(std::string_view id, std::uint64_t generation) const {
  return state_dir / "logs" / "api" / std::string(id) / (std::to_string(generation) + ".jsonl");
}

StoreResult<void> validate_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(StoreError::not_found(id));
  return {};
}

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
}

StoreResult<LockedFile> open_locked_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(StoreError::io(path.parent_path().string() + ": " + ec.message()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError::io(path.string() + ": " + std::strerror(errno)));
  LockedFile held(fd);
  if (auto l = file_lock::lock_waiting(fd, file_lock::Mode::exclusive); !l)
    return std::unexpected(StoreError::io(path.string() + ": " + l.error().message()));
  return held;
}

json turn_to_json(const TurnRecord& t) {
  json j{{"id", t.id},
         {"generation", t.generation},
         {"state", turn_state_value(t.state)},
         {"created_at_ms", t.created_at_ms}};
  if (t.completed_at_ms) j["completed_at_ms"] = *t.completed_at_ms;
  if (t.disposition) j["disposition"] = *t.disposition;
  if (t.root_identity)
    j["root_identity"] = {{"pid", t.root_identity->pid},
                          {"start_time", t.root_identity->start_time}};
  return j;
}

json event_to_json(const SessionEvent& e) {
  json j{{"cursor", e.cursor}, {"at_ms", e.at_ms}};
  if (e.turn_id) j["turn_id"] = *e.turn_id;
  j["kind"] = e.kind;
  j["data"] = e.data ? *e.data : json();
  return j;
}

json record_to_json(const SessionRecord& r) {
  json j{{"schema_version", r.schema_version},
         {"id", r.id},
         {"backend", backend_value(r.backend)},
         {"cwd", r.cwd}};
  if (r.name) j["name"] = *r.name;
  j["origin"] = origin_value(r.origin);
  json rs = json::object();
  const auto& s = r.resolved_settings;
  if (s.model) rs["model"] = *s.model;
  rs["safe"] = s.safe;
  if (s.model_provider) rs["model_provider"] = *s.model_provider;
  if (s.harness) rs["harness"] = *s.harness;
  if (s.routing_mode) rs["routing_mode"] = *s.routing_mode;
  j["resolved_settings"] = std::move(rs);
  if (r.provider_session_id) j["provider_session_id"] = *r.provider_session_id;
  j["state"] = state_value(r.state);
  j["generation"] = r.generation;
  if (r.current_turn_id) j["current_turn_id"] = *r.current_turn_id;
  j["created_at_ms"] = r.created_at_ms;
  j["updated_at_ms"] = r.updated_at_ms;
  if (r.last_error) j["last_error"] = *r.last_error;
  json turns = json::array();
  for (const auto& t : r.turns) turns.push_back(turn_to_json(t));
  j["turns"] = std::move(turns);
  json events = json::array();
  for (const auto& e : r.events) events.push_back(event_to_json(e));
  j["events"] = std::move(events);
  j["next_event_cursor"] = r.next_event_cursor;
  json idem = json::array();
  for (const auto& i : r.idempotency)
    idem.push_back({{"key", i.key},
                    {"turn_id", i.turn_id},
                    {"request_fingerprint", i.request_fingerprint},
                    {"created_at_ms", i.created_at_ms}});
  j["idempotency"] = std::move(idem);
  if (!r.injections.empty()) j["injections"] = r.injections;
  return j;
}

common::Result<SessionRecord> record_from_text(std::string_view text) {
  try {
    return record_from(parse_strict(text));
  } catch (const ReadFailure& e) {
    return common::fail(e.what());
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
}

StoreResult<SessionRecord> load_session_record(const Store& store, std::string_view id) {
  DORV_TRY(validate_session_id(id));
  auto path = store.record_path(id);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::unexpected(StoreError::not_found(id));
  auto text = state_files::read_text_file(path);
  if (!text) {
    if (!fs::exists(path, ec)) return std::unexpected(StoreError::not_found(id));
    return std::unexpected(StoreError::corrupt(id, text.error().message()));
  }
  auto r = record_from_text(*text);
  if (!r) return std::unexpected(StoreError::corrupt(id, r.error().text));
  if (r->id != id) return std::unexpected(StoreError::corrupt(id, "filename and record id differ"));
  if (!fs::path(r->cwd).is_absolute())
    return std::unexpected(StoreError::corrupt(id, "persisted cwd is not absolute"));
  if (r->schema_version == 0) r->schema_version = 1;
  if (r->next_event_cursor == 0) {
    if (r->events.empty()) {
      r->next_event_cursor = 1;
    } else {
      auto last = r->events.back().cursor;
      r->next_event_cursor = last == UINT64_MAX ? last : last + 1;
    }
  }
  return std::move(*r);
}

StoreResult<std::vector<SessionRecord>> list_session_records(const Store& store) {
  std::vector<SessionRecord> out;
  std::error_code ec;
  fs::directory_iterator it(store.dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(StoreError::io(store.dir().string() + ": " + ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::io(store.dir().string() + ": " + ec.message()));
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    if (auto r = load_session_record(store, p.stem().string())) out.push_back(std::move(*r));
  }
  if (ec) return std::unexpected(StoreError::io(store.dir().string() + ": " + ec.message()));
  std::stable_sort(out.begin(), out.end(), [](const SessionRecord& a, const SessionRecord& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return out;
}

StoreResult<void> save_session_record(const fs::path& path, const SessionRecord& r) {
  std::string text;
  try {
    text = record_to_json(r).dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(StoreError::io(std::string("invalid data: ") + e.what()));
  }
  if (auto w = state_files::write_state_file(path, text); !w)
    return std::unexpected(StoreError::io(w.error().message()));
  return {};
}

}  // namespace dorv::daemon::api_sessions
