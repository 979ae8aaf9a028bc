#pragma once
// The soul cache below ~/.dorv/cache/souls: one entry per source (its key is a digest of the
// source text) with immutable revision folders and a meta.json naming the current one. Writers
// stage, rename into place and replace meta.json atomically; nothing takes a lock, since every
// folder name a writer makes carries its process id and a per-process counter.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/soul/config.hpp"
#include "agents/soul/source.hpp"
#include "common/error.hpp"
#include "common/sha256.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::soul::cache {

inline constexpr std::uint64_t kSoulFileLimit = 1'048'576;
inline constexpr std::uint64_t kManifestLimit = 65'536;
inline constexpr std::size_t kMaxSkills = 64;
inline constexpr std::size_t kMaxPluginFiles = 64;
inline constexpr std::uint64_t kMaxPluginBytes = 10'485'760;
inline constexpr std::uint64_t kStaleAfterSeconds = 900;
inline constexpr std::uint64_t kNotFoundTtlSeconds = 21'600;
inline constexpr std::string_view kDefaultPluginDescription = "Session-scoped dorv soul skills";

struct CachedSkillEntry {
  std::string slug;
  std::string name;
  std::string description;
  std::string skill_relpath;
  friend bool operator==(const CachedSkillEntry&, const CachedSkillEntry&) = default;
};

struct CachedSoulMeta {
  std::string key;
  std::string source;
  SoulSourceKind kind = SoulSourceKind::git;
  std::string current_rev;
  std::uint64_t fetched_at_unix = 0;
  std::optional<std::string> etag;
  std::optional<std::string> commit_sha;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string soul_relpath;
  std::vector<std::string> allowed_relpaths;
  std::vector<CachedSkillEntry> skills;
  std::uint64_t not_found_at_unix = 0;
  friend bool operator==(const CachedSoulMeta&, const CachedSoulMeta&) = default;
};

strict_json::Status read_json(strict_json::Reader& r, CachedSkillEntry& out);
void write_json(strict_json::Writer& w, const CachedSkillEntry& in);
strict_json::Status read_json(strict_json::Reader& r, CachedSoulMeta& out);
void write_json(strict_json::Writer& w, const CachedSoulMeta& in);

struct SoulManifest {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> skills_dir;
  std::optional<std::string> soul;
};
strict_json::Status read_json(strict_json::Reader& r, SoulManifest& out);
common::Result<SoulManifest> parse_soul_manifest(std::string_view bytes);

struct ScannedSkill {
  std::string slug;
  std::string name;
  std::string description;
  std::string skill_relpath;
  std::filesystem::path dir;
};

struct SoulContentScan {
  std::string soul_relpath;
  std::vector<ScannedSkill> skills;
  std::vector<std::string> allowed_relpaths;
  SoulManifest manifest;
};

struct LoadedSoul {
  std::string key;
  std::string source;
  std::string name;
  std::string description;
  std::filesystem::path soul_path;
  std::filesystem::path content_root;
  std::string soul_relpath;
  std::vector<ScannedSkill> skills;
  std::string rev;
  std::optional<std::filesystem::path> skills_dir;
  std::optional<std::filesystem::path> plugin_dir;
  std::uint64_t fetched_at_unix = 0;
  bool stale = false;
  SoulSourceKind kind = SoulSourceKind::git;
};

struct MergedSoulPlugin {
  std::filesystem::path plugin_dir;
  std::filesystem::path skills_dir;
  std::vector<ScannedSkill> skills;
};

// ---- store -----------------------------------------------------------------------------------
std::filesystem::path souls_cache_root(const std::filesystem::path& home);
std::string source_cache_key(std::string_view source);
bool is_valid_cache_key(std::string_view key);
std::filesystem::path meta_json_path(const std::filesystem::path& home, std::string_view key);
// Nothing for a bad key, a missing or unreadable file or a document that is no meta.
std::optional<CachedSoulMeta> read_cache_meta(const std::filesystem::path& home,
                                              std::string_view key);
std::string serialize_meta(const CachedSoulMeta& meta);
// True when the caller must fetch: no committed revision, and no not-found marker younger than
// six hours.
bool ensure_soul_content(const std::filesystem::path& home, std::string_view source);
void record_not_found(const std::filesystem::path& home, std::string_view source);

// Per-process counters of staging and revision names.
std::uint64_t next_staging_seq();
std::uint64_t next_revision_seq();
std::string staging_name();
std::string revision_name(const std::optional<std::string>& commit_sha, std::uint64_t now);
// Removes a staging or revision folder; a failure only costs disk space.
void remove_tree_quietly(const std::filesystem::path& p);

// ---- content scan ----------------------------------------------------------------------------
// A safe relative path re-joined with "/", or nothing.
std::optional<std::string> validate_relative_path(std::string_view path);
common::Result<SoulContentScan> scan_soul_content(const std::filesystem::path& root);
std::string soul_name_from_source(std::string_view source);

// ---- plugins and loading ---------------------------------------------------------------------
common::Result<void> build_plugin_dir(const std::filesystem::path& plugin_dir,
                                      std::string_view version_suffix, std::string_view description,
                                      const std::vector<ScannedSkill>& skills);
common::Result<void> materialize_skill_tree(const std::filesystem::path& source,
                                            const std::filesystem::path& destination, int depth,
                                            std::uint64_t& bytes, std::size_t& files);
common::Result<std::string> skills_fingerprint(const std::vector<ScannedSkill>& skills);
common::Result<LoadedSoul> load_local_dir_soul(const std::filesystem::path& home,
                                               std::string_view source, bool build);
common::Result<LoadedSoul> load_local_file_soul(std::string_view source);
std::optional<LoadedSoul> load_cached_soul(const std::filesystem::path& home,
                                           const CachedSoulMeta& meta);
std::optional<LoadedSoul> load_soul_layer(const std::filesystem::path& home,
                                          std::string_view source, SoulSourceKind kind, bool build);
std::optional<MergedSoulPlugin> merge_session_plugin(const std::filesystem::path& home,
                                                     const std::vector<LoadedSoul>& layers,
                                                     bool build);

// ---- commits ---------------------------------------------------------------------------------
common::Result<LoadedSoul> commit_revision(const std::filesystem::path& home, std::string_view key,
                                           const SoulBinding& binding,
                                           const std::filesystem::path& staging,
                                           const SoulContentScan& scan,
                                           const std::optional<std::string>& commit_sha,
                                           const std::optional<std::string>& etag);
common::Result<LoadedSoul> commit_fetched_body(const std::filesystem::path& home,
                                               const SoulBinding& binding, std::string_view body,
                                               const std::optional<std::string>& etag);
// A 304: the entry read before the request is confirmed, unless meta.json meanwhile names a newer
// revision of another writer, which is then kept and loaded.
common::Result<LoadedSoul> accept_not_modified(const std::filesystem::path& home,
                                               std::string_view key,
                                               const std::optional<CachedSoulMeta>& before);

// ---- git -------------------------------------------------------------------------------------
void drop_git_prompt_env(std::vector<std::pair<std::string, std::string>>& env);
// The clone's environment: the given one without prompt overrides, prompts off, LFS smudging off,
// SSH in batch mode unless the user set GIT_SSH_COMMAND.
std::vector<std::pair<std::string, std::string>> git_clone_env(
    std::vector<std::pair<std::string, std::string>> env);
// The command line of the shallow, hardened clone.
std::vector<std::string> git_clone_argv(const SoulBinding& binding, std::string_view url,
                                        const std::filesystem::path& content);
// The commit of a clone's HEAD read from its git folder, without running git.
std::optional<std::string> read_head_commit(const std::filesystem::path& git_dir);
common::Result<LoadedSoul> clone_git_source(const std::filesystem::path& home,
                                            const SoulBinding& binding, std::string_view url,
                                            std::chrono::nanoseconds limit);

}  // namespace dorv::soul::cache
