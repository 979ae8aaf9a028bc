/*
 * Works out which git checkout a folder belongs to by reading small files, without running git.
 * The walk upwards finds the nearest `.git`, either a folder or a file that points to one
 * elsewhere. HEAD is then read from that git folder, while the origin URL comes from the config of
 * the common folder, which may be a different place. A file that cannot be read leaves its field
 * empty and does not fail the whole lookup.
 */
#include "core/block_bad_cmd/git_checkout_info.hpp"

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/github_slug.hpp"
#include "core/path_norm.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed_file(const fs::path& p) {
  auto text = common::read_file(p, 64 * common::kKiB);
  if (!text) return std::nullopt;
  return std::string(common::ascii::trim(*text));
}

// An absolute text ignores the base. A relative one is joined to it first, so the result doesn't
// depend on the process's working directory.
fs::path relative_to(const fs::path& base, std::string_view text) {
  fs::path p{std::string(text)};
  return path_norm::canonicalize_lenient(p.is_absolute() ? p : base / p);
}

std::string origin_slug(const fs::path& config) {
  auto text = common::read_file(config, 4 * common::kMiB);
  if (!text) return {};
  bool in_origin = false;
  std::size_t at = 0;
  // The last line counts even without a line end: when no newline is left, `at` becomes size + 1,
  // which ends the loop.
  while (at <= text->size()) {
    auto nl = text->find('\n', at);
    std::string_view line = common::ascii::trim(
        std::string_view(*text).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text->size() + 1 : nl + 1;
    if (!line.empty() && line.front() == '[') {
      std::string compact;
      for (char c : line)
        if (!common::ascii::is_space(c)) compact += c;
      // Blanks were removed above, so `[remote "origin"]` matches however it is spaced. Any other
      // section header turns the flag off again.
      in_origin = compact == "[remote\"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || common::ascii::trim(line.substr(0, eq)) != "url") continue;
    // The first `url` under origin decides; if it yields no slug the result is empty and later
    // lines are not tried.
    return github_slug::github_repo_slug(common::ascii::trim(line.substr(eq + 1))).value_or("");
  }
  return {};
}

}  // namespace

std::string path_to_clean_string(const fs::path& p) {
  return common::utf8::lossy(path_norm::strip_verbatim_prefix(p).string());
}

std::optional<std::pair<fs::path, fs::path>> find_git_dir_upwards(const fs::path& start) {
  std::error_code ec;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const fs::path dot = dir / ".git";
    if (fs::is_directory(dot, ec)) return std::pair{dir, dot};
    if (fs::exists(dot, ec)) {
      auto text = trimmed_file(dot);
      // A `.git` entry that is neither a folder nor a readable `gitdir:` file ends the search
      // here; parent folders are not tried.
      if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
      const std::string_view rest = common::ascii::trim(std::string_view(*text).substr(7));
      if (rest.empty()) return std::nullopt;
      return std::pair{dir, relative_to(dir, rest)};
    }
    // The parent of a filesystem root is the root itself, so without this test the walk would
    // never end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

GitCheckoutInfo read_git_head_and_origin(std::string_view dir) {
  GitCheckoutInfo info;
  const std::string_view t = common::ascii::trim(dir);
  if (t.empty()) return info;
  const fs::path p = path_norm::canonicalize_lenient(fs::path(std::string(t)));
  info.path = path_to_clean_string(p);
  auto found = find_git_dir_upwards(p);
  const fs::path root = found ? found->first : p;
  info.root = path_to_clean_string(root);
  info.key = path_norm::path_match_key(root);
  info.is_git = found.has_value();
  if (!found) return info;
  const fs::path& git_dir = found->second;
  // The prefix is 16 characters long, so `ref: refs/heads/feature/a` gives `feature/a`. A detached
  // HEAD holds a commit id and leaves the branch empty.
  if (auto head = trimmed_file(git_dir / "HEAD"); head && head->rfind("ref: refs/heads/", 0) == 0)
    info.branch = common::utf8::lossy(head->substr(16));
  fs::path common_dir = git_dir;
  // A linked worktree has its own HEAD but shares the config of the main repository, and
  // `commondir` names that folder, often relative to the git folder.
  if (auto c = trimmed_file(git_dir / "commondir"); c && !c->empty())
    common_dir = relative_to(git_dir, *c);
  info.github_repo = origin_slug(common_dir / "config");
  return info;
}

}  // namespace dorv::block_bad_cmd
