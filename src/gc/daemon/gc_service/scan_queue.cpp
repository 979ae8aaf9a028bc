/*
 * Collects the worktree records of many repositories within a time budget, using a queue on disk
 * so that successive passes take turns through all of them. A pass merges the stored queue with
 * the current candidates, scans items from the front and puts each one at the back, saving after
 * each. Items that time out or are not reached are answered from the previous pass's records,
 * matched by the paths stored in the item. The result is then stripped of duplicates and completed
 * with folders that no repository lists.
 */
#include "gc/daemon/gc_service/scan_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/run_command.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::gc_service::scan_queue {

namespace fs = std::filesystem;
using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

namespace {

// One field list drives both reading and writing, so the two cannot drift apart. A renamed key
// here changes the format of queues already saved.
constexpr auto kItemFields = [](auto& v, auto& o) {
  v("repo_root", o.repo_root);
  v("timeouts", o.timeouts, strict_json::defaulted);
  v("paths", o.paths, strict_json::defaulted);
};
constexpr strict_json::Fields kItem{"struct Item", kItemFields};
constexpr auto kQueueFields = [](auto& v, auto& o) { v("items", o.items, strict_json::defaulted); };
constexpr strict_json::Fields kQueue{"struct ScanQueue", kQueueFields};

std::string text_of(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The records of `previous` still standing for the worktrees an item last reported.
void carry_forward(const std::vector<RepoWorktreeCandidate>& previous, const Item& item,
                   std::vector<RepoWorktreeCandidate>& out,
                   std::optional<std::uint32_t> timed_out) {
  for (const auto& c : previous) {
    // The item's paths come from its last scan without a timeout, so a record of a worktree that
    // scan did not report is not revived.
    if (c.removed || !contains(item.paths, c.row.path)) continue;
    auto copy = c;
    // A timed-out scan proves nothing about the present state, so the copy is pinned and its
    // reason shows the count, such as "scan timed out ×3". Items merely not reached keep their old
    // label and status.
    if (timed_out) {
      copy.row.reason = "scan timed out ×" + std::to_string(*timed_out);
      copy.row.status = worktrees::ReclaimClass::pinned;
    }
    out.push_back(std::move(copy));
  }
}

// First record of each path, none removed, then one record per worktree-root folder no
// repository lists.
std::vector<RepoWorktreeCandidate> assemble(std::vector<RepoWorktreeCandidate> found,
                                            const std::vector<fs::path>& live_dirs,
                                            const worktrees::ForeignProcessPaths& foreign,
                                            const std::optional<fs::path>& worktrees_root) {
  std::vector<RepoWorktreeCandidate> out;
  std::set<std::string> paths;
  // The path is claimed before the removed flag is tested, so a removed first record also
  // suppresses later records of the same path.
  for (auto& c : found)
    if (paths.insert(c.row.path).second && !c.removed) out.push_back(std::move(c));
  if (!worktrees_root) return out;
  std::set<fs::path> listed;
  // Canonical paths are compared, so a folder reached through a symbolic link or another spelling
  // does not get a second record.
  for (const auto& c : out) listed.insert(worktrees::canonical_or_raw(c.row.path));
  for (const auto& dir : list_subdirectories(*worktrees_root))
    if (!listed.count(worktrees::canonical_or_raw(dir)))
      out.push_back({worktrees::reservation_row(dir, live_dirs, foreign), false});
  return out;
}

}  // namespace

Status read_json(Reader& r, Item& o) {
  return kItem.read(r, o);
}
void write_json(Writer& w, const Item& o) {
  kItem.write(w, o);
}
Status read_json(Reader& r, ScanQueue& o) {
  return kQueue.read(r, o);
}
void write_json(Writer& w, const ScanQueue& o) {
  kQueue.write(w, o);
}

common::Result<ScanQueue> parse_scan_queue(std::string_view text) {
  auto q = strict_json::parse<ScanQueue>(text);
  if (!q) return common::fail(q.error().message());
  return std::move(*q);
}

std::string scan_queue_json(const ScanQueue& q) {
  Writer w;
  write_json(w, q);
  return w.take();
}

// A queue that cannot be read or parsed counts as empty. The pass then rebuilds it from the
// candidates, losing only the order, the timeout counts and the remembered paths.
ScanQueue load_scan_queue(const fs::path& path) {
  auto text = common::read_file(path, 64 * common::kMiB);
  if (!text) return {};
  auto q = parse_scan_queue(*text);
  return q ? std::move(*q) : ScanQueue{};
}

// The temporary file lies beside the target: for q.json it is q.json.tmp. A failed save is only
// logged, and the pass goes on with the queue in memory.
void save_scan_queue(const fs::path& path, const ScanQueue& q) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto w = common::atomic_file::write(path, tmp, scan_queue_json(q)); !w)
    common::log::plain("gc: scan queue not saved: {}", w.error().message());
}

// Stored items that are no longer candidates are dropped, new candidates go to the front in their
// given order, and the rest keep their stored order. With A, B, C stored and the candidates B, D,
// A the result is D, A, B. Roots are matched as exact text.
ScanQueue reconcile_queue(ScanQueue stored, const std::vector<std::string>& candidates) {
  std::vector<Item> kept;
  for (auto& item : stored.items)
    if (contains(candidates, item.repo_root)) kept.push_back(std::move(item));
  ScanQueue out;
  std::set<std::string> named;
  for (const auto& item : kept) named.insert(item.repo_root);
  for (const auto& c : candidates)
    if (named.insert(c).second) out.items.push_back(Item{c, 0, {}});
  for (auto& item : kept) out.items.push_back(std::move(item));
  return out;
}

std::vector<std::string> list_subdirectories(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    // The link itself is examined, not its target, so a symbolic link to a folder is not listed.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.push_back(text_of(it->path()));
  }
  // Directory order is unspecified; sorting gives new queue items a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> list_submodule_worktrees(const fs::path& repo) {
  std::vector<std::string> out;
  auto listed = worktrees::git_stdout_if_success(
      repo.string(), {"submodule", "foreach", "--quiet", "--recursive", "pwd"});
  if (!listed) return out;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = worktrees::trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be cut off and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<worktrees::PrRecord>> lookup_pull_requests(const fs::path& repo,
                                                                     std::chrono::seconds limit) {
  return worktrees::list_repo_prs(repo, 500, limit);
}

std::vector<RepoWorktreeCandidate> scan_repository(const std::string& root,
                                                   const std::vector<fs::path>& live_dirs,
                                                   const worktrees::ForeignProcessPaths& foreign,
                                                   const std::optional<fs::path>& worktrees_root,
                                                   std::set<std::string>& seen) {
  std::error_code ec;
  if (!fs::exists(root, ec) || ec) return {};
  // A failure here gives an empty result, the same as a repository without records. The caller
  // tells a timeout apart by the timeout count, not by the result.
  auto common_dir = worktrees::run_command_with_timeout(
      "git", root, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
      std::chrono::seconds(5));
  if (!common_dir || common_dir->exit_code != 0) return {};
  auto key =
      text_of(worktrees::canonical_or_raw(std::string(worktrees::trim(common_dir->stdout_text))));
  // The main checkout and its linked worktrees share one common Git directory, so the first of
  // them scanned in a pass covers the repository and the others return nothing.
  if (!seen.insert(key).second) return {};
  // The lookup runs once per repository, and the callback below hands out its stored result.
  auto prs = lookup_pull_requests(root, std::chrono::seconds(20));
  std::vector<RepoWorktreeCandidate> out;
  worktrees::inspect_repo_worktrees(
      root, std::nullopt, live_dirs, foreign, [&prs] { return prs; }, worktrees_root,
      [&out](worktrees::ReclaimRow row) {
        out.push_back({std::move(row), false});
      });
  return out;
}

std::vector<RepoWorktreeCandidate> collect_repo_worktree_candidates(
    const std::optional<fs::path>& queue_path, const std::vector<RepoWorktreeCandidate>& previous,
    const std::vector<std::string>& roots, const std::vector<fs::path>& live_dirs,
    const worktrees::ForeignProcessPaths& foreign, const std::optional<fs::path>& worktrees_root,
    const Scanner& scan_in, PassLimits limits) {
  // The default scanner holds references to this call's arguments, so it must not outlive the
  // call.
  Scanner scan = scan_in ? scan_in : [&](const std::string& root, std::set<std::string>& seen) {
    return scan_repository(root, live_dirs, foreign, worktrees_root, seen);
  };
  if (!limits.timeouts) limits.timeouts = worktrees::command_timeout_count;
  std::vector<std::string> candidates = roots;
  if (worktrees_root)
    for (auto& d : list_subdirectories(*worktrees_root)) candidates.push_back(std::move(d));
  std::set<std::string> seen;
  std::vector<RepoWorktreeCandidate> found;
  // Without a queue file each candidate is scanned in this one pass: no budget applies and no
  // earlier records are carried over.
  if (!queue_path) {
    for (const auto& c : candidates) {
      auto records = scan(c, seen);
      found.insert(found.end(), std::make_move_iterator(records.begin()),
                   std::make_move_iterator(records.end()));
    }
    return assemble(std::move(found), live_dirs, foreign, worktrees_root);
  }
  // The bound is fixed before submodules are appended, so those are not searched again; the
  // recursive listing already includes nested ones. Indexing is used because appending may
  // reallocate the vector.
  for (std::size_t i = 0, n = candidates.size(); i < n; ++i)
    for (auto& sub : list_submodule_worktrees(candidates[i]))
      if (!contains(candidates, sub)) candidates.push_back(std::move(sub));

  auto queue = reconcile_queue(load_scan_queue(*queue_path), candidates);
  // The queue's size stays n, since each item taken from the front returns at the back. With n = 5
  // and 2 taken, indexes 0 to 2 are the items not reached.
  const std::size_t n = queue.items.size();
  const auto deadline = std::chrono::steady_clock::now() + limits.budget;
  std::size_t taken = 0;
  for (; taken < n; ++taken) {
    // The budget is checked only between items: a scan that has started runs to its end and may
    // overshoot the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    Item item = std::move(queue.items.front());
    queue.items.erase(queue.items.begin());
    const auto before = limits.timeouts();
    auto records = scan(item.repo_root, seen);
    // Any timeout during the scan makes its records incomplete, so they are discarded in favour of
    // the previous ones. The item keeps its paths, so the carrying over also works through several
    // timeouts in a row.
    if (limits.timeouts() > before) {
      // The count stops at its maximum instead of wrapping to 0.
      if (item.timeouts < std::numeric_limits<std::uint32_t>::max()) ++item.timeouts;
      carry_forward(previous, item, found, item.timeouts);
    } else {
      // A scan without a timeout resets the count and replaces the paths, even when it found
      // nothing; older records of this item are then no longer carried over.
      item.timeouts = 0;
      item.paths.clear();
      for (auto& r : records) {
        item.paths.push_back(r.row.path);
        found.push_back(std::move(r));
      }
    }
    queue.items.push_back(std::move(item));
    // Saving after each item lets a stopped daemon resume here. Until this save the file still has
    // the item in its old place, so an interrupted scan is repeated.
    save_scan_queue(*queue_path, queue);
  }
  // The items this pass did not reach are still at the front, in queue order.
  for (std::size_t i = 0; i < n - taken; ++i)
    carry_forward(previous, queue.items[i], found, std::nullopt);
  return assemble(std::move(found), live_dirs, foreign, worktrees_root);
}

}  // namespace dorv::daemon::gc_service::scan_queue
