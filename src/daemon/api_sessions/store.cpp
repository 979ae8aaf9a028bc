#include "daemon/api_sessions/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "daemon/state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::daemon::api_sessions {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

constexpr std::string_view kStates[] = {"starting", "running", "interrupting",
                                        "idle",     "failed",  "terminated"};
constexpr std::string_view kStateNames[] = {"Starting", "Running", "Interrupting",
                                            "Idle",     "Failed",  "Terminated"};
constexpr std::string_view kOrigins[] = {"cli", "mcp", "daemon", "test", "unknown"};
constexpr std::string_view kBackends[] = {"claude", "codex", "antigravity"};
constexpr std::string_view kTurnStates[] = {"starting",    "running", "completed",
                                            "interrupted", "failed",  "killed"};

// Records are objects only: no positional array form.
constexpr sj::Shape kObjectOnly{false, false};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

// The enumerations read and write as their words; the records through their field lists below.
// Declared first, so every use of them sees them.
sj::Status read_json(sj::Reader& r, SessionState& out);
sj::Status read_json(sj::Reader& r, SessionOrigin& out);
sj::Status read_json(sj::Reader& r, SessionBackend& out);
sj::Status read_json(sj::Reader& r, TurnState& out);
void write_json(sj::Writer& w, const SessionState& v);
void write_json(sj::Writer& w, const SessionOrigin& v);
void write_json(sj::Writer& w, const SessionBackend& v);
void write_json(sj::Writer& w, const TurnState& v);
sj::Status read_json(sj::Reader& r, ResolvedSettings& out);
sj::Status read_json(sj::Reader& r, TurnRecord& out);
sj::Status read_json(sj::Reader& r, SessionEvent& out);
sj::Status read_json(sj::Reader& r, IdempotencyRecord& out);
sj::Status read_json(sj::Reader& r, SessionRecord& out);
void write_json(sj::Writer& w, const ResolvedSettings& s);
void write_json(sj::Writer& w, const TurnRecord& t);
void write_json(sj::Writer& w, const SessionEvent& e);
void write_json(sj::Writer& w, const IdempotencyRecord& i);

namespace {

template <class E, std::size_t N>
sj::Status read_word(sj::Reader& r, E& out, const std::string_view (&words)[N]) {
  auto i = r.read_variant(words);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

// A member that is its own JSON value.
constexpr auto write_plain = [](sj::Writer& w, std::string_view key, const auto& m) {
  w.field(key, m);
};

// null reads as an absent key does: the member keeps its default.
constexpr auto null_keeps_default = [](sj::Reader& r, auto& m) -> sj::Status {
  if (r.peek() == sj::Kind::null) return r.read_null();
  return r.read(m);
};

sj::Status read_u32(sj::Reader& r, std::uint32_t& out, std::string_view too_large) {
  std::uint64_t v = 0;
  if (auto s = r.read(v); !s) return s;
  if (v > 0xFFFFFFFFu) return std::unexpected(r.custom(std::string(too_large)));
  out = static_cast<std::uint32_t>(v);
  return {};
}

// A free-form value (an event's data, an injection), kept as written. A key given twice in one
// of its objects is refused, as everywhere else in the record.
sj::Status read_free(sj::Reader& r, json& out) {
  switch (r.peek()) {
    case sj::Kind::object:
      out = json::object();
      return r.read_object([&](sj::Reader& m, std::string_view key) -> sj::Status {
        std::string k(key);
        if (out.find(k) != out.end()) return std::unexpected(m.duplicate_field(key));
        return read_free(m, out[k]);
      });
    case sj::Kind::array:
      out = json::array();
      return r.read_array([&](sj::Reader& e) -> sj::Status {
        out.push_back(nullptr);
        return read_free(e, out.back());
      });
    default:
      return r.read(out);
  }
}

// Free-form values are written as nlohmann writes them (1e+16 stays 1e+16), on one line.
// nlohmann refuses a string that is not UTF-8; the value is then written byte for byte, and the
// record's text check refuses the whole record.
void write_free(sj::Writer& w, const json& v) {
  try {
    w.raw(v.dump());
  } catch (const json::type_error&) {
    w.value(v);
  }
}

sj::Status read_data(sj::Reader& r, strict_json::OptionalJson& out) {
  json v;
  if (auto s = read_free(r, v); !s) return s;
  if (v.is_null()) {
    out.reset();
  } else {
    out = std::move(v);
  }
  return {};
}
void write_data(sj::Writer& w, std::string_view key, const strict_json::OptionalJson& v) {
  w.key(key);
  if (v) {
    write_free(w, *v);
  } else {
    w.null();
  }
}

// Each injection is an object; the list is left out while empty and null reads as empty.
sj::Status read_injections(sj::Reader& r, std::vector<json>& out) {
  out.clear();
  if (r.peek() == sj::Kind::null) return r.read_null();
  return r.read_array([&](sj::Reader& e) -> sj::Status {
    if (e.peek() != sj::Kind::object) return std::unexpected(e.invalid_type_error("an injection"));
    out.emplace_back();
    return read_free(e, out.back());
  });
}
void write_injections(sj::Writer& w, std::string_view key, const std::vector<json>& v) {
  if (v.empty()) return;
  w.key(key);
  w.begin_array();
  for (const auto& i : v) write_free(w, i);
  w.end_array();
}

constexpr auto identity_fields = [](auto& v, auto& o) {
  v.custom(
      "pid", o.pid, sj::required,
      [](sj::Reader& r, std::uint32_t& pid) { return read_u32(r, pid, "pid out of range"); },
      write_plain);
  v("start_time", o.start_time);
};
constexpr sj::Fields kIdentity{"struct ProcessIdentity", identity_fields, kObjectOnly};

sj::Status read_identity(sj::Reader& r, std::optional<wire::ProcessIdentity>& out) {
  out.reset();
  if (r.peek() == sj::Kind::null) return r.read_null();
  wire::ProcessIdentity id;
  if (auto s = kIdentity.read(r, id); !s) return s;
  out = id;
  return {};
}
void write_identity(sj::Writer& w, std::string_view key,
                    const std::optional<wire::ProcessIdentity>& v) {
  if (!v) return;
  w.key(key);
  kIdentity.write(w, *v);
}

constexpr auto settings_fields = [](auto& v, auto& o) {
  v("model", o.model, sj::optional_omitted);
  v("safe", o.safe, sj::defaulted_or_null);
  v("model_provider", o.model_provider, sj::optional_omitted);
  v("harness", o.harness, sj::optional_omitted);
  v("routing_mode", o.routing_mode, sj::optional_omitted);
};
constexpr sj::Fields kSettings{"struct ResolvedApiSessionSettings", settings_fields, kObjectOnly};

constexpr auto turn_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("generation", o.generation);
  v("state", o.state);
  v("created_at_ms", o.created_at_ms);
  v("completed_at_ms", o.completed_at_ms, sj::optional_omitted);
  v("disposition", o.disposition, sj::optional_omitted);
  v.custom("root_identity", o.root_identity, sj::optional, read_identity, write_identity);
};
constexpr sj::Fields kTurn{"struct ApiTurnRecord", turn_fields, kObjectOnly};

constexpr auto event_fields = [](auto& v, auto& o) {
  v("cursor", o.cursor);
  v("at_ms", o.at_ms);
  v("turn_id", o.turn_id, sj::optional_omitted);
  v("kind", o.kind);
  v.custom("data", o.data, sj::required, read_data, write_data);
};
constexpr sj::Fields kEvent{"struct ApiSessionEvent", event_fields, kObjectOnly};

constexpr auto idempotency_fields = [](auto& v, auto& o) {
  v("key", o.key);
  v("turn_id", o.turn_id);
  v("request_fingerprint", o.request_fingerprint);
  v("created_at_ms", o.created_at_ms);
};
constexpr sj::Fields kIdempotency{"struct IdempotencyRecord", idempotency_fields, kObjectOnly};

// Absent or null counters, lists and switches read as their defaults; the loader fills in the
// schema version and the next cursor when they are absent.
constexpr auto record_fields = [](auto& v, auto& o) {
  v.custom(
      "schema_version", o.schema_version, sj::defaulted,
      [](sj::Reader& r, std::uint32_t& out) -> sj::Status {
        if (r.peek() == sj::Kind::null) return r.read_null();
        return read_u32(r, out, "schema_version out of range");
      },
      write_plain);
  v("id", o.id);
  v("backend", o.backend);
  v("cwd", o.cwd);
  v("name", o.name, sj::optional_omitted);
  v.custom("origin", o.origin, sj::defaulted, null_keeps_default, write_plain);
  v("resolved_settings", o.resolved_settings);
  v("provider_session_id", o.provider_session_id, sj::optional_omitted);
  v("state", o.state);
  v("generation", o.generation, sj::defaulted_or_null);
  v("current_turn_id", o.current_turn_id, sj::optional_omitted);
  v("created_at_ms", o.created_at_ms);
  v("updated_at_ms", o.updated_at_ms);
  v("last_error", o.last_error, sj::optional_omitted);
  v("turns", o.turns, sj::defaulted_or_null);
  v("events", o.events, sj::defaulted_or_null);
  v("next_event_cursor", o.next_event_cursor, sj::defaulted_or_null);
  v("idempotency", o.idempotency, sj::defaulted_or_null);
  v.custom("injections", o.injections, sj::defaulted, read_injections, write_injections);
};
constexpr sj::Fields kRecord{"struct ApiSessionRecord", record_fields, kObjectOnly};

// The record's text in `style`; fails on a text member that is not UTF-8.
common::Result<std::string> record_text(const SessionRecord& r, sj::Style style) {
  sj::Writer w(style);
  kRecord.write(w, r);
  std::string text = w.take();
  if (!common::utf8::valid(text)) {
    if (!common::utf8::valid(r.cwd)) return common::fail("path contains invalid UTF-8 characters");
    return common::fail("a text member is not valid UTF-8");
  }
  return text;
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

sj::Status read_json(sj::Reader& r, SessionState& out) {
  return read_word(r, out, kStates);
}
sj::Status read_json(sj::Reader& r, SessionOrigin& out) {
  return read_word(r, out, kOrigins);
}
sj::Status read_json(sj::Reader& r, SessionBackend& out) {
  return read_word(r, out, kBackends);
}
sj::Status read_json(sj::Reader& r, TurnState& out) {
  return read_word(r, out, kTurnStates);
}
void write_json(sj::Writer& w, const SessionState& v) {
  w.value(state_value(v));
}
void write_json(sj::Writer& w, const SessionOrigin& v) {
  w.value(origin_value(v));
}
void write_json(sj::Writer& w, const SessionBackend& v) {
  w.value(backend_value(v));
}
void write_json(sj::Writer& w, const TurnState& v) {
  w.value(turn_state_value(v));
}

sj::Status read_json(sj::Reader& r, ResolvedSettings& out) {
  return kSettings.read(r, out);
}
sj::Status read_json(sj::Reader& r, TurnRecord& out) {
  return kTurn.read(r, out);
}
sj::Status read_json(sj::Reader& r, SessionEvent& out) {
  return kEvent.read(r, out);
}
sj::Status read_json(sj::Reader& r, IdempotencyRecord& out) {
  return kIdempotency.read(r, out);
}
sj::Status read_json(sj::Reader& r, SessionRecord& out) {
  return kRecord.read(r, out);
}
void write_json(sj::Writer& w, const ResolvedSettings& s) {
  kSettings.write(w, s);
}
void write_json(sj::Writer& w, const TurnRecord& t) {
  kTurn.write(w, t);
}
void write_json(sj::Writer& w, const SessionEvent& e) {
  kEvent.write(w, e);
}
void write_json(sj::Writer& w, const IdempotencyRecord& i) {
  kIdempotency.write(w, i);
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
StoreError StoreError::event_too_deep() {
  return {Kind::EventTooLarge, "API session event nests deeper than " +
                                   std::to_string(kEventDataDepthLimit) + " levels"};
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

bool nests_deeper_than(const json& v, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    if (depth == limit) return true;
    for (const auto& child : *j) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

common::Result<SessionRecord> record_from_text(std::string_view text) {
  // An editor may have left a byte-order mark in front.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  SessionRecord r;
  r.schema_version = 0;
  r.next_event_cursor = 0;
  if (auto s = sj::parse_into(text, r, {kRecordDepthLimit}); !s)
    return common::fail(s.error().message());
  return r;
}

common::Result<json> record_view(const SessionRecord& r) {
  auto text = DORV_TRY(record_text(r, sj::Style::compact));
  sj::Reader reader(text, {kRecordDepthLimit});
  json view;
  if (auto s = reader.read(view); !s) return common::fail(s.error().message());
  return view;
}

StoreResult<SessionRecord> load_session_record(const Store& store, std::string_view id) {
  DORV_TRY(validate_session_id(id));
  auto path = store.record_path(id);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::unexpected(StoreError::not_found(id));
  auto text = state_files::read_text_file(path, kRecordFileLimit);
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
  auto text = record_text(r, sj::Style::pretty);
  if (!text) return std::unexpected(StoreError::io("invalid data: " + text.error().message()));
  if (auto w = state_files::write_state_file(path, *text); !w)
    return std::unexpected(StoreError::io(w.error().message()));
  return {};
}

}  // namespace dorv::daemon::api_sessions
