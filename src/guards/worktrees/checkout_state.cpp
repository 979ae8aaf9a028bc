#include "guards/worktrees/checkout_state.hpp"

#include <sys/stat.h>

#include <set>
#include <sstream>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

// The probes' git: never optional locks, never the repository around the checkout.
std::optional<CommandOutput> probe_git(const fs::path& p, std::vector<std::string> args) {
  std::vector<std::string> full{"--no-optional-locks", "--git-dir=.git", "--work-tree=."};
  full.insert(full.end(), args.begin(), args.end());
  return run_command_with_timeout("git", p.string(), full, std::chrono::seconds(5));
}

std::optional<std::string> completed(const fs::path& p, std::vector<std::string> args) {
  auto out = probe_git(p, std::move(args));
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->stdout_text);
}

std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto text = common::read_file(p, 64 * common::kKiB);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

}  // namespace

std::optional<std::string> unpublished_commits(const fs::path& path, bool first_only) {
  std::vector<std::string> args{"log"};
  if (is_linked_worktree(path))
    args.insert(args.end(), {"HEAD", "--glob=refs/worktree/*", "--glob=refs/bisect/*",
                             "--glob=refs/rewritten/*"});
  else
    args.push_back("--all");
  args.insert(args.end(), {"--not", "--remotes", "--format=%H"});
  if (first_only) args.push_back("--max-count=1");
  return completed(path, std::move(args));
}

bool merged_upstream_by_patch(const fs::path& path) {
  std::optional<std::string> base;
  if (auto o = completed(path, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      o && !trim(*o).empty())
    base = std::string(trim(*o));
  for (auto name : {"origin/main", "origin/master"}) {
    if (base) break;
    if (auto o = completed(path, {"rev-parse", "--verify", "--quiet", name});
        o && !trim(*o).empty())
      base = name;
  }
  if (!base) return false;
  auto all = unpublished_commits(path, false);
  if (!all) return false;
  auto on_head = completed(path, {"log", "HEAD", "--not", "--remotes", "--format=%H"});
  if (!on_head) return false;
  auto a = words(*all);
  if (a.empty() || a != words(*on_head)) return false;
  auto cherry = completed(path, {"cherry", *base, "HEAD"});
  if (!cherry) return false;
  bool upstream = false;
  std::istringstream in(*cherry);
  for (std::string line; std::getline(in, line);) {
    auto t = trim(line);
    if (t.empty()) continue;
    if (t.starts_with('+')) return false;
    if (t.starts_with('-')) upstream = true;
  }
  return upstream;
}

bool is_linked_worktree(const fs::path& path) {
  auto p = canonical_path(path);
  if (!p) return false;
  auto dotgit = read_text(*p / ".git");
  if (!dotgit) return false;
  auto t = trim(*dotgit);
  if (t.size() < 7 || !t.starts_with("gitdir:")) return false;
  auto g = canonical_path(*p / fs::path(std::string(trim(t.substr(7)))));
  if (!g) return false;
  auto common_text = read_text(*g / "commondir");
  if (!common_text) return false;
  auto c = canonical_path(*g / fs::path(std::string(trim(*common_text))));
  if (!c) return false;
  return *g != *c && !path_inside(*g, *p) && !path_inside(*c, *p);
}

std::optional<fs::path> main_checkout_root(const fs::path& path) {
  auto start = canonical_path(path);
  if (!start) return std::nullopt;
  for (fs::path d = *start;; d = d.parent_path()) {
    std::error_code ec;
    auto dotgit = d / ".git";
    auto st = fs::symlink_status(dotgit, ec);
    if (!ec && fs::exists(st)) {
      if (fs::is_directory(st)) return d;
      auto text = read_text(dotgit);
      if (!text) return std::nullopt;
      auto first = std::string_view(*text).substr(0, text->find('\n'));
      if (!first.starts_with("gitdir:")) return std::nullopt;
      auto g = d / fs::path(std::string(trim(first.substr(7))));
      auto common_text = read_text(g / "commondir");
      if (!common_text) return d;
      auto c = canonical_path(g / fs::path(std::string(trim(*common_text))));
      if (!c) return std::nullopt;
      if (c->filename() == ".git") return c->parent_path();
      return std::nullopt;
    }
    if (!d.has_relative_path()) return std::nullopt;
  }
}

CheckoutState checkout_state(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path / ".git", ec)) {
    if (fs::exists(path / ".git" / "worktrees", ec)) return CheckoutState::UncommittedOrUnpushed;
    if (git_env_redirects_present()) return CheckoutState::Unreadable;
    auto status = completed(path, {"status", "--porcelain", "--untracked-files=normal"});
    if (!status) return CheckoutState::Unreadable;
    if (!trim(*status).empty()) return CheckoutState::UncommittedOrUnpushed;
    auto first = unpublished_commits(path, true);
    if (!first) return CheckoutState::Unreadable;
    if (!trim(*first).empty())
      return merged_upstream_by_patch(path) ? CheckoutState::MergedUpstream
                                            : CheckoutState::UncommittedOrUnpushed;
    if (is_linked_worktree(path)) return CheckoutState::CleanAndPushed;
    auto stash = completed(path, {"stash", "list"});
    if (!stash) return CheckoutState::Unreadable;
    return trim(*stash).empty() ? CheckoutState::CleanAndPushed
                                : CheckoutState::UncommittedOrUnpushed;
  }
  if (fs::is_regular_file(path / "HEAD", ec))
    return fs::is_directory(path / "objects", ec) ? CheckoutState::Unreadable
                                                  : CheckoutState::NotVerifiedCheckout;
  return CheckoutState::NotVerifiedCheckout;
}

std::uint64_t extern_repo_max_age_secs() {
  auto v = common::env::get("DORV_GC_EXTERN_REPO_MAX_AGE_SECS");
  if (!v) return 86400;
  return common::parse_decimal<std::uint64_t>(trim(*v), common::LeadingPlus::allowed)
      .value_or(86400);
}

}  // namespace dorv::worktrees
