/*
 * Turns a filled staging folder into the current revision of a cache entry. A downloaded text is
 * staged here and a git clone elsewhere, but both end in commit_revision: build the plugin, rename
 * the folder into place, point meta.json at it, prune, then load the result back. The order
 * matters, because meta.json may name a revision only once its folder is complete, and pruning
 * reads meta.json to learn what to spare. accept_not_modified creates no folder; it renews the
 * fetch time of an entry that already has a snapshot.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "agents/soul/cache.hpp"
#include "common/atomic_file.hpp"

namespace dorv::soul::cache {

namespace fs = std::filesystem;

namespace {

// Nanoseconds, not whole seconds: commits of one second would otherwise tie and the listing order
// would decide which one survives.
std::int64_t mtime_ns(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  // An unreadable time counts as 0 instead of stopping the prune.
  if (ec) return 0;
  // Only the order matters, so the file clock's own epoch serves.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every revision but the new one and the newest other, never a staging folder of any writer, and
// never the revision meta.json names now (another writer may have committed since our write).
void prune(const fs::path& home, std::string_view key, const fs::path& revs,
           const std::string& keep) {
  const auto named = read_cache_meta(home, key);
  std::error_code ec;
  fs::directory_iterator it(revs, ec), end;
  if (ec) return;
  std::vector<std::pair<std::int64_t, fs::path>> candidates;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name == keep || name.find(".staging-") != std::string::npos) continue;
    if (named && name == named->current_rev) continue;
    candidates.emplace_back(mtime_ns(it->path()), it->path());
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Starts at 1 because index 0 is the newest candidate and stays. With r4 just committed beside
  // r3, r2 and r1, the candidates sort as r3, r2, r1, so r2 and r1 go while a process still using
  // r3 keeps its files.
  for (std::size_t i = 1; i < candidates.size(); ++i) remove_tree_quietly(candidates[i].second);
}

common::Result<void> write_meta(const fs::path& home, const CachedSoulMeta& meta) {
  if (auto w = common::atomic_file::write(meta_json_path(home, meta.key), serialize_meta(meta)); !w)
    return common::fail("write meta.json: " + w.error().message());
  return {};
}

}  // namespace

common::Result<LoadedSoul> commit_revision(const fs::path& home, std::string_view key,
                                           const SoulBinding& binding, const fs::path& staging,
                                           const SoulContentScan& scan,
                                           const std::optional<std::string>& commit_sha,
                                           const std::optional<std::string>& etag) {
  const auto now = unix_now();
  const auto name = revision_name(commit_sha, now);
  const auto revs = souls_cache_root(home) / std::string(key) / "revs";
  const auto rev = revs / name;
  // The plugin is built inside staging, so a revision with skills never appears under its final
  // name without it. A failure here leaves meta.json and the former revision as they were.
  if (!scan.skills.empty()) {
    auto desc = scan.manifest.description.value_or(std::string(kDefaultPluginDescription));
    if (auto b = build_plugin_dir(staging / "claude-plugin", name.substr(0, 8), desc, scan.skills);
        !b) {
      remove_tree_quietly(staging);
      return std::unexpected(b.error());
    }
  }
  std::error_code ec;
  // Both callers stage below revs, so source and target are siblings and the move needs no
  // copying.
  fs::rename(staging, rev, ec);
  if (ec) {
    remove_tree_quietly(staging);
    return common::fail("commit revision " + rev.string() + ": " + ec.message());
  }
  // not_found_at_unix keeps its default of 0, so a commit also lifts an earlier not-found marker,
  // which would make load_soul_layer ignore the entry.
  CachedSoulMeta meta;
  meta.key = std::string(key);
  meta.source = binding.source;
  meta.kind = binding.kind;
  meta.current_rev = name;
  meta.fetched_at_unix = now;
  meta.etag = etag;
  meta.commit_sha = commit_sha;
  meta.name = scan.manifest.name;
  meta.description = scan.manifest.description;
  meta.soul_relpath = scan.soul_relpath;
  meta.allowed_relpaths = scan.allowed_relpaths;
  for (const auto& s : scan.skills)
    meta.skills.push_back({s.slug, s.name, s.description, s.skill_relpath});
  DORV_TRY(write_meta(home, meta));
  prune(home, key, revs, name);
  // Loading from the entry just written gives the caller paths below the final folder, not below
  // staging, and checks that the soul file is really there.
  auto loaded = load_cached_soul(home, meta);
  if (!loaded) return common::fail("committed soul snapshot unreadable");
  return std::move(*loaded);
}

common::Result<LoadedSoul> commit_fetched_body(const fs::path& home, const SoulBinding& binding,
                                               std::string_view body,
                                               const std::optional<std::string>& etag) {
  const auto key = source_cache_key(binding.source);
  const auto revs = souls_cache_root(home) / key / "revs";
  std::error_code ec;
  fs::create_directories(revs, ec);
  if (ec) return common::fail("create cache dir: " + ec.message());
  const auto staging = revs / staging_name();
  fs::create_directories(staging / "content", ec);
  if (ec) return common::fail("create staging dir: " + ec.message());
  {
    std::ofstream out(staging / "content" / "SOUL.md", std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closed before the stream is tested, so a failed flush of buffered bytes is noticed as well.
    out.close();
    if (!out) {
      remove_tree_quietly(staging);
      return common::fail("write staged SOUL.md: " + std::string(std::strerror(errno)));
    }
  }
  // The body sits in content/SOUL.md, the same layout a clone has, so the scan and the commit need
  // no special case.
  auto scan = scan_soul_content(staging / "content");
  if (!scan) {
    remove_tree_quietly(staging);
    return std::unexpected(scan.error());
  }
  return commit_revision(home, key, binding, staging, *scan, std::nullopt, etag);
}

common::Result<LoadedSoul> accept_not_modified(const fs::path& home, std::string_view key,
                                               const std::optional<CachedSoulMeta>& before) {
  constexpr std::string_view kNoSnapshot = "received 304 Not Modified with no cached snapshot";
  if (!before) return common::fail(std::string(kNoSnapshot));
  // Another process may have committed since the request went out: its entry is the newer one
  // and must not be replaced by ours (that could name a revision pruning already removed).
  auto now_meta = read_cache_meta(home, key);
  CachedSoulMeta meta = *before;
  // If r1 was read before the request and meta.json now names r2, r2 wins. If it still names r1,
  // the fresh copy of that entry is used. If it is gone or names no revision, the r1 entry is
  // written back.
  if (now_meta && now_meta->not_found_at_unix == 0 && !now_meta->current_rev.empty() &&
      now_meta->current_rev != before->current_rev)
    meta = *now_meta;
  else if (now_meta && now_meta->current_rev == before->current_rev)
    meta = *now_meta;
  // The new time restarts the staleness period. The write may fail without harm to this call,
  // since loading uses the entry in memory.
  meta.fetched_at_unix = unix_now();
  (void)write_meta(home, meta);
  auto loaded = load_cached_soul(home, meta);
  if (!loaded) return common::fail(std::string(kNoSnapshot));
  return std::move(*loaded);
}

}  // namespace dorv::soul::cache
