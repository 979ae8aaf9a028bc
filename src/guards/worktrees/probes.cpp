/*
 * Gathers evidence about one worktree by running short git queries and reading file metadata, and
 * folds each failure into an empty result, an unknown or false, so that a caller cannot mistake a
 * failed probe for a good answer. Git listings go through one path: run git, split the output at
 * NUL bytes, then check each entry before it is joined to a path or judged. The admin directory
 * found by following git's pointer files is where the session marker is written, and the activity
 * probe later reads that marker's modification time back.
 */
#include "guards/worktrees/probes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/session_history/index.hpp"
#include "core/state_paths.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);

// A failed start, a time-out and a non-zero exit all become none here, so callers handle one
// failure case and never parse the partial output of a failed git.
std::optional<std::string> git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = run_command_with_timeout("git", dir.string(), args, kProbeLimit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->stdout_text);
}

}  // namespace

// "a\0b\0\n" gives {a, b}, "a\0b" gives none because its last name may be cut short, and empty
// output gives an empty list, which is a valid answer and not a failure.
std::optional<std::vector<std::string>> split_nul_listing(std::string_view output) {
  // The command runner ends its text with a newline, which would otherwise follow the final NUL
  // and make the listing look truncated.
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (!output.empty() && !output.ends_with('\0')) return std::nullopt;
  std::vector<std::string> out;
  while (!output.empty()) {
    auto end = output.find('\0');
    out.emplace_back(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
  return out;
}

// Callers join accepted entries to the worktree path, so nothing that could climb out of it may
// pass. "build/" and "a/b" pass; "/etc", "a/../b", "a//b" and "a//" do not.
bool is_plain_relative_entry(std::string_view entry) {
  // U+FFFD is what the runner puts in place of invalid UTF-8, so a name containing it may not be
  // the name on disk.
  if (entry.empty() || entry.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  if (entry.ends_with('/')) entry.remove_suffix(1);
  if (entry.empty() || entry.starts_with('/')) return false;
  while (!entry.empty()) {
    auto end = entry.find('/');
    auto part = entry.substr(0, end);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    entry.remove_prefix(end + 1);
    if (entry.empty()) return false;
  }
  return true;
}

// The file kind is checked with lstat before reading, so a link, directory or FIFO gives none
// without being opened.
std::optional<std::string> read_pointer_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = common::read_file(path, 64 * common::kKiB);
  if (!text || !common::utf8::valid(*text)) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

// Follows the pointers in both directions: from the folder's .git to the admin directory, from
// there to the common directory, and back to the folder. Any step that is missing or disagrees
// ends in none, so a result ties this folder and this admin directory to each other.
std::optional<fs::path> resolve_worktree_admin_dir(const fs::path& w, const fs::path& root) {
  auto r = canonical_path(root);
  if (!r) return std::nullopt;
  auto cw = canonical_path(w);
  if (!cw || cw->parent_path() != *r) return std::nullopt;
  struct stat st {};
  // Canonicalising has already resolved links, so only an lstat of the path as given can show that
  // the worktree itself is a link.
  if (::lstat(w.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  auto pointer = read_pointer_file(*cw / ".git");
  if (!pointer || pointer->size() <= 7 || !pointer->starts_with("gitdir: ")) return std::nullopt;
  // Skips the 8 characters of "gitdir: ". Joining keeps a relative target relative to the
  // worktree, while an absolute target replaces the left side.
  auto a = canonical_path(*cw / fs::path(pointer->substr(8)));
  if (!a) return std::nullopt;
  auto common_text = read_pointer_file(*a / "commondir");
  if (!common_text) return std::nullopt;
  auto c = canonical_path(*a / fs::path(*common_text));
  // With admin directory /r/.git/worktrees/a and commondir "../..", the common directory is
  // /r/.git, and the admin directory's parent must be /r/.git/worktrees.
  if (!c || a->parent_path() != *c / "worktrees") return std::nullopt;
  auto gitdir = read_pointer_file(*a / "gitdir");
  if (!gitdir) return std::nullopt;
  auto g = canonical_path(*a / fs::path(*gitdir));
  auto dotgit = canonical_path(*cw / ".git");
  // A copied worktree folder fails here: its .git still names the admin directory, but that
  // directory's gitdir names the original folder.
  if (!g || !dotgit || *g != *dotgit) return std::nullopt;
  return a;
}

// One odd entry discards the whole listing, because dropping it alone would hide ignored content
// from the caller. With --directory, a wholly ignored folder is one entry with a trailing slash.
std::optional<std::vector<std::string>> list_ignored_entries(const fs::path& w) {
  auto out =
      git_ok(w, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
  if (!out) return std::nullopt;
  auto entries = split_nul_listing(*out);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries)
    if (!is_plain_relative_entry(e)) return std::nullopt;
  return entries;
}

bool is_cache_directory(const fs::path& dir) {
  static constexpr std::string_view kSignature = "Signature: 8a477f597d28d172789f06886806bc55";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto tag = dir / "CACHEDIR.TAG";
  if (::lstat(tag.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The file may be replaced after the lstat: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  int fd = ::open(tag.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The signature is 43 bytes long (11 for "Signature: " and 32 hex digits). Only this prefix is
  // compared, so the tag file may go on with other text.
  char buf[43];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues until the buffer is full,
  // the file ends or a real error occurs. A short file then fails the length test.
  while (got < sizeof buf) {
    auto n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::string_view(buf, sizeof buf) == kSignature;
}

Tri ignored_content_is_only_caches(const fs::path& w) {
  auto listing = git_ok(w, {"ls-files", "-v", "-z"});
  if (!listing) return Tri::Unknown;
  auto tracked = split_nul_listing(*listing);
  if (!tracked) return Tri::Unknown;
  for (const auto& e : *tracked) {
    if (e.empty()) return Tri::Unknown;
    // `git ls-files -v` tags a skip-worktree file with S and an assume-unchanged file with a
    // lower-case letter. Git status does not report edits to such files, so one of them is enough
    // for No.
    if (e[0] == 'S' || (e[0] >= 'a' && e[0] <= 'z')) return Tri::No;
  }
  auto ignored = list_ignored_entries(w);
  if (!ignored) return Tri::Unknown;
  for (const auto& e : *ignored)
    if (!is_cache_directory(w / e)) return Tri::No;
  return Tri::Yes;
}

// The result is a yes or no, not a count: true means git printed 0, and a failed git gives false,
// the same as unpublished commits. The leading arguments come before the subcommand, where git
// expects its global options.
bool count_unpublished_private_refs(const fs::path& dir,
                                    const std::vector<std::string>& leading_args) {
  std::vector<std::string> args = leading_args;
  args.insert(args.end(), {"rev-list", "--count", "--glob=refs/worktree/*", "--glob=refs/bisect/*",
                           "--glob=refs/rewritten/*", "--not", "--remotes"});
  auto out = git_ok(dir, args);
  return out && trim(*out) == "0";
}

// Uses lstat, so a link reports its own time and not its target's, in whole seconds.
std::optional<std::int64_t> file_modified_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Takes the maximum over all sources. The folder, the admin HEAD and each tracked file must be
// readable, so a single deleted tracked file makes the activity unknown; the other admin files and
// the session records only add to the result when present.
std::optional<std::int64_t> worktree_activity_unix_secs(const fs::path& w, const fs::path& admin) {
  auto latest = file_modified_time(w);
  if (!latest) return std::nullopt;
  auto head = file_modified_time(admin / "HEAD");
  if (!head) return std::nullopt;
  *latest = std::max(*latest, *head);
  for (auto name : {"index", "logs/HEAD", "dorv-last-session"})
    if (auto t = file_modified_time(admin / name)) *latest = std::max(*latest, *t);
  auto listing = git_ok(w, {"ls-files", "-z"});
  if (!listing) return std::nullopt;
  auto tracked = split_nul_listing(*listing);
  if (!tracked) return std::nullopt;
  for (const auto& e : *tracked) {
    if (!is_plain_relative_entry(e)) return std::nullopt;
    auto t = file_modified_time(w / e);
    if (!t) return std::nullopt;
    *latest = std::max(*latest, *t);
  }
  // A session that worked here counts even when it changed no file: its history index and
  // transcripts were written while it ran.
  if (auto state = state_paths::state_dir()) {
    const auto key = session_history::normalize_cwd_key(w);
    if (auto t = file_modified_time(session_history::cwd_index_path(*state, key)))
      *latest = std::max(*latest, *t);
    for (const auto& session : session_history::load_cwd_index(*state, key).sessions)
      if (!session.transcript_path.empty())
        if (auto t = file_modified_time(session.transcript_path)) *latest = std::max(*latest, *t);
  }
  if (*latest < 0) return std::nullopt;
  return latest;
}

// Only the modification time of the marker matters. Its name must stay the same as the one read in
// worktree_activity_unix_secs.
void touch_last_session_marker(const fs::path& admin) {
  (void)common::atomic_file::write(admin / "dorv-last-session", "", 0600,
                                   common::atomic_file::Sync::scratch);
}

void mark_worktree_last_session(const fs::path& path, const fs::path& managed_root) {
  auto root = canonical_path(managed_root);
  auto p = canonical_path(path);
  if (!root || !p) return;
  // Compares whole path components, so /r/wt2 is not taken to be inside /r/wt. With root /r/wt and
  // path /r/wt/a/src, the iterator stops at "a", and the worktree to mark is /r/wt/a.
  auto it = p->begin();
  for (auto r = root->begin(); r != root->end(); ++r, ++it)
    if (it == p->end() || *it != *r) return;
  // The path is the root itself, so there is no worktree to mark.
  if (it == p->end()) return;
  auto first = it->string();
  if (first.empty() || first == "." || first == ".." || first == "/") return;
  auto admin = resolve_worktree_admin_dir(*root / first, *root);
  if (admin) touch_last_session_marker(*admin);
}

void mark_worktree_last_session(const fs::path& path) {
  if (auto root = managed_worktrees_root()) mark_worktree_last_session(path, *root);
}

}  // namespace dorv::worktrees
