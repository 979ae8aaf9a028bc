/*
 * Answers a worktree-create event by reserving a folder, picking a free branch and running `git
 * worktree add`, and a worktree-remove event by running `git worktree remove` on a path under the
 * managed folders. Creation goes through consent, payload, managed root, repository, folder,
 * branch and base commit in that order, and a failure at one of these steps ends the handler with
 * one line on standard error and exit code 1. Standard output gets nothing from this code but the
 * path of the new folder. The naming helpers reduce free text to a single path component, and the
 * reservation relies on mkdir failing for an existing name, not on a look beforehand.
 */
#include "hooks/block_bad_cmd/worktree_hooks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/quote.hpp"
#include "common/read_file.hpp"
#include "core/main/home.hpp"
#include "entry/main/run_capture.hpp"
#include "guards/worktrees/consent.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "hooks/block_bad_cmd/project_hooks.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxOrdinal = 10000;

// Returns 1, the handlers' failure exit code, so that a handler can report and leave in one
// statement.
int fail_line(std::string_view message) {
  const std::string line = fmt::format("[dorv worktree] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

constexpr std::string_view kReserved = "\"*/:<>?\\|";

// The characters that cannot stand in a folder name: controls (C0, DEL, and C1 in UTF-8, the
// bytes C2 80 to C2 9F) and the reserved nine. Other UTF-8 text is kept.
std::string replace_special(std::string_view text, bool white_space_too, bool& found) {
  std::string out;
  found = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 32 || c == 127 || c1 || kReserved.find(text[i]) != std::string_view::npos ||
        (white_space_too && common::ascii::is_space(text[i]))) {
      found = true;
      out += '-';
      // A C1 control is two bytes but gives one "-", so its second byte is skipped here: "a", C2,
      // 85, "b" becomes "a-b".
      if (c1) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Runs git in `dir`; the trimmed output, or the error text.
common::Result<std::string> git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = main::run_command_capturing_output(argv, dir);
  // A git that could not be started and one that exited with a non-zero code both come back as
  // errors, so callers need to test only the result.
  if (!r) return std::unexpected(r.error());
  std::string out(common::ascii::trim(r->output));
  if (r->code != 0) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return common::fail(fmt::format("git {} failed (exit {}): {}", joined, r->code, out));
  }
  return out;
}

// `worktree.baseRef` of the repository's, then the user's Claude Code settings.
std::optional<std::string> base_ref_setting(const fs::path& repo) {
  std::vector<fs::path> files{repo / ".claude" / "settings.local.json",
                              repo / ".claude" / "settings.json"};
  if (auto home = main::home_dir()) files.push_back(*home / ".claude" / "settings.json");
  // The first file with a string `baseRef` decides. A file that cannot be read, is not a JSON
  // object or lacks that string is passed over, so the local settings win over the shared ones and
  // those over the user's.
  for (const auto& f : files) {
    auto text = common::read_file(f, 8 * common::kMiB);
    if (!text) continue;
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (!v.is_object()) continue;
    auto wt = v.find("worktree");
    if (wt == v.end() || !wt->is_object()) continue;
    auto ref = wt->find("baseRef");
    if (ref != wt->end() && ref->is_string()) return ref->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Works on bytes, so a two-byte character such as "é" becomes "--", and text made only of such
// characters ends in the fallback. The cut to 64 comes before the trim, so the result can be
// shorter than the limit but not longer.
std::string worktree_name_part(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64))
    out += (common::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_') ? c : '-';
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "worktree";
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

// Looser than worktree_name_part: other UTF-8 text and dots stay, there is no length limit, and
// only "-" is trimmed from the ends. " My repo: v2 " becomes "My-repo--v2", since the colon and
// the space after it each give a "-". "." and ".." are replaced because they would name an
// existing folder instead of a new one.
std::string slugify(std::string_view text) {
  bool found = false;
  std::string out = replace_special(common::ascii::trim(text), true, found);
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "work";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out == "." || out == "..") return "work";
  return out;
}

// Returns the error text, or nothing when the text is acceptable. White space passes, as slugify
// turns it into "-" later; an empty text, "." and "..", a slash or a control character is refused
// instead of being quietly rewritten.
std::optional<std::string> check_plain_component(std::string_view label, std::string_view text) {
  bool found = false;
  (void)replace_special(text, false, found);
  if (!text.empty() && text != "." && text != ".." && !found) return std::nullopt;
  return fmt::format("invalid worktree {} {}: must be one plain path component", label,
                     common::debug_quoted(text));
}

// The repeated prefixes are removed first, so a name that was already built is not doubled: slug
// "app", suffix "app-wt-fix" and ordinal 2 reduce the suffix to "wt-fix", then "fix", and give
// "app-wt-fix-2". Ordinals 0 and 1 add no number, and a blank suffix leaves the slug alone.
fs::path worktree_dir_name(const fs::path& parent, std::string_view slug, std::string_view suffix,
                           unsigned ordinal) {
  const std::string s = slugify(slug);
  std::string_view t = common::ascii::trim(suffix);
  if (t.starts_with(s + "-")) t.remove_prefix(s.size() + 1);
  if (t.starts_with("wt-")) t.remove_prefix(3);
  std::string name = t.empty() ? s : fmt::format("{}-wt-{}", s, slugify(t));
  if (ordinal >= 2) name += "-" + std::to_string(ordinal);
  return parent / name;
}

// On success the returned folder exists, is empty and was made by this call. An empty suffix is
// refused here, although worktree_dir_name accepts one.
common::Result<fs::path> reserve_worktree_dir(const fs::path& parent, std::string_view slug,
                                              std::string_view suffix) {
  if (auto e = check_plain_component("slug", slug)) return common::fail(*e);
  if (auto e = check_plain_component("suffix", suffix)) return common::fail(*e);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return common::fail(ec.message());
  for (unsigned n = 1; n <= kMaxOrdinal; ++n) {
    const fs::path p = worktree_dir_name(parent, slug, suffix, n);
    if (::mkdir(p.c_str(), 0755) == 0) return p;  // creating it is the reservation
    // Only a taken name is worth another ordinal; an error such as a missing permission would come
    // back for the next number too.
    if (errno != EEXIST)
      return common::fail(std::error_code(errno, std::system_category()).message());
  }
  return common::fail(fmt::format("no free ordinal for {} after {} attempts",
                                  worktree_dir_name(parent, slug, suffix, 1).string(),
                                  kMaxOrdinal));
}

// Looks without creating, so the answer holds only until something else takes the path;
// reserve_worktree_dir is the form that claims it. When every ordinal is taken, the first name is
// returned although it exists.
fs::path free_worktree_dir(const fs::path& parent, std::string_view slug, std::string_view suffix) {
  for (unsigned n = 1; n <= kMaxOrdinal; ++n) {
    const fs::path p = worktree_dir_name(parent, slug, suffix, n);
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a missing target still counts as taken.
    if (::lstat(p.c_str(), &st) != 0) return p;
  }
  return worktree_dir_name(parent, slug, suffix, 1);
}

common::Result<fs::path> git_common_repo_root(const fs::path& dir) {
  // Without the absolute format git may answer relative to `dir`, for example a plain ".git",
  // which has no parent path to return.
  auto out = git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return std::unexpected(out.error());
  fs::path common(*out);
  if (common.filename() == ".git") {
    if (!common.has_parent_path() || common.parent_path() == common)
      return common::fail(fmt::format("could not derive repo root from {}", common.string()));
    return common.parent_path();
  }
  // A common directory with another name, as in a bare repository such as `/srv/app.git`, has no
  // checkout around it and stands for itself.
  return common;
}

// True when git does not resolve the ref. A git that fails for another reason reads the same way,
// but `worktree add -b` still refuses a branch that exists.
bool branch_is_free(const fs::path& repo, std::string_view branch) {
  return !git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)});
}

int handle_worktree_create(std::string_view payload, const worktrees::FlagGet& flags) {
  // This first parse is lenient and serves only to find the session id. Consent is checked before
  // the payload is judged, so unreadable text goes to the check without a session, and its parse
  // error is reported only after the check has passed.
  auto v = nlohmann::json::parse(payload, nullptr, false);
  std::optional<std::string> session;
  if (v.is_object())
    if (auto s = v.find("session_id"); s != v.end() && s->is_string())
      session = s->get<std::string>();
  if (auto refusal = worktrees::check_worktree_consent(session, flags)) return fail_line(*refusal);
  nlohmann::json p;
  try {
    p = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    return fail_line(fmt::format("unreadable payload: {}", e.what()));
  }
  if (!p.is_object() || !p.contains("cwd") || !p["cwd"].is_string())
    return fail_line("the payload has no cwd");
  const fs::path cwd(p["cwd"].get<std::string>());
  std::string name = "worktree";
  if (auto n = p.find("name"); n != p.end() && n->is_string()) name = n->get<std::string>();
  auto root = worktrees::managed_worktrees_root();
  if (!root) return fail_line("no home directory, so no ~/.dorv/worktrees");
  auto repo = git_common_repo_root(cwd);
  if (!repo) return fail_line(repo.error().message());
  const bool head_mode = base_ref_setting(*repo) == std::optional<std::string>("head");
  const std::string slug = worktree_name_part(repo->filename().string());
  const std::string suffix = worktree_name_part(name);
  auto folder = reserve_worktree_dir(*root, slug, suffix);
  if (!folder)
    return fail_line(fmt::format("cannot reserve a worktree under ~/.dorv/worktrees: {}",
                                 folder.error().message()));
  std::optional<std::string> branch;
  // Suffix "fix" tries "worktree-fix", then "worktree-fix-2" up to "worktree-fix-100". The number
  // is independent of the folder's ordinal, so the two can differ.
  for (unsigned n = 1; n <= 100 && !branch; ++n) {
    const std::string b = n == 1 ? "worktree-" + suffix : fmt::format("worktree-{}-{}", suffix, n);
    if (branch_is_free(*repo, b)) branch = b;
  }
  if (!branch) return fail_line(fmt::format("every worktree-{} branch name is taken", suffix));
  std::string base;
  if (!head_mode)
    if (auto r = git(*repo, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
        r && !r->empty())
      base = *r;
  // Reached in head mode or when the clone has no `origin/HEAD`. The commit is read in `cwd`,
  // because a linked worktree has its own HEAD, while the add below runs in the repository root.
  if (base.empty()) {
    auto h = git(cwd, {"rev-parse", "HEAD"});
    base = h && !h->empty() ? *h : "HEAD";
  }
  // git accepts an existing target folder as long as it is empty, which is the state the
  // reservation leaves it in.
  if (auto r = git(*repo, {"worktree", "add", "-b", *branch, folder->string(), base}); !r)
    return fail_line(fmt::format("git worktree add failed: {}", r.error().message()));
  const std::string line = folder->string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

int handle_worktree_remove(std::string_view payload) {
  nlohmann::json p;
  try {
    p = nlohmann::json::parse(payload);
  } catch (const std::exception& e) {
    return fail_line(fmt::format("unreadable payload: {}", e.what()));
  }
  if (!p.is_object() || !p.contains("worktree_path") || !p["worktree_path"].is_string())
    return fail_line("the payload has no worktree_path");
  const std::string path = p["worktree_path"].get<std::string>();
  auto home = main::home_dir();
  if (!home) return fail_line("no home directory, so no worktree root");
  // The path comes from the payload, so it is compared with the two managed folders before any git
  // command runs on it.
  if (!path_within_any(path, {*home / ".dorv" / "worktrees", *home / ".dorv" / "tmp-wt"}))
    return fail_line(fmt::format("{} is not under dorv's worktree root; leaving it alone", path));
  auto repo = git_common_repo_root(fs::path(path));
  if (!repo) return fail_line(repo.error().message());
  // Runs from the repository root, not from the folder being removed. Without `--force` git
  // refuses a worktree with modified or untracked files, which is then kept and reported.
  if (auto r = git(*repo, {"worktree", "remove", path}); !r)
    return fail_line(fmt::format("kept {}: {}", path, r.error().message()));
  return 0;
}

}  // namespace dorv::block_bad_cmd
