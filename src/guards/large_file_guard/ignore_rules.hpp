#pragma once
// The ignore files a walk outside the git index honours, as git and the usual search tools read
// them: `.ignore` everywhere, and inside a git work tree also `.gitignore`, `.git/info/exclude`
// and the global excludes file; the files of parent folders apply as well. Later and deeper
// rules win; a `!` rule takes a path back.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv::large_file_guard {

struct IgnoreRule {
  std::vector<std::string> segments;  // the pattern split at "/"; "**" spans folders
  bool negate = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole path below the rule's folder
};

// The rules of one ignore file's text.
std::vector<IgnoreRule> parse_ignore_text(std::string_view text);
// Whether one rule matches a path relative to the folder of its file ("a/b/c").
bool rule_matches(const IgnoreRule& rule, std::string_view relative, bool is_dir);

class IgnoreMatcher {
 public:
  // Rules for a walk of `root`: the parents' ignore files and, in a work tree, git's own.
  explicit IgnoreMatcher(const std::filesystem::path& root);
  // The path lies under the root; folders are asked before their entries.
  bool ignored(const std::filesystem::path& path, bool is_dir);

 private:
  struct Layer {
    std::filesystem::path dir;
    std::vector<IgnoreRule> rules;
  };
  const std::vector<IgnoreRule>& rules_of(const std::filesystem::path& dir);
  bool in_work_tree(const std::filesystem::path& dir) const;

  std::filesystem::path root_;
  std::filesystem::path git_top_;  // empty outside a work tree
  std::vector<Layer> base_;        // global excludes, info/exclude, parents of the root
  std::unordered_map<std::string, std::vector<IgnoreRule>> cache_;
};

}  // namespace dorv::large_file_guard
