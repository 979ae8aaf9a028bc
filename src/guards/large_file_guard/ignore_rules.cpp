/*
 * Decides whether a path is ignored by collecting glob rules from ignore files and letting the
 * last matching rule win. parse_ignore_text turns text into rule segments, and match_from compares
 * them with a path split the same way. The IgnoreMatcher constructor loads the rules from above
 * the root once, while rules_of reads and caches those of the root and the folders below it on
 * first use. A missing or unreadable ignore file counts as one without rules.
 */
#include "guards/large_file_guard/ignore_rules.hpp"

#include <fnmatch.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/read_file.hpp"

namespace dorv::large_file_guard {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIgnoreFileCap = 1 << 20;

// Drops empty parts, so "/a//b/" gives a and b. The loop runs one step past the end to store a
// last part that has no slash after it.
std::vector<std::string> split_slashes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '/') {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Both sides must be used up for a match, so the pattern a does not match a/b.
bool match_from(const std::vector<std::string>& pat, std::size_t i,
                const std::vector<std::string>& path, std::size_t j) {
  if (i == pat.size()) return j == path.size();
  if (pat[i] == "**") {
    for (std::size_t k = j; k <= path.size(); ++k)
      if (match_from(pat, i + 1, path, k)) return true;
    return false;
  }
  // fnmatch sees one part at a time, so "*" cannot cross a slash even with flags 0.
  return j < path.size() && ::fnmatch(pat[i].c_str(), path[j].c_str(), 0) == 0 &&
         match_from(pat, i + 1, path, j + 1);
}

std::vector<IgnoreRule> read_rules(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto text = common::read_file(file, kIgnoreFileCap);
  if (!text) return {};
  return parse_ignore_text(*text);
}

// core.excludesFile of the user's git configuration, else git's default location.
fs::path global_excludes_file() {
  auto home = common::env::get_nonempty("HOME");
  if (home) {
    if (auto text = common::read_file(fs::path(*home) / ".gitconfig", kIgnoreFileCap)) {
      bool in_core = false;
      std::string_view rest = *text;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = common::ascii::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with("[")) {
          // A header with a subsection, such as [core "x"], is not equal to core and switches
          // in_core off.
          in_core = common::ascii::iequals(common::ascii::trim(line.substr(1, line.find(']') - 1)),
                                           "core");
          continue;
        }
        auto eq = line.find('=');
        if (!in_core || eq == std::string_view::npos) continue;
        if (!common::ascii::iequals(common::ascii::trim(line.substr(0, eq)), "excludesfile"))
          continue;
        std::string value(common::ascii::trim(line.substr(eq + 1)));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        // substr(1) keeps the slash, so "~/ign" becomes the home folder followed by "/ign".
        if (value.starts_with("~/")) value = *home + value.substr(1);
        // The first value that is not empty ends the search; an empty one lets it run on towards
        // the defaults below.
        if (!value.empty()) return value;
      }
    }
  }
  if (auto xdg = common::env::get_nonempty("XDG_CONFIG_HOME")) return fs::path(*xdg) / "git/ignore";
  if (home) return fs::path(*home) / ".config/git/ignore";
  return {};
}

}  // namespace

std::vector<IgnoreRule> parse_ignore_text(std::string_view text) {
  std::vector<IgnoreRule> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go, except one with a backslash before it.
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    IgnoreRule rule;
    if (line.front() == '!') {
      rule.negate = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    // The trailing slash must go before the slash test below, or "build/" would count as anchored
    // and no longer match at any depth.
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      while (!line.empty() && line.back() == '/') line.pop_back();
    }
    // A lone "!" or "/" leaves no pattern.
    if (line.empty()) continue;
    rule.anchored = line.find('/') != std::string::npos;
    rule.segments = split_slashes(line);
    if (rule.segments.empty()) continue;
    // Without a slash a pattern matches at any depth.
    if (!rule.anchored) rule.segments.insert(rule.segments.begin(), "**");
    out.push_back(std::move(rule));
  }
  return out;
}

// Tests just this path: "build/" matches the folder build but not build/x.c.
bool rule_matches(const IgnoreRule& rule, std::string_view relative, bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  return match_from(rule.segments, 0, split_slashes(relative), 0);
}

IgnoreMatcher::IgnoreMatcher(const fs::path& root) : root_(root.lexically_normal()) {
  std::error_code ec;
  for (fs::path d = root_;; d = d.parent_path()) {
    // An entry of any kind counts, as .git is a plain file in a linked work tree.
    if (fs::exists(fs::symlink_status(d / ".git", ec))) {
      git_top_ = d;
      break;
    }
    // An absolute path ends at its root, which is its own parent; a relative one ends empty.
    if (d == d.parent_path() || d.empty()) break;
  }
  if (!git_top_.empty()) {
    if (auto global = global_excludes_file(); !global.empty())
      base_.push_back({git_top_, read_rules(global)});
    // Added after the global rules so that it can override them.
    base_.push_back({git_top_, read_rules(git_top_ / ".git" / "info" / "exclude")});
  }
  std::vector<fs::path> parents;
  for (fs::path d = root_; d != d.parent_path() && !d.empty();) {
    d = d.parent_path();
    parents.push_back(d);
  }
  // Collected from the inside out and applied in reverse, so nearer folders come later and win.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    Layer layer{*it, {}};
    if (in_work_tree(*it)) layer.rules = read_rules(*it / ".gitignore");
    auto extra = read_rules(*it / ".ignore");
    // Rules from .ignore follow those of .gitignore and therefore override them within one folder.
    layer.rules.insert(layer.rules.end(), extra.begin(), extra.end());
    if (!layer.rules.empty()) base_.push_back(std::move(layer));
  }
}

bool IgnoreMatcher::in_work_tree(const fs::path& dir) const {
  if (git_top_.empty()) return false;
  auto rel = dir.lexically_relative(git_top_);
  // The top folder itself gives "." and counts as inside.
  return !rel.empty() && *rel.begin() != "..";
}

// Folders without rules are cached too, so each is read once per matcher. The returned reference
// survives later insertions, because unordered_map does not move its elements when it grows.
const std::vector<IgnoreRule>& IgnoreMatcher::rules_of(const fs::path& dir) {
  auto [it, fresh] = cache_.try_emplace(dir.string());
  if (fresh) {
    if (in_work_tree(dir)) it->second = read_rules(dir / ".gitignore");
    auto extra = read_rules(dir / ".ignore");
    it->second.insert(it->second.end(), extra.begin(), extra.end());
  }
  return it->second;
}

// Does not check whether a parent folder is ignored, so a walk must not descend into a folder for
// which this returned true.
bool IgnoreMatcher::ignored(const fs::path& path, bool is_dir) {
  bool result = false;
  auto apply = [&](const fs::path& dir, const std::vector<IgnoreRule>& rules) {
    if (rules.empty()) return;
    const std::string rel = path.lexically_relative(dir).generic_string();
    // No early exit: a later "!" rule may still turn the result back.
    for (const auto& r : rules)
      if (rule_matches(r, rel, is_dir)) result = !r.negate;
  };
  for (const auto& layer : base_) apply(layer.dir, layer.rules);
  const fs::path rel = path.parent_path().lexically_relative(root_);
  fs::path dir = root_;
  apply(dir, rules_of(dir));
  // For a/b/x.c this applies the rules of a, then of a/b; a path directly in the root gives "."
  // and needs no more than the root's rules.
  if (rel != ".")
    for (const auto& part : rel) {
      dir /= part;
      apply(dir, rules_of(dir));
    }
  return result;
}

}  // namespace dorv::large_file_guard
