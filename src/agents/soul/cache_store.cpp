/*
 * Keeps the bookkeeping of the soul cache: where an entry lives, how its meta.json is read and
 * written, when a source is due for fetching, and how staging and revision names are formed.
 * Entries are found by a key hashed from the source string. ensure_soul_content reads the record
 * and record_not_found writes one for a miss; they meet in not_found_at_unix, where 0 means that
 * no miss is recorded.
 */
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "agents/soul/cache.hpp"
#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "common/read_file.hpp"
#include "strict_json/fields.hpp"

namespace dorv::soul::cache {

namespace sj = strict_json;
namespace fs = std::filesystem;

namespace {

// The same field list drives both reading and writing, so a field added here changes both
// directions together. The other lists below work alike.
constexpr auto skill_fields = [](auto& v, auto& o) {
  v("slug", o.slug);
  v("name", o.name);
  v("description", o.description);
  v("skill_relpath", o.skill_relpath);
};
constexpr sj::Fields kSkill{"struct CachedSkillEntry", skill_fields};

constexpr auto meta_fields = [](auto& v, auto& o) {
  v("key", o.key);
  v("source", o.source);
  v.custom("kind", o.kind, sj::required, read_source_kind, write_source_kind);
  v("current_rev", o.current_rev);
  v("fetched_at_unix", o.fetched_at_unix);
  v("etag", o.etag, sj::optional_omitted);
  v("commit_sha", o.commit_sha, sj::optional_omitted);
  v("name", o.name, sj::optional_omitted);
  v("description", o.description, sj::optional_omitted);
  v("soul_relpath", o.soul_relpath);
  v("allowed_relpaths", o.allowed_relpaths, sj::defaulted);
  v("skills", o.skills, sj::defaulted);
  v("not_found_at_unix", o.not_found_at_unix, sj::defaulted);
};
constexpr sj::Fields kMeta{"struct CachedSoulMeta", meta_fields};

constexpr auto manifest_fields = [](auto& v, auto& o) {
  v("name", o.name, sj::optional);
  v("version", o.version, sj::optional);
  v("description", o.description, sj::optional);
  v("skills_dir", o.skills_dir, sj::optional);
  v("soul", o.soul, sj::optional);
};
constexpr sj::Fields kManifest{"struct SoulManifest", manifest_fields, sj::Shape{false, false}};

// Shared by the whole process and atomic, so concurrent threads draw different numbers. Both
// restart at 0 in a new process, which is why the names built from them also carry the process id.
std::atomic<std::uint64_t> g_staging_seq{0};
std::atomic<std::uint64_t> g_revision_seq{0};

}  // namespace

sj::Status read_json(sj::Reader& r, CachedSkillEntry& out) {
  return kSkill.read(r, out);
}
void write_json(sj::Writer& w, const CachedSkillEntry& in) {
  kSkill.write(w, in);
}
sj::Status read_json(sj::Reader& r, CachedSoulMeta& out) {
  return kMeta.read(r, out);
}
void write_json(sj::Writer& w, const CachedSoulMeta& in) {
  kMeta.write(w, in);
}
sj::Status read_json(sj::Reader& r, SoulManifest& out) {
  return kManifest.read(r, out);
}

common::Result<SoulManifest> parse_soul_manifest(std::string_view bytes) {
  auto m = sj::parse<SoulManifest>(bytes);
  if (!m) return common::fail(m.error().message());
  return std::move(*m);
}

// Errors are dropped, and a tree that does not exist is not an error at all.
void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path souls_cache_root(const fs::path& home) {
  return home / ".dorv" / "cache" / "souls";
}

// Hashes the exact string, so two spellings of one place, say with and without a trailing slash,
// get separate entries. The 32 digits kept fit the range is_valid_cache_key accepts.
std::string source_cache_key(std::string_view source) {
  return common::sha256::hex(source).substr(0, 32);
}

// The key becomes a directory name; allowing digits only keeps separators and ".." out of the
// path.
bool is_valid_cache_key(std::string_view key) {
  return key.size() >= 16 && key.size() <= 64 && common::hex::all_digits(key);
}

fs::path meta_json_path(const fs::path& home, std::string_view key) {
  return souls_cache_root(home) / std::string(key) / "meta.json";
}

// An invalid key, an unreadable file and a record that does not parse all look like "no entry" to
// the caller.
std::optional<CachedSoulMeta> read_cache_meta(const fs::path& home, std::string_view key) {
  if (!is_valid_cache_key(key)) return std::nullopt;
  auto text = common::read_file(meta_json_path(home, key), 4 * common::kMiB);
  if (!text) return std::nullopt;
  auto meta = sj::parse<CachedSoulMeta>(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::string serialize_meta(const CachedSoulMeta& meta) {
  sj::Writer w(sj::Style::pretty);
  w.value(meta);
  return w.take();
}

// Tells whether a fetch is due and fetches nothing itself. Recorded content gives false however
// old it is; a recorded miss gives false until kNotFoundTtlSeconds have passed; no record gives
// true.
bool ensure_soul_content(const fs::path& home, std::string_view source) {
  auto meta = read_cache_meta(home, source_cache_key(source));
  if (meta && meta->not_found_at_unix == 0 && !meta->current_rev.empty()) return false;
  const auto now = unix_now();
  // Without a usable clock the age of a miss cannot be judged, nor a new one stamped.
  if (now == 0) return false;
  if (meta && meta->not_found_at_unix != 0) {
    // The subtraction is unsigned. A miss stamped 160 when now is 100 would wrap to a huge age and
    // look expired, so it counts as age 0.
    auto age = now > meta->not_found_at_unix ? now - meta->not_found_at_unix : 0;
    if (age < kNotFoundTtlSeconds) return false;
  }
  return true;
}

// Builds a fresh record with an empty current_rev that replaces any earlier one. Write errors are
// ignored; without a stored record the source just stays due.
void record_not_found(const fs::path& home, std::string_view source) {
  CachedSoulMeta m;
  m.key = source_cache_key(source);
  m.source = std::string(source);
  m.kind = SoulSourceKind::git;
  m.fetched_at_unix = unix_now();
  m.not_found_at_unix = m.fetched_at_unix;
  auto path = meta_json_path(home, m.key);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)common::atomic_file::write(path, serialize_meta(m));
}

std::uint64_t next_staging_seq() {
  return g_staging_seq.fetch_add(1);
}
std::uint64_t next_revision_seq() {
  return g_revision_seq.fetch_add(1);
}

std::string staging_name() {
  return "rev.staging-" + std::to_string(::getpid()) + "-" + std::to_string(next_staging_seq());
}

// With commit "a1b2c3d4e5", time 1700000000, process 42 and sequence 3 the name is
// "a1b2c3d-1700000000-42-3". A missing commit, or one under seven characters, gives "rev-" as the
// start instead.
std::string revision_name(const std::optional<std::string>& commit_sha, std::uint64_t now) {
  auto tail = std::to_string(now) + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(next_revision_seq());
  if (commit_sha && commit_sha->size() >= 7) return commit_sha->substr(0, 7) + "-" + tail;
  return "rev-" + tail;
}

}  // namespace dorv::soul::cache
