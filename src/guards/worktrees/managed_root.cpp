/*
 * Locates the managed worktree folder, checks path lists printed by git, and builds the note about
 * the branch a checkout is on. The note reads the current branch, runs the branch inventory for
 * that one name with a pull-request lookup bound to it, and words the result by the row's class.
 * Whatever cannot be determined on the way yields no note instead of an error.
 */
#include "guards/worktrees/managed_root.hpp"

#include <fmt/format.h>

#include "core/main/home.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/pr_records.hpp"

namespace dorv::worktrees {

std::optional<std::filesystem::path> managed_worktrees_root() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "worktrees";
}

// A piece runs to the next NUL or to the end of the text, so an unterminated last piece is still
// read, and empty text gives an empty list. Pieces "a" and "b/" are both kept; "a" followed by
// "../b" gives an error and no list at all.
common::Result<std::vector<std::filesystem::path>> parse_nul_path_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const auto refuse = [&] {
      // The debug format quotes and escapes the piece, so control characters do not enter the
      // message raw.
      return common::fail(fmt::format("invalid path in git output: {:?}", piece));
    };
    // U+FFFD marks bytes that did not decode.
    if (piece.empty() || piece.find("\xEF\xBF\xBD") != std::string_view::npos) return refuse();
    const std::filesystem::path p{std::string(piece)};
    // On POSIX "C:x" is an ordinary relative name to std::filesystem, so a drive prefix has to be
    // matched by hand.
    const bool drive = piece.size() >= 2 && piece[1] == ':' &&
                       ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
    if (p.is_absolute() || p.has_root_path() || drive) return refuse();
    for (const auto& c : p) {
      const auto& n = c.native();
      if (n.empty()) continue;  // the trailing separator of a directory ("a/b/")
      if (n == "." || n == "..") return refuse();
    }
    out.push_back(p);
  }
  return out;
}

std::function<std::optional<std::vector<PrRecord>>(const std::filesystem::path&)>
current_branch_prs_callback(const std::filesystem::path& dir) {
  auto branch = current_branch(dir);
  // The branch is captured by value: later calls ask about that name even if the checkout has
  // moved on or another directory is passed.
  return [branch](const std::filesystem::path& d) -> std::optional<std::vector<PrRecord>> {
    if (!branch) return std::nullopt;
    return list_branch_prs(d, *branch, std::chrono::seconds(4));
  };
}

std::optional<std::string> branch_hygiene_nudge(const std::filesystem::path& dir) {
  auto branch = current_branch(dir);
  if (!branch) return std::nullopt;
  InventoryOptions options;
  options.pr_lookup = current_branch_prs_callback(dir);
  // Answers "unknown" at once, so this probe costs the note no lookup.
  options.delete_on_merge_probe = [](const std::filesystem::path&) -> std::optional<bool> {
    return std::nullopt;
  };
  auto inv = inspect_branches(dir, std::set<std::string>{*branch}, options);
  if (!inv) return std::nullopt;
  for (const auto& row : inv->branches) {
    if (row.location != BranchLocation::Current) continue;
    if (row.action == BranchClass::retire)
      return fmt::format(
          "dorv branch hygiene: this checkout is still on `{}`, which has already landed ({}). "
          "Before starting new work, run `{}` to switch back to `{}`, fast-forward it, and delete "
          "the landed branch and its origin copy. If you keep the branch on purpose, tell the "
          "user why.",
          row.name, row.reason, "\"$DORV_EXE\" gc branches --retire", inv->default_branch);
    if (row.action == BranchClass::follow_up)
      return fmt::format(
          "dorv branch hygiene: this checkout is on `{}`, which has {}: that work is not on `{}`. "
          "Open a new PR for it (or tell the user why not) before the branch is forgotten.",
          row.name, row.reason, inv->default_branch);
    // The current branch was found but its class calls for no note, so the search ends.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dorv::worktrees
