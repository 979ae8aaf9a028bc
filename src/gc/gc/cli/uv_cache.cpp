#include "gc/gc/cli/uv_cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;

namespace {

bool lstat_ok(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

// Audit line, then the confined removal of `path` below `root`.
common::Result<void, std::string> audited_remove(const fs::path& root, const fs::path& path,
                                                 std::string_view site, std::string_view rule) {
  DORV_TRY(rm_tool::steps_beneath(root, path));
  if (auto a = delete_audit::append_audit_record(site, path, rule); !a)
    return std::unexpected("refusing unaudited deletion: " + a.error());
  return rm_tool::remove_tree_beneath(root, path);
}

}  // namespace

fs::path uv_cache_dir(const std::optional<fs::path>& home) {
  if (!home) return "/nonexistent/dorv-uv-cache-no-home";
  return *home / ".dorv" / "cache" / "uv";
}

std::optional<std::string> check_uv_cache_root(const fs::path& root, const fs::path& parent) {
  struct stat st {};
  if (!lstat_ok(root, st)) return "root missing";
  if (S_ISLNK(st.st_mode)) return "root is a symlink";
  if (!S_ISDIR(st.st_mode)) return "root is not a directory";
  auto name = root.filename().string();
  if (name != "uv" || !common::utf8::valid(name)) return "root is not named uv";
  if (!lstat_ok(parent, st) || S_ISLNK(st.st_mode)) return "cache parent is a symlink or missing";
  std::error_code ec;
  auto croot = fs::canonical(root, ec);
  if (ec) return "root not canonicalizable";
  auto cparent = fs::canonical(parent, ec);
  if (ec) return "parent not canonicalizable";
  if (!croot.has_parent_path() || croot.parent_path() != cparent)
    return "root escapes the cache parent";
  return std::nullopt;
}

common::Result<UvCacheStats, std::string> uv_cache_stats_at(const fs::path& root) {
  UvCacheStats out;
  out.root = root;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  out.exists = true;
  auto envs = root / "environments-v2";
  if (fs::exists(envs, ec)) {
    fs::directory_iterator it(envs, ec);
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec)
        return std::unexpected(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      out.total_bytes += dir_size_bytes(it->path());
      ++out.env_count;
      auto t = it->last_write_time(e2);
      if (!e2 && (!out.oldest_env_write_time || t < *out.oldest_env_write_time))
        out.oldest_env_write_time = t;
    }
  }
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", root.string(), ec.message()));
    if (it->path().filename() == "environments-v2") continue;
    std::error_code e2;
    if (it->is_directory(e2))
      out.total_bytes += dir_size_bytes(it->path());
    else if (auto n = it->file_size(e2); !e2)
      out.total_bytes += n;
  }
  return out;
}

common::Result<UvEnvPurgeOutcome, std::string> purge_stale_uv_envs(const fs::path& root,
                                                                   fs::file_time_type now,
                                                                   bool dry_run) {
  UvEnvPurgeOutcome out;
  out.dry_run = dry_run;
  auto envs = root / "environments-v2";
  std::error_code ec;
  if (!fs::exists(envs, ec)) return out;
  std::vector<fs::path> stale;
  fs::directory_iterator it(envs, ec);
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto t = it->last_write_time(e2);
    if (e2 || t > now) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - t).count() > kUvEnvStaleSecs)
      stale.push_back(it->path());
  }
  auto rule = fmt::format("uv-cache env stale>{}d", kUvEnvStaleSecs / 86400);
  for (const auto& env : stale) {
    if (dry_run) {
      ++out.removed;
      continue;
    }
    if (audited_remove(envs, env, "gc.uv-cache", rule))
      ++out.removed;
    else
      ++out.locked_skipped;
  }
  return out;
}

common::Result<void, std::string> purge_uv_cache_all(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return {};
  if (auto why = check_uv_cache_root(root, root.parent_path()))
    return std::unexpected("refusing to purge " + root.string() + ": " + *why);
  // A purge that leaves files behind is a failure, whatever held them.
  return audited_remove(root.parent_path(), root, "gc.uv-cache-purge", "uv-cache purge-all --yes");
}

std::optional<std::string> uv_cache_warning(const fs::path& folder, std::uint64_t cap,
                                            std::pair<DirMeasureStatus, std::uint64_t> measured) {
  if (cap == 0 || measured.first == DirMeasureStatus::Complete) return std::nullopt;
  if (measured.first == DirMeasureStatus::OverCap)
    return fmt::format(
        "warning: {} holds at least {} bytes, over cache.warn_bytes ({}); dorv never deletes "
        "inside uv's cache — reclaim with `UV_CACHE_DIR={} uv cache prune` or `dorv gc purge "
        "--kind uv-cache --yes`",
        folder.string(), measured.second, cap, (folder / "uv").string());
  return fmt::format(
      "warning: {} is too large to size within budget; it may exceed cache.warn_bytes ({})",
      folder.string(), cap);
}

}  // namespace dorv::gc::cli
