/*
 * Decides whether a checkout holds work that exists nowhere else, and finds repositories through
 * .git files, submodule configs and an activity log. checkout_state asks its questions in order,
 * from uncommitted files to unpublished commits to stashes, and a question git cannot answer
 * yields Unreadable instead of a good result. Linked worktrees are treated apart, since they share
 * refs and stashes with their main checkout. The path finders skip what they cannot read, and the
 * log reader keeps its position in a cursor file between calls.
 */
#include "guards/worktrees/checkout_state.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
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

// None for anything but a regular file, so a .git folder and a missing .git look alike to callers.
std::optional<std::string> read_text(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto text = common::read_file(p, 64 * common::kKiB);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A set, so that two commit lists can be compared without regard to order.
std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

}  // namespace

// Lists commits that no remote-tracking ref reaches. An empty text means that there are none,
// while none means that git failed; callers must keep the two apart. In a linked worktree, --all
// would also report the branches of the main checkout, so only HEAD and the refs private to that
// worktree are used.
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

// True only when each step succeeds and git finds the patches of HEAD's unpublished commits in the
// default branch. Any failed query gives false, which leaves the checkout counted as holding work.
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
  // git cherry below looks at HEAD only. If another branch held an unpublished commit, the two
  // sets would differ, and that commit would go unchecked.
  if (a.empty() || a != words(*on_head)) return false;
  auto cherry = completed(path, {"cherry", *base, "HEAD"});
  if (!cherry) return false;
  // At least one "-" line is required, because empty output proves nothing. "-" marks a commit
  // whose patch is already in the base; a single "+" marks one that is not, and settles the
  // answer.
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

// Follows the chain git uses for linked worktrees: a .git file names the git folder, whose
// commondir file names the shared one. With /r/.git/worktrees/w and "../..", the shared folder is
// /r/.git. A submodule also has a .git file, but no commondir, so it is not linked.
bool is_linked_worktree(const fs::path& path) {
  auto p = canonical_path(path);
  if (!p) return false;
  auto dotgit = read_text(*p / ".git");
  if (!dotgit) return false;
  auto t = trim(*dotgit);
  if (t.size() < 7 || !t.starts_with("gitdir:")) return false;
  // Joining with an absolute path replaces the left side, so relative and absolute gitdir entries
  // both work.
  auto g = canonical_path(*p / fs::path(std::string(trim(t.substr(7)))));
  if (!g) return false;
  auto common_text = read_text(*g / "commondir");
  if (!common_text) return false;
  auto c = canonical_path(*g / fs::path(std::string(trim(*common_text))));
  if (!c) return false;
  // The git folders must also lie outside the checkout; otherwise its history would be part of the
  // folder being judged.
  return *g != *c && !path_inside(*g, *p) && !path_inside(*c, *p);
}

// Climbs from the path to the nearest .git and returns the main checkout it belongs to, so that a
// path inside a linked worktree leads to the repository it was made from.
std::optional<fs::path> main_checkout_root(const fs::path& path) {
  auto start = canonical_path(path);
  if (!start) return std::nullopt;
  for (fs::path d = *start;; d = d.parent_path()) {
    std::error_code ec;
    auto dotgit = d / ".git";
    // Links are not followed here: a .git that is a link to a folder is no directory to this test,
    // and read_text then rejects it.
    auto st = fs::symlink_status(dotgit, ec);
    if (!ec && fs::exists(st)) {
      if (fs::is_directory(st)) return d;
      auto text = read_text(dotgit);
      if (!text) return std::nullopt;
      auto first = std::string_view(*text).substr(0, text->find('\n'));
      if (!first.starts_with("gitdir:")) return std::nullopt;
      auto g = d / fs::path(std::string(trim(first.substr(7))));
      auto common_text = read_text(g / "commondir");
      // Without a commondir this is no linked worktree but, for example, a submodule, which is its
      // own root.
      if (!common_text) return d;
      auto c = canonical_path(g / fs::path(std::string(trim(*common_text))));
      if (!c) return std::nullopt;
      // A shared folder with another name, such as a bare repository's, has no checkout as its
      // parent.
      if (c->filename() == ".git") return c->parent_path();
      return std::nullopt;
    }
    // The parent of "/" is "/" again, so without this stop the loop would not end.
    if (!d.has_relative_path()) return std::nullopt;
  }
}

CheckoutState checkout_state(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path / ".git", ec)) {
    // Linked worktrees registered here depend on this repository, so it counts as holding work
    // before git is asked.
    if (fs::exists(path / ".git" / "worktrees", ec)) return CheckoutState::UncommittedOrUnpushed;
    if (git_env_redirects_present()) return CheckoutState::Unreadable;
    auto status = completed(path, {"status", "--porcelain", "--untracked-files=normal"});
    if (!status) return CheckoutState::Unreadable;
    if (!trim(*status).empty()) return CheckoutState::UncommittedOrUnpushed;
    // One commit is enough to know whether there are any.
    auto first = unpublished_commits(path, true);
    if (!first) return CheckoutState::Unreadable;
    if (!trim(*first).empty())
      return merged_upstream_by_patch(path) ? CheckoutState::MergedUpstream
                                            : CheckoutState::UncommittedOrUnpushed;
    // The stash is shared by all worktrees of a repository, so its entries do not speak against a
    // linked one.
    if (is_linked_worktree(path)) return CheckoutState::CleanAndPushed;
    auto stash = completed(path, {"stash", "list"});
    if (!stash) return CheckoutState::Unreadable;
    return trim(*stash).empty() ? CheckoutState::CleanAndPushed
                                : CheckoutState::UncommittedOrUnpushed;
  }
  // HEAD beside an objects folder is the layout of a bare repository, which is reported as
  // Unreadable and not as something other than a checkout.
  if (fs::is_regular_file(path / "HEAD", ec))
    return fs::is_directory(path / "objects", ec) ? CheckoutState::Unreadable
                                                  : CheckoutState::NotVerifiedCheckout;
  return CheckoutState::NotVerifiedCheckout;
}

// An unset or unparsable value falls back to 86400 seconds, one day.
std::uint64_t extern_repo_max_age_secs() {
  auto v = common::env::get("DORV_GC_EXTERN_REPO_MAX_AGE_SECS");
  if (!v) return 86400;
  return common::parse_decimal<std::uint64_t>(trim(*v), common::LeadingPlus::allowed)
      .value_or(86400);
}

// Walks .git/modules with an explicit stack and returns the worktree each submodule config names.
// The limit counts entries of every kind over the whole walk; past 512 the list found so far is
// returned, so it can be incomplete.
std::vector<fs::path> submodule_worktree_paths(const fs::path& path) {
  constexpr std::size_t kMaxEntries = 512;
  std::vector<fs::path> out;
  std::vector<fs::path> stack{path / ".git" / "modules"};
  std::size_t seen = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Most submodules have no nested modules folder, so a folder that cannot be opened is simply
    // skipped.
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (++seen > kMaxEntries) return out;
      const fs::path e = it->path();
      // lstat does not follow links, so a link cannot lead the walk outside or round in a circle.
      struct stat st {};
      if (::lstat(e.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const fs::path config = e / "config";
      if (auto text = read_text(config)) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
          auto eq = line.find('=');
          if (eq == std::string::npos ||
              common::ascii::lower(trim(std::string_view(line).substr(0, eq))) != "worktree")
            continue;
          // The value is relative to the submodule's git folder: "../../../foo" in
          // /r/.git/modules/foo gives /r/foo.
          if (auto c = canonical_path(e / std::string(trim(std::string_view(line).substr(eq + 1)))))
            out.push_back(*c);
          break;
        }
      }
      stack.push_back(e / "modules");
      // A folder without a config is only part of a submodule name with slashes, such as "libs" in
      // "libs/foo", so the search goes on inside it.
      if (!fs::is_regular_file(config, ec)) stack.push_back(e);
    }
  }
  return out;
}

// Reads the log from the saved byte offset and returns each main checkout root once, in the order
// first met. One call reads at most 4 MiB; the rest waits for later calls.
std::vector<std::string> repo_roots_from_activity_log(const fs::path& log, const fs::path& cursor) {
  constexpr std::size_t kMaxRead = 4 * 1024 * 1024;
  std::uint64_t start = 0;
  if (auto text = read_text(cursor))
    start =
        common::parse_decimal<std::uint64_t>(trim(*text), common::LeadingPlus::allowed).value_or(0);
  std::vector<std::string> roots;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return roots;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return roots;
  }
  // A log shorter than the cursor was replaced: read it from its start.
  if (static_cast<std::uint64_t>(st.st_size) < start) start = 0;
  std::string chunk(kMaxRead, '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    // pread may return less than asked, so the loop goes on until the buffer is full, the log ends
    // or an error occurs.
    auto n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chunk.resize(got);
  // Only whole lines are consumed, as the last one may still be being written. With start 100, 50
  // bytes read and the last newline at index 39, 40 bytes are used and the cursor becomes 140.
  const auto last = chunk.rfind('\n');
  if (last == std::string::npos) return roots;
  chunk.resize(last + 1);
  std::set<std::string> known;
  const auto add = [&](const fs::path& candidate) {
    if (auto root = main_checkout_root(candidate))
      if (known.insert(root->string()).second) roots.push_back(root->string());
  };
  std::istringstream lines(chunk);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a malformed line gives a discarded value, which is no object and is
    // skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("cwd") || !j["cwd"].is_string()) continue;
    const fs::path cwd = j["cwd"].get<std::string>();
    std::error_code ec;
    if (fs::is_directory(cwd, ec)) add(cwd);
    if (!j.contains("argv") || !j["argv"].is_array()) continue;
    for (const auto& arg : j["argv"]) {
      if (!arg.is_string()) continue;
      std::string_view a = arg.get_ref<const std::string&>();
      // Keeps what follows the first "=", so "--dir=/a/b" is tried as "/a/b", while a plain option
      // such as "-v" is dropped below.
      if (auto eq = a.find('='); eq != std::string_view::npos) a = a.substr(eq + 1);
      if (a.empty() || a.front() == '-') continue;
      const fs::path joined = cwd / std::string(a);
      if (fs::is_directory(joined, ec)) add(joined);
    }
  }
  std::error_code ec;
  // Saved only after the lines were handled. A failed write is ignored, and the next call then
  // reads the same lines again.
  fs::create_directories(cursor.parent_path(), ec);
  (void)common::atomic_file::write(cursor, std::to_string(start + chunk.size()), 0600,
                                   common::atomic_file::Sync::scratch);
  return roots;
}

}  // namespace dorv::worktrees
