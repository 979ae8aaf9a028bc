#include "gc/gc/purge.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/thread_name.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "entry/main/checkout.hpp"
#include "gc/gc/registry/database.hpp"

namespace dorv::gc::purge {

namespace fs = std::filesystem;

namespace {

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Folder names whose ignored content is rebuilt by tools, so losing it loses no work.
bool is_cache_name(std::string_view name) {
  static constexpr std::string_view kCaches[] = {
      "node_modules", "target", "build",         "dist",        ".venv",   "venv",
      "__pycache__",  ".cache", ".pytest_cache", ".mypy_cache", ".gradle", ".next",
      ".turbo",       "out",    ".tox",          ".ruff_cache"};
  for (auto c : kCaches)
    if (name == c) return true;
  return name.ends_with(".pyc") || name.ends_with(".o") || name == ".DS_Store";
}

// The confinement root of a tree removal for `entry`, or why there is none.
common::Result<fs::path, std::string> removal_root(const registry::TrackedEntry& entry,
                                                   const KindRoots& roots) {
  if (entry.kind == "trash") {
    if (!roots.trash) return std::unexpected(std::string("the trash folder cannot be resolved"));
    return *roots.trash;
  }
  if (entry.kind == "extern-repo") {
    if (!entry.repo_root)
      return std::unexpected(std::string("extern-repo entry has no repository to confine it"));
    return fs::path(*entry.repo_root) / ".extern-repos";
  }
  if (entry.kind == "sibling-clone") {
    if (!entry.repo_root)
      return std::unexpected(std::string("sibling-clone entry has no repository to confine it"));
    fs::path repo = fs::path(*entry.repo_root).lexically_normal();
    if (repo.filename().empty()) repo = repo.parent_path();
    fs::path p = fs::path(entry.path).lexically_normal();
    // A sibling lies next to its repository and carries its name (`<repo>-...`), so no other
    // folder beside the repository can be named as one.
    if (p.parent_path() != repo.parent_path() || p == repo ||
        !p.filename().string().starts_with(repo.filename().string() + "-"))
      return std::unexpected(
          fmt::format("refusing removal of {}: not a sibling of {}", entry.path, repo.string()));
    return repo.parent_path();
  }
  return std::unexpected(fmt::format("unknown gc kind `{}`", entry.kind));
}

}  // namespace

KindRoots kind_roots_from_home() {
  KindRoots out;
  if (auto home = common::home_dir()) {
    out.trash = *home / ".dorv" / "trash";
    out.worktrees = *home / ".dorv" / "worktrees";
  }
  return out;
}

common::Result<std::vector<std::string>, std::string> hidden_work(const fs::path& worktree) {
  auto out = main::run_git(
      worktree, {"status", "--porcelain", "--ignored=matching", "--untracked-files=normal", "-z"});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> found;
  std::string_view rest = *out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!item.starts_with("!! ")) continue;
    std::string path(item.substr(3));
    bool cache = false;
    for (const auto& part : fs::path(path))
      if (is_cache_name(part.string())) cache = true;
    if (!cache) found.push_back(std::move(path));
  }
  return found;
}

common::Result<void, std::string> delete_tracked_entry_audited(const registry::TrackedEntry& entry,
                                                               std::string_view reason,
                                                               const KindRoots& roots) {
  // Confinement is judged before the audit line, so a refused request leaves no "delete" line.
  std::optional<fs::path> root;
  if (entry.kind == "worktree") {
    if (!entry.repo_root)
      return std::unexpected(fmt::format(
          "refusing worktree removal of {}: the entry names no repository", entry.path));
    if (exists_nofollow(entry.path)) {
      auto hidden = hidden_work(entry.path);
      if (!hidden) return std::unexpected("hidden-work check failed: " + hidden.error());
      if (!hidden->empty())
        return std::unexpected(fmt::format(
            "refusing worktree removal of {}: it holds ignored files that are not caches ({})",
            entry.path, (*hidden)[0]));
    }
  } else if (registry::is_known_kind(entry.kind)) {
    root = DORV_TRY(removal_root(entry, roots));
    DORV_TRY(rm_tool::steps_beneath(*root, entry.path));
  } else if (exists_nofollow(entry.path)) {
    return std::unexpected(
        fmt::format("refusing removal of {}: unknown gc kind `{}`", entry.path, entry.kind));
  } else {
    return {};
  }
  auto why = fmt::format("kind={} registry_id={} {}", entry.kind, entry.id, reason);
  if (auto a = delete_audit::append_audit_record("gc.entry-delete", entry.path, why); !a)
    return std::unexpected("refusing unaudited deletion: " + a.error());
  if (entry.kind == "worktree") {
    auto r = main::run_git(*entry.repo_root, {"worktree", "remove", "--", entry.path});
    if (!r) return std::unexpected(r.error());
    if (exists_nofollow(entry.path))
      return std::unexpected(fmt::format("could not delete {}: it is still there", entry.path));
    return {};
  }
  if (entry.kind != "trash" && !exists_nofollow(entry.path)) return {};
  return rm_tool::remove_tree_beneath(*root, entry.path);
}

std::optional<std::string> purge_spare_reason(const registry::TrackedEntry& entry,
                                              const KindRoots& roots) {
  if (entry.kind == "worktree") {
    fs::path p = fs::path(entry.path).lexically_normal();
    if (roots.worktrees && p.parent_path() == roots.worktrees->lexically_normal())
      return "managed by the repo-worktree janitor";
    if (!exists_nofollow(entry.path)) return "dangling: path missing";
    // Without the checkout classification nothing proves the work is pushed.
    return "pinned: checkout classification is not available in this build";
  }
  if (entry.kind == "sibling-clone" || entry.kind == "extern-repo")
    return "pinned: clone verdict is not available in this build";
  return std::nullopt;
}

PurgePool::PurgePool(std::size_t workers, KindRoots roots,
                     std::function<void(EntryDeleteOutcome)> done)
    : roots_(std::move(roots)), done_(std::move(done)) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      common::set_thread_name(fmt::format("dorv-gc-purge-{}", i));
      run();
    });
  }
}

PurgePool::~PurgePool() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  threads_.clear();
}

bool PurgePool::dispatch(registry::TrackedEntry entry) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || threads_.empty()) return false;
    jobs_.push_back(std::move(entry));
  }
  cv_.notify_one();
  return true;
}

void PurgePool::run() {
  for (;;) {
    registry::TrackedEntry job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    EntryDeleteOutcome out{job.id, job.kind, job.path, purge_spare_reason(job, roots_)};
    if (!out.spared) out.deleted = delete_tracked_entry_audited(job, kPurgeReason, roots_);
    done_(std::move(out));
  }
}

}  // namespace dorv::gc::purge
