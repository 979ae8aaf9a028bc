#pragma once
// Whether a branch's work has landed on the default branch, by git's ancestry and by a patch
// match against single default-branch commits (squash and rebase merges leave no ancestry).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

std::optional<std::string> resolve_default_branch(const std::filesystem::path& dir);
std::optional<std::string> current_branch(const std::filesystem::path& dir);
std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view prefix,
                                                                  std::string_view line);
std::vector<std::pair<std::string, std::string>> list_refs(const std::filesystem::path& dir,
                                                           std::string_view prefix);
Tri is_ancestor_or_same(const std::filesystem::path& dir, const std::string& ancestor,
                        const std::string& descendant);
struct AheadOfDefault {
  std::string default_branch;
  std::string merge_base;
  std::uint64_t ahead = 0;
};
std::optional<AheadOfDefault> ahead_of_default(const std::filesystem::path& dir,
                                               const std::string& tip);
struct DirtyStatus {
  Tri tracked = Tri::Unknown;
  Tri untracked = Tri::Unknown;
};
DirtyStatus probe_dirty_status(const std::filesystem::path& dir);
std::string normalize_patch(std::string_view diff);
std::optional<std::string> commit_patch_fingerprint(const std::filesystem::path& dir,
                                                    const std::string& commit);
using FingerprintMemo = std::map<std::string, std::optional<std::string>>;
std::optional<std::string> cached_commit_patch_fingerprint(FingerprintMemo& memo,
                                                           const std::filesystem::path& dir,
                                                           const std::string& commit);
using FingerprintSource = std::function<std::optional<std::string>(const std::string& commit)>;
Tri find_patch_match(const std::filesystem::path& dir, const std::string& tip,
                     const FingerprintSource& fingerprint);

// A full hexadecimal object id (40 or 64 digits): only such a value from outside (`gh`) is ever
// passed to git, so it can never be read as an option or a revision expression.
bool is_hex_object_id(std::string_view text);

}  // namespace dorv::worktrees
