/*
 * Turns GC registry rows into verdicts along two paths. One computes a fresh verdict per row from
 * its kind and path; the other runs no probe, but layers what the context already holds, later
 * layers overwriting earlier ones, and finishes early for a path in live use. Session directories
 * are compared in canonical form, so they must be canonicalised before they go into the context.
 */
#include "guards/worktrees/list_rows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "guards/worktrees/in_use.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissing = "dangling: path missing";
constexpr std::string_view kLive = "spared: live session";
constexpr std::string_view kPending = "pinned: source verification pending";
constexpr std::string_view kKept = "pinned: kept by user (dorv gc keep)";

// Rows of these kinds wait as pinned until a stored verdict exists; another kind without one can
// fall through to the reclaimable defaults of ListVerdict.
bool is_source_kind(std::string_view kind) {
  return kind == "worktree" || kind == "sibling-clone" || kind == "extern-repo";
}

// A failure to look counts as existing: only a path that is positively gone is dangling.
bool positively_missing(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::vector<Verdict> verdict_rows(std::span<const RegistryRowRef> rows,
                                  std::chrono::seconds max_age) {
  std::vector<Verdict> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back(r.kind == "worktree" ? worktree_row_verdict(fs::path(r.path))
                                       : extern_repo_verdict(fs::path(r.path), max_age));
  return out;
}

bool path_in_live_session(const fs::path& path, const std::vector<fs::path>& live_dirs) {
  // With no live sessions the answer is known without canonicalising the path.
  if (live_dirs.empty()) return false;
  auto base = canonical_path(path);
  if (!base) return false;
  // The session directory is tested against the row's path, not the reverse: a session in /w/a/src
  // holds /w/a, one in /w does not.
  return std::any_of(live_dirs.begin(), live_dirs.end(),
                     [&](const fs::path& d) { return path_inside(d, *base); });
}

std::vector<fs::path> canonical_live_dirs(const std::vector<std::string>& dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs)
    if (auto c = canonical_path(d)) out.push_back(std::move(*c));
  // unique() drops adjacent duplicates only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ListVerdict> tracked_list_rows(std::span<const RegistryRowRef> rows,
                                           const GcListContext& context) {
  std::vector<ListVerdict> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const std::string path(r.path);
    ListVerdict v;
    v.live_locked = (r.kind == "worktree" && context.locked_worktrees.count(path)) ||
                    path_in_live_session(path, context.live_dirs);
    auto set = [&](std::string_view state, std::optional<std::string> reason) {
      v.state = std::string(state);
      v.reason = std::move(reason);
      v.reclaimable = state == "reclaimable";
    };
    std::optional<SourceVerdict> verification;
    // A stored verdict counts whatever the kind. The pending placeholder leaves evaluated_unix
    // empty, as nothing has been evaluated yet.
    if (auto it = context.source_verdicts.find(path); it != context.source_verdicts.end()) {
      verification = it->second;
      v.evaluated_unix = it->second.evaluated_unix;
    } else if (is_source_kind(r.kind)) {
      verification = SourceVerdict{std::string(kPending), VerdictClass::pinned, 0};
    }
    // The first match wins: a missing path is dangling even when it is locked or has a pin reason.
    if (positively_missing(r.path)) {
      set("dangling", std::string(kMissing));
    } else if (v.live_locked) {
      set("pinned", std::string(kLive));
    } else if (auto it = context.pin_reasons.find(path); it != context.pin_reasons.end()) {
      set("pinned", it->second);
    } else if (verification) {
      switch (verification->cls) {
        case VerdictClass::reclaimable:
          set("reclaimable", std::nullopt);
          break;
        // Still listed as reclaimable, but unlike the case above it carries its reason.
        case VerdictClass::spared:
          set("reclaimable", verification->reason);
          break;
        case VerdictClass::pinned:
          set("pinned", verification->reason);
          break;
        case VerdictClass::dangling:
          set("dangling", verification->reason);
          break;
      }
    }
    // A live row ends here, so an inventory row that says reclaimable cannot replace the state set
    // above.
    if (v.live_locked) {
      out.push_back(std::move(v));
      continue;
    }
    // For a worktree the inventory replaces both state and time, even over a dangling state or a
    // purge worker's pin reason.
    if (r.kind == "worktree") {
      if (auto it = context.reclaim_rows.find(path); it != context.reclaim_rows.end()) {
        set(class_name(it->second.status), it->second.reason);
        v.evaluated_unix = context.reclaim_rows_unix;
      }
    }
    // Applied last, so a keep pin beats a reclaimable inventory row.
    if (context.is_kept && context.is_kept(r.path)) set("pinned", std::string(kKept));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace dorv::worktrees
