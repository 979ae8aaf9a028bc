#include "guards/block_bad_cmd_claude_worktrees/claude_worktrees.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_claude_worktrees {

namespace fs = std::filesystem;
namespace ro = block_bad_cmd_rm_override;
using shell_ast::ShellCommand;

namespace {

std::vector<std::string_view> split_parts(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    parts.push_back(p.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

// Index of the first ".claude" part directly followed by "worktrees".
std::optional<std::size_t> claude_worktrees_index(const std::vector<std::string_view>& parts) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == ".claude" && parts[i + 1] == "worktrees") return i;
  return std::nullopt;
}

// Indexes of the positional words; the listed options take the next word as their value.
std::vector<std::size_t> positional_indexes(const std::vector<std::string>& words,
                                            std::span<const std::string_view> value_options) {
  std::vector<std::size_t> out;
  bool rest = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest) {
      out.push_back(i);
    } else if (w == "--") {
      rest = true;
    } else if (w.starts_with("-")) {
      if (w.find('=') == std::string::npos &&
          std::find(value_options.begin(), value_options.end(), w) != value_options.end())
        ++i;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::string> texts(std::span<const shell_ast::ShellWord> words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

std::optional<std::string> copy_destination(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-t" || args[i] == "--target-directory") && i + 1 < args.size())
      return args[i + 1];
    if (args[i].starts_with("--target-directory=")) return args[i].substr(19);
  }
  auto pos = positional_args(args);
  if (pos.size() >= 2) return pos.back();
  return std::nullopt;
}

std::optional<std::string> powershell_target(const std::vector<std::string>& args) {
  static constexpr std::string_view kTarget[] = {"-literalpath", "-destination", "-path",
                                                 "-filepath"};
  static constexpr std::string_view kValued[] = {"-inputobject", "-type",     "-itemtype",
                                                 "-value",       "-encoding", "-name"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string l = common::ascii::lower(args[i]);
    if (std::find(std::begin(kTarget), std::end(kTarget), l) != std::end(kTarget))
      return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (std::find(std::begin(kValued), std::end(kValued), l) != std::end(kValued)) {
      ++i;
      continue;
    }
    if (l.starts_with("-")) continue;
    return args[i];
  }
  return std::nullopt;
}

std::vector<std::string> command_targets(const ShellCommand& cmd,
                                         const std::optional<std::string>& cwd) {
  std::vector<std::string> targets;
  for (const auto& r : cmd.redirects)
    if (shell_ast::command_words::classify_output_redirect(r.op, r.target) && r.target.is_literal())
      targets.push_back(r.target.text);
  const std::size_t at = shell_ast::command_words::skip_command_wrappers(cmd.words);
  if (at >= cmd.words.size() || !cmd.words[at].is_literal()) return targets;
  const std::string name = shell_ast::command_words::unquoted_basename_lower(cmd.words[at].text);
  const std::vector<std::string> args =
      texts(std::span<const shell_ast::ShellWord>(cmd.words).subspan(at + 1));
  // A word only known at run time is no target: the doubt lets the call pass.
  auto keep_known = [&](std::vector<std::string>& out, std::size_t from) {
    out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                             [&](const std::string& t) {
                               return std::any_of(
                                   cmd.words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                   cmd.words.end(),
                                   [&](const auto& w) { return !w.is_literal() && w.text == t; });
                             }),
              out.end());
  };
  const std::size_t from = targets.size();
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (is({"md", "mkdir", "touch", "tee"})) {
    for (auto& p : positional_args(args)) targets.push_back(std::move(p));
  } else if (is({"cp", "mv", "ln", "copy", "move", "rsync", "install"})) {
    if (auto d = copy_destination(args)) targets.push_back(std::move(*d));
  } else if (is({"ni", "mi", "cpi", "new-item", "out-file", "copy-item", "move-item", "set-content",
                 "add-content"})) {
    if (auto t = powershell_target(args)) targets.push_back(std::move(*t));
  } else if (name == "dd") {
    for (auto& o : dd_output_files(args)) targets.push_back(std::move(o));
  } else if (name == "git") {
    auto creation = classify_checkout_creation(cmd, cwd);
    if (auto* r = std::get_if<ResolvedCreation>(&creation)) targets.push_back(r->target);
  }
  keep_known(targets, from);
  return targets;
}

// A target inside `.claude/worktrees` is resolved lexically from the command's words, its
// redirections and its folder, so one of them names `.claude`.
bool names_claude_folder(const ShellCommand& cmd) {
  auto names = [](std::string_view t) { return t.find(".claude") != std::string_view::npos; };
  if (names(cmd.cwd.text)) return true;
  for (const auto& w : cmd.words)
    if (names(w.text)) return true;
  for (const auto& r : cmd.redirects)
    if (names(r.target.text)) return true;
  return false;
}

std::string last_part(std::string_view dir) {
  auto parts = split_parts(dir);
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts.empty() ? std::string() : std::string(parts.back());
}

std::string repo_name_for(std::string_view violation, std::string_view command_dir,
                          const std::optional<fs::path>& home) {
  auto parts = split_parts(violation);
  if (auto i = claude_worktrees_index(parts); i && *i >= 1) {
    std::string before;
    for (std::size_t k = 0; k < *i; ++k) {
      if (k) before += '/';
      before.append(parts[k]);
    }
    const bool is_home = home && fs::path(before).lexically_normal() == home->lexically_normal();
    if (!is_home) return std::string(parts[*i - 1]);
  }
  return last_part(command_dir);
}

}  // namespace

bool is_inside_claude_worktrees(std::string_view path) {
  auto parts = split_parts(path);
  auto i = claude_worktrees_index(parts);
  if (!i) return false;
  const std::size_t next = *i + 2;
  if (next >= parts.size() || parts[next].empty()) return true;
  const bool back =
      path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos;
  const char sep = back ? '\\' : '/';
  std::string entry;
  for (std::size_t k = 0; k <= next; ++k) {
    if (k) entry.push_back(sep);
    entry.append(parts[k]);
  }
  std::error_code ec;
  const bool checkout = fs::exists(fs::path(entry) / ".git", ec) && !ec;
  return !checkout;
}

std::optional<std::string> first_target_inside_claude_worktrees(
    const std::vector<std::string>& targets, std::string_view dir) {
  for (const auto& t : targets) {
    std::string resolved = shell_ast::command_words::resolve_against_cwd(dir, t);
    if (is_inside_claude_worktrees(resolved)) return resolved;
  }
  return std::nullopt;
}

std::vector<std::string> positional_args(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  bool rest = false;
  for (const auto& w : words) {
    if (!rest && w == "--") {
      rest = true;
      continue;
    }
    if (w.empty() || (!rest && w.starts_with("-"))) continue;
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> dd_output_files(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words)
    if (w.size() > 2 && w.starts_with("of=")) out.push_back(w.substr(3));
  return out;
}

std::optional<std::string> worktree_add_target(const std::vector<std::string>& words) {
  static constexpr std::string_view kValued[] = {"-b", "-B", "--reason"};
  auto pos = positional_indexes(words, kValued);
  if (pos.empty()) return std::nullopt;
  return words[pos.front()];
}

std::optional<std::string> clone_target(const std::vector<std::string>& words) {
  static constexpr std::string_view kValued[] = {"--branch",
                                                 "-b",
                                                 "--origin",
                                                 "-o",
                                                 "--depth",
                                                 "--config",
                                                 "-c",
                                                 "--template",
                                                 "--reference",
                                                 "--reference-if-able",
                                                 "--separate-git-dir",
                                                 "--filter",
                                                 "--shallow-since",
                                                 "--shallow-exclude",
                                                 "--jobs",
                                                 "-j",
                                                 "--bundle-uri"};
  auto pos = positional_indexes(words, kValued);
  if (pos.size() >= 2) return words[pos[1]];
  if (pos.empty()) return std::nullopt;
  std::string_view repo = words[pos[0]];
  while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
  if (auto p = repo.find_last_of("/:"); p != std::string_view::npos) repo.remove_prefix(p + 1);
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (repo.empty()) return std::nullopt;
  return std::string(repo);
}

CheckoutCreation classify_checkout_creation(const ShellCommand& cmd,
                                            const std::optional<std::string>& cwd) {
  const std::size_t at = shell_ast::command_words::skip_command_wrappers(cmd.words);
  if (at >= cmd.words.size()) return NoCreation{};
  const auto& program = cmd.words[at];
  if (program.is_literal() &&
      shell_ast::command_words::unquoted_basename_lower(program.text) != "git")
    return NoCreation{};
  fs::path base = cmd.cwd.is_literal() && !cmd.cwd.text.empty() ? fs::path(cmd.cwd.text)
                  : cwd                                         ? fs::path(*cwd)
                                                                : fs::path(".");
  static constexpr std::string_view kValued[] = {
      "-c",          "--git-dir",    "--work-tree",   "--namespace",
      "--list-cmds", "--config-env", "--super-prefix"};
  bool unknown_base = false;
  std::size_t i = at + 1;
  for (; i < cmd.words.size(); ++i) {
    const auto& w = cmd.words[i];
    if (!w.is_literal() || !w.text.starts_with("-")) break;
    if (w.text == "-C") {
      if (i + 1 >= cmd.words.size()) return NoCreation{};
      const auto& v = cmd.words[++i];
      if (!v.is_literal()) unknown_base = true;
      base = block_bad_cmd_cd::resolve_against(base, fs::path(v.text));
    } else if (std::find(std::begin(kValued), std::end(kValued), w.text) != std::end(kValued)) {
      ++i;
    }
  }
  const auto rest =
      std::span<const shell_ast::ShellWord>(cmd.words).subspan(std::min(i, cmd.words.size()));
  const std::vector<std::string> words = texts(rest);
  std::string kind;
  std::optional<std::string> target;
  if (words.size() >= 2 && words[0] == "worktree" && words[1] == "add") {
    kind = "git-worktree-add";
    target = worktree_add_target(std::vector<std::string>(words.begin() + 2, words.end()));
  } else if (!words.empty() && words[0] == "clone") {
    kind = "git-clone";
    target = clone_target(std::vector<std::string>(words.begin() + 1, words.end()));
  } else {
    return NoCreation{};
  }
  if (!target) return NoCreation{};
  bool indeterminate =
      !program.is_literal() || unknown_base || target->find('$') != std::string::npos;
  for (const auto& w : rest)
    if (!w.is_literal() && !w.text.empty() && target->find(w.text) != std::string::npos)
      indeterminate = true;
  if (indeterminate) return IndeterminateCreation{kind};
  return ResolvedCreation{block_bad_cmd_cd::resolve_against(base, fs::path(*target)).string(),
                          base.string(), kind};
}

std::string suggestion_hint(const WorktreeSuggestion& s) {
  std::string out = fmt::format(" Run this instead: `{}`.", s.command);
  if (s.branch)
    out += fmt::format(" If branch `{}` already exists, check it out instead: `{}`.", *s.branch,
                       s.alternative);
  return out;
}

std::string refusal_message(std::string_view violation,
                            const std::optional<WorktreeSuggestion>& suggestion) {
  return fmt::format(
      "[claude-worktrees-dir] `{}` is inside `.claude/worktrees/`, which is not a place for work: "
      "nothing there is ever reclaimed, and a checkout inside the repo is walked by every linter "
      "and build. Use a worktree only when the work needs one (#1971); then create it with `git "
      "worktree add ~/.dorv/worktrees/<repo>-wt-<name> -b <branch>` (Claude Code's own isolated "
      "agents are placed there automatically). Put notes and scratch files in the session "
      "scratchpad. To intentionally bypass this rule for this one command, set the real "
      "environment variable DORV_BAD_CMD_OVERRIDE=\"claude-worktrees-dir:<your reason for "
      "needing the raw command>\" for this tool call (not text prepended to the command itself) "
      "and re-run the exact same command unchanged.{}",
      violation, suggestion ? suggestion_hint(*suggestion) : std::string());
}

std::optional<std::string> check_claude_worktrees(
    std::string_view tool_name, const nlohmann::ordered_json* tool_input, std::string_view command,
    shell_ast::ShellDialect dialect, std::string_view cwd, const WorktreeGuardServices& services,
    const block_bad_cmd::CommandAnalyses* analyses) {
  std::optional<std::string> violation;
  std::optional<WorktreeSuggestion> suggestion;
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" ||
      tool_name == "NotebookEdit") {
    if (!tool_input || !tool_input->is_object()) return std::nullopt;
    for (const char* key : {"file_path", "notebook_path", "path"}) {
      auto it = tool_input->find(key);
      if (it == tool_input->end() || !it->is_string()) continue;
      std::string resolved =
          shell_ast::command_words::resolve_against_cwd(cwd, it->get<std::string>());
      if (is_inside_claude_worktrees(resolved)) violation = std::move(resolved);
      break;
    }
    if (!violation) return std::nullopt;
  } else {
    if (!block_bad_cmd::is_shell_tool_name(tool_name) || common::ascii::trim(command).empty())
      return std::nullopt;
    // The managed root and the home are needed only by a command; most calls are not one.
    const auto root = worktrees::managed_worktrees_root();
    std::optional<fs::path> home;
    if (root) home = root->parent_path().parent_path();
    const std::optional<std::string> home_text =
        home ? std::optional(home->string()) : std::nullopt;
    block_bad_cmd::CommandAnalyses own;
    const auto& parsed =
        (analyses ? *analyses : own).get(command, dialect, std::string(cwd), home_text);
    const bool cwd_names_claude = cwd.find(".claude") != std::string_view::npos;
    for (const auto& cmd : parsed.commands) {
      if (!cwd_names_claude && !names_claude_folder(cmd)) continue;
      const std::string dir =
          cmd.cwd.is_literal() && !cmd.cwd.text.empty() ? cmd.cwd.text : std::string(cwd);
      auto hit = first_target_inside_claude_worktrees(command_targets(cmd, std::string(cwd)), dir);
      if (!hit) continue;
      violation = std::move(hit);
      if (root && services.suggest_worktree)
        suggestion =
            services.suggest_worktree(cmd, cwd, *root, repo_name_for(*violation, dir, home));
      break;
    }
    if (!violation) return std::nullopt;
  }
  if (services.check_override) {
    if (auto reason = services.check_override(kRuleId)) {
      block_bad_cmd::append_hook_log(fmt::format(
          "BAD_CMD_OVERRIDE accepted rule={} reason={} path={}", kRuleId, *reason, *violation));
      return std::nullopt;
    }
  }
  return refusal_message(*violation, suggestion);
}

}  // namespace dorv::block_bad_cmd_claude_worktrees
