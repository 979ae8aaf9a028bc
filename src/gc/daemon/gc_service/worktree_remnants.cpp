/*
 * Checks a leftover folder against its removal receipt and returns the receipt's repository, or
 * the first reason for refusing. verify_remnant goes from identity to later use, git
 * administration, registration lock and finally contents, which check_contents proves by hashing
 * files with git. A git command that fails or times out counts as a refusal, so missing evidence
 * does not let a remnant through.
 */
#include "gc/daemon/gc_service/worktree_remnants.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/removal_receipt.hpp"
#include "guards/worktrees/run_command.hpp"
#include "vantor_api/walk.hpp"

namespace dorv::daemon::gc_service::worktree_remnants {

namespace fs = std::filesystem;
namespace walk = vantor_api::platform::fs::walk_depth_first;
using worktrees::FileTime;
using worktrees::RemovalReceipt;

namespace {

constexpr auto kGitLimit = std::chrono::seconds(5);
constexpr auto kContentDeadline = std::chrono::seconds(5);
constexpr std::size_t kEntryBudget = 128;

std::unexpected<RemnantReason> reason(std::string text) {
  return std::unexpected(RemnantReason{std::move(text)});
}

// A time before 1970 is ruled out first, since the unsigned cast would turn it into a huge value.
// Equal times are not later: 10 s 5 ns against 10 s 5 ns gives false, 10 s 6 ns gives true.
bool later_than(const struct timespec& t, const FileTime& than) {
  if (t.tv_sec < 0) return false;
  auto secs = static_cast<std::uint64_t>(t.tv_sec);
  return secs > than.secs ||
         (secs == than.secs && static_cast<std::uint32_t>(t.tv_nsec) > than.nanos);
}

std::optional<std::string> git_trimmed(const fs::path& repo, const std::vector<std::string>& args) {
  auto out = worktrees::run_command_with_timeout("git", repo.string(), args, kGitLimit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::string(worktrees::trim(out->stdout_text));
}

bool is_recorded_cache(const RemovalReceipt& receipt, const fs::path& remnant,
                       const fs::path& dir) {
  for (const auto& [rel, created] : receipt.caches) {
    // git names an ignored folder with a final "/", which is no component of its own.
    std::string_view name = rel;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (remnant / fs::path(std::string(name)) != dir) continue;
    // The name alone is not enough: a folder recreated under a recorded name has another creation
    // time, so its files are then checked one by one.
    auto now = worktrees::creation_time(dir);
    return now && *now == created && worktrees::is_cache_directory(dir);
  }
  return false;
}

// Every entry below the remnant is either inside a recorded cache or a file whose bytes git
// hashes to the blob the recorded commit holds at that path.
// `git_link_vouched`: the remnant's own `.git` file passed the registration check and is no
// file of the commit to prove.
common::Result<void, RemnantReason> check_contents(const RemovalReceipt& receipt,
                                                   const fs::path& remnant, bool git_link_vouched) {
  const auto deadline = std::chrono::steady_clock::now() + kContentDeadline;
  walk::WalkConfig config;
  config.root = remnant;
  config.follow_root_links = false;
  auto w = walk::into_walk(std::move(config));
  std::size_t seen = 0;
  while (auto next = walk::next_entry(*w)) {
    // The remnant itself is counted as the entry of depth 0, so 127 entries below it fit. The
    // contents of a recorded cache are skipped and cost nothing. The time is looked at between
    // entries, so git calls already running can pass the deadline.
    if (++seen > kEntryBudget || std::chrono::steady_clock::now() > deadline)
      return reason("remnant exceeds verification budget");
    if (!*next) return reason("remnant unreadable");
    const auto& entry = **next;
    if (entry.depth == 0) continue;
    if (entry.is_dir && !entry.is_symlink) {
      if (is_recorded_cache(receipt, remnant, entry.path)) walk::skip_current_dir(*w);
      continue;
    }
    if (!entry.is_file || entry.is_symlink) return reason("remnant has unknown contents");
    if (git_link_vouched && entry.depth == 1 && entry.path.filename() == ".git") continue;
    auto rel = entry.path.lexically_relative(remnant);
    if (rel.empty() || *rel.begin() == "..") return reason("remnant path changed");
    std::string rel_text;
    for (const auto& part : rel) {
      if (!common::utf8::valid(part.native())) return reason("remnant has an unreadable file name");
      if (!rel_text.empty()) rel_text += '/';
      rel_text += part.native();
    }
    // Both commands print an object id. rev-parse fails for a path the commit does not hold, and
    // --no-filters hashes the raw bytes, so a file whose line endings were converted at checkout
    // does not match and the remnant is refused.
    auto expected = git_trimmed(receipt.repo, {"rev-parse", receipt.tip + ":" + rel_text});
    if (!common::utf8::valid(entry.path.native()))
      return reason("remnant has an unreadable file name");
    auto actual =
        git_trimmed(receipt.repo, {"hash-object", "--no-filters", "--", entry.path.string()});
    if (!expected || !actual || *expected != *actual) return reason("remnant has unknown contents");
  }
  return {};
}

}  // namespace

common::Result<fs::path, RemnantReason> verify_remnant(const fs::path& root,
                                                       const fs::path& remnant) {
  auto receipt = worktrees::read_removal_receipt(root, remnant);
  if (!receipt) return reason("unknown remnant provenance");

  struct stat st {};
  if (::lstat(remnant.c_str(), &st) != 0) return reason("remnant unreadable");
  const auto changed = [] { return reason("remnant identity or Git registration changed"); };
  // st still describes the remnant here; later lstat calls overwrite it. Since lstat does not
  // follow links, a link to a folder fails the directory test.
  if (!path_norm::same_path(receipt->path, remnant) || !remnant.has_parent_path() ||
      !path_norm::same_path(remnant.parent_path(), root) || !S_ISDIR(st.st_mode))
    return changed();
  if (auto created = worktrees::creation_time(remnant); !created || *created != receipt->created)
    return changed();

  // The marker every ending session that used the worktree touches.
  if (::lstat((receipt->admin / "dorv-last-session").c_str(), &st) == 0 &&
      later_than(st.st_mtim, receipt->prepared))
    return reason("worktree used since removal attempt");

  // An absent administration folder leaves no private refs to look for. Any other lstat error is a
  // refusal, and errno must be read before another call can change it.
  if (::lstat(receipt->admin.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return reason("remnant administration unreadable");
    if (!common::utf8::valid(receipt->admin.native()) ||
        !worktrees::count_unpublished_private_refs(receipt->repo,
                                                   {"--git-dir", receipt->admin.string()}))
      return reason("remnant has unpublished or unverifiable private refs");
  } else if (errno != ENOENT) {
    return reason("remnant administration unreadable");
  }

  bool git_link_vouched = false;
  // A .git entry still present is accepted only for a receipt with observed_partial set and after
  // the state probe; check_contents then leaves that file out of the comparison.
  if (::lstat((remnant / ".git").c_str(), &st) == 0) {
    if (!receipt->observed_partial || !worktrees::probe_worktree_state(root, remnant, *receipt))
      return changed();
    git_link_vouched = true;
  } else if (errno != ENOENT) {
    return changed();
  }

  auto list = worktrees::run_command_with_timeout("git", receipt->repo.string(),
                                                  {"worktree", "list", "--porcelain"}, kGitLimit);
  if (!list || list->exit_code != 0) return reason("remnant repository unavailable");
  // A remnant that git no longer lists passes; only a lock on this very path stops it.
  for (const auto& e : worktrees::parse_worktree_porcelain(list->stdout_text))
    if (e.locked && path_norm::same_path(e.path, remnant))
      return reason("remnant registration is locked");

  // Last because it can start two git processes per file.
  if (auto checked = check_contents(*receipt, remnant, git_link_vouched); !checked)
    return std::unexpected(checked.error());
  return receipt->repo;
}

}  // namespace dorv::daemon::gc_service::worktree_remnants
