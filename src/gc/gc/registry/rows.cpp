/*
 * Turns registry records into JSON text and back, and renders three of them for diagnostics. Each
 * record has one field list, a generic lambda that hands key and member pairs to a visitor, and
 * the same list serves reading and writing, so the two directions cannot drift apart. The
 * `read_json` and `write_json` overloads only forward to these lists, and the whole-text functions
 * go through `text_of` or `sj::parse`. The diagnostic texts are spelled out by hand, so a new
 * field has to be added to them separately.
 */
#include "gc/gc/registry/rows.hpp"

#include <fmt/format.h>

#include "strict_json/fields.hpp"

namespace dorv::gc::registry {

namespace sj = strict_json;

namespace {

// The order must match `CreatedEntryKind`, because positions are cast to the enum and back: "file"
// is at index 1, which is `CreatedEntryKind::file`. Reordering just one of them would swap the
// meaning of stored records with no compile error.
constexpr std::string_view kCreatedKinds[] = {"dir", "file"};

// The order of the calls is the order of the written keys. `kind` and `path` are absent because
// the record does not hold them.
constexpr auto tracked_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("repo_root", o.repo_root, sj::optional);
  v("branch", o.branch, sj::optional);
  v("agent_id", o.agent_id, sj::optional);
  v("created_unix", o.created_unix);
};
constexpr sj::Fields kTracked{"struct TrackedRow", tracked_fields};

// `dev`, `ino` and `uid` are optional, so a record can be kept for a path whose identity was not
// taken.
constexpr auto created_fields = [](auto& v, auto& o) {
  v("session_id", o.session_id);
  v("path", o.path);
  v("kind", o.kind);
  v("role", o.role);
  v("created_unix", o.created_unix);
  v("dev", o.dev, sj::optional);
  v("ino", o.ino, sj::optional);
  v("uid", o.uid, sj::optional);
};
constexpr sj::Fields kCreated{"struct CreatedEntry", created_fields};

// Holds no `repo_root`; the listing form below puts that key in front of the same three.
constexpr auto visit_row_fields = [](auto& v, auto& o) {
  v("last_visited_unix", o.last_visited_unix);
  v("run_count", o.run_count);
  v("last_cwd", o.last_cwd);
};
constexpr sj::Fields kVisitRow{"struct RepoVisitRow", visit_row_fields};

constexpr auto visit_fields = [](auto& v, auto& o) {
  v("repo_root", o.repo_root);
  v("last_visited_unix", o.last_visited_unix);
  v("run_count", o.run_count);
  v("last_cwd", o.last_cwd);
};
constexpr sj::Fields kVisit{"struct RepoVisit", visit_fields};

// The last four fields are marked `sj::defaulted`, also the two that are `std::optional`. In a
// fresh `ListRow` they hold "reclaimable", none, true and none.
constexpr auto list_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("kind", o.kind);
  v("path", o.path);
  v("repo_root", o.repo_root, sj::optional);
  v("branch", o.branch, sj::optional);
  v("agent_id", o.agent_id, sj::optional);
  v("created_unix", o.created_unix);
  v("live_locked", o.live_locked);
  v("state", o.state, sj::defaulted);
  v("reason", o.reason, sj::defaulted);
  v("reclaimable", o.reclaimable, sj::defaulted);
  v("evaluated_unix", o.evaluated_unix, sj::defaulted);
};
constexpr sj::Fields kList{"struct ListRow", list_fields};

template <class T>
std::string text_of(const T& v) {
  // Each call has a Writer of its own, so nothing carries over from one record to the next.
  sj::Writer w;
  w.value(v);
  return w.take();
}

// Keeps a missing value apart from an empty one: no value gives a bare None, while an empty string
// is still wrapped in Some.
std::string opt(const std::optional<std::string>& v) {
  return v ? "Some(" + sj::quoted(*v) + ")" : "None";
}
// Zero is a value here, so it prints as Some(0) and not as None.
template <class N>
std::string opt_num(const std::optional<N>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// The enum value is used as the index without a check, so `k` must be one of the two declared
// enumerators.
std::string_view created_entry_kind_name(CreatedEntryKind k) {
  return kCreatedKinds[static_cast<std::size_t>(k)];
}

sj::Status read_json(sj::Reader& r, CreatedEntryKind& out) {
  auto i = r.read_variant(kCreatedKinds);
  // On an unknown name `out` is left as it was, since it is assigned only after this check.
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<CreatedEntryKind>(*i);
  return {};
}
// Goes through the same name table that `read_json` searches, so a written kind can be read back.
void write_json(sj::Writer& w, CreatedEntryKind v) {
  w.value(created_entry_kind_name(v));
}

sj::Status read_json(sj::Reader& r, TrackedRow& out) {
  return kTracked.read(r, out);
}
sj::Status read_json(sj::Reader& r, CreatedEntry& out) {
  return kCreated.read(r, out);
}
sj::Status read_json(sj::Reader& r, RepoVisitRow& out) {
  return kVisitRow.read(r, out);
}
sj::Status read_json(sj::Reader& r, RepoVisit& out) {
  return kVisit.read(r, out);
}
sj::Status read_json(sj::Reader& r, ListRow& out) {
  return kList.read(r, out);
}
void write_json(sj::Writer& w, const TrackedRow& v) {
  kTracked.write(w, v);
}
void write_json(sj::Writer& w, const CreatedEntry& v) {
  kCreated.write(w, v);
}
void write_json(sj::Writer& w, const RepoVisitRow& v) {
  kVisitRow.write(w, v);
}
void write_json(sj::Writer& w, const RepoVisit& v) {
  kVisit.write(w, v);
}
void write_json(sj::Writer& w, const ListRow& v) {
  kList.write(w, v);
}

std::string write_tracked_row_json(const TrackedRow& v) {
  return text_of(v);
}
std::string write_created_entry_json(const CreatedEntry& v) {
  return text_of(v);
}
std::string write_repo_visit_row_json(const RepoVisitRow& v) {
  return text_of(v);
}
std::string write_repo_visit_json(const RepoVisit& v) {
  return text_of(v);
}
// `ListRow` and `RepoVisit` have a whole-text writer but no whole-text reader here; they are read
// through their `read_json` overloads.
std::string write_list_row_json(const ListRow& v) {
  return text_of(v);
}

sj::Result<TrackedRow> read_tracked_row_json(std::string_view text) {
  return sj::parse<TrackedRow>(text);
}
sj::Result<CreatedEntry> read_created_entry_json(std::string_view text) {
  return sj::parse<CreatedEntry>(text);
}
sj::Result<RepoVisitRow> read_repo_visit_row_json(std::string_view text) {
  return sj::parse<RepoVisitRow>(text);
}

// The placeholders are filled by position, so the format text and the arguments must change
// together. Doubled braces print as single ones, and the result is not JSON: a branch "main" shows
// wrapped in Some.
std::string debug_render(const ListRow& v) {
  return fmt::format(
      "ListRow {{ id: {}, kind: {}, path: {}, repo_root: {}, branch: {}, agent_id: {}, "
      "created_unix: {}, live_locked: {}, state: {}, reason: {}, reclaimable: {}, "
      "evaluated_unix: {} }}",
      v.id, sj::quoted(v.kind), sj::quoted(v.path), opt(v.repo_root), opt(v.branch),
      opt(v.agent_id), v.created_unix, v.live_locked, sj::quoted(v.state), opt(v.reason),
      v.reclaimable, opt_num(v.evaluated_unix));
}

std::string debug_render(const RepoVisit& v) {
  return fmt::format(
      "RepoVisit {{ repo_root: {}, last_visited_unix: {}, run_count: {}, last_cwd: {} }}",
      sj::quoted(v.repo_root), v.last_visited_unix, v.run_count, sj::quoted(v.last_cwd));
}

// The kind is printed as "Dir" or "File", unlike the lower-case names in the JSON, so this text
// must not be fed to the readers.
std::string debug_render(const CreatedEntry& v) {
  return fmt::format(
      "CreatedEntry {{ session_id: {}, path: {}, kind: {}, role: {}, created_unix: {}, dev: {}, "
      "ino: {}, uid: {} }}",
      sj::quoted(v.session_id), sj::quoted(v.path),
      v.kind == CreatedEntryKind::dir ? "Dir" : "File", sj::quoted(v.role), v.created_unix,
      opt_num(v.dev), opt_num(v.ino), opt_num(v.uid));
}

}  // namespace dorv::gc::registry
