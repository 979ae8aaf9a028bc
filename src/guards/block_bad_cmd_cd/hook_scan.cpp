/*
 * Gathers the hook commands declared in a repository's and a user's JSON settings and picks out
 * those whose result depends on the working directory. find_cwd_sensitive_hooks drives the scan:
 * collect_repo_hook_commands walks the files in a fixed order, then each command is tested by text
 * patterns and, for relative script paths, by parsing it as shell. A settings file that cannot be
 * read or parsed adds nothing, and no state is kept between calls.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd_cd {

namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> read_json(const Path& p) {
  auto text = common::read_file(p, 16 << 20);
  if (!text) return std::nullopt;
  // The false argument turns off the parser's exceptions, so malformed JSON comes back as a
  // discarded value and ends as nullopt, just like an unreadable file.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Walks event, entry, "hooks" list and "command" in turn, skipping any node of the wrong type so
// that one malformed entry does not hide its neighbours. The caller owns `seen`, which lets two
// walks over one document list a command once.
void collect_from(const nlohmann::json& place, const Path& file, std::vector<HookCommand>& out,
                  std::vector<std::string>& seen) {
  if (!place.is_object()) return;
  for (const auto& [event, entries] : place.items()) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      auto hooks = entry.find("hooks");
      if (hooks == entry.end() || !hooks->is_array()) continue;
      for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto c = h.find("command");
        if (c == h.end() || !c->is_string()) continue;
        std::string cmd(common::utf8::trim_white_space(c->get<std::string>()));
        if (cmd.empty() || std::find(seen.begin(), seen.end(), cmd) != seen.end()) continue;
        seen.push_back(cmd);
        out.push_back({file, cmd});
      }
    }
  }
}

// Whether the repository's own hooks file declares at least one usable entry; the entries
// themselves belong to the project-hook runner.
bool repo_has_dorv_hooks(const Path& repo) {
  auto doc = read_json(repo / ".dorv" / "hooks.json");
  if (!doc || !doc->is_object()) return false;
  for (const auto& [event, entries] : doc->items()) {
    if (!entries.is_array()) continue;
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      // Here the command sits directly in the event's entry, without the nested "hooks" list that
      // collect_from expects.
      auto c = e.find("command");
      if (c != e.end() && c->is_string() &&
          !common::utf8::trim_white_space(c->get<std::string>()).empty())
        return true;
    }
  }
  return false;
}

}  // namespace

shell_ast::ParsedShellCommand split_hook_command(std::string_view command) {
  // Only the first character decides, so a leading blank would select bash; commands from
  // collect_from arrive already trimmed.
  auto dialect =
      !command.empty() && command.front() == '&' ? ShellDialect::PowerShell : ShellDialect::Bash;
  return shell_ast::words::analyze_command(command, dialect, shell_ast::ShellEnvSeed{});
}

std::vector<HookCommand> collect_repo_hook_commands(const Path& repo,
                                                    const std::optional<Path>& home) {
  // This order is the order of the result, so repository hooks come before those of the home
  // directory.
  std::vector<Path> files = {repo / ".claude" / "settings.json",
                             repo / ".claude" / "settings.local.json",
                             repo / ".codex" / "hooks.json"};
  if (home) {
    files.push_back(*home / ".claude" / "settings.json");
    files.push_back(*home / ".codex" / "hooks.json");
  }
  std::vector<HookCommand> out;
  for (const auto& f : files) {
    auto doc = read_json(f);
    if (!doc) continue;
    // Duplicates are dropped per file only: a command declared in two files is returned once for
    // each, with its own path.
    std::vector<std::string> seen;
    if (doc->is_object()) {
      auto h = doc->find("hooks");
      if (h != doc->end()) collect_from(*h, f, out, seen);
    }
    // The events may also stand at the top level of the document. A "hooks" object already walked
    // above is passed over here, because its value is not an array.
    collect_from(*doc, f, out, seen);
  }
  return out;
}

// All three pieces must occur: `git rev-parse --show-superproject-working-tree || pwd` matches,
// while the same lookup without a `||` fallback does not.
bool is_superproject_lookup(std::string_view command) {
  std::string l = common::ascii::lower(command);
  return l.find("--show-superproject-working-tree") != std::string::npos &&
         l.find("||") != std::string::npos && l.find("rev-parse") != std::string::npos;
}

bool is_project_marker_walk(std::string_view command) {
  // Lowercasing lets `$PWD` and `${PWD}` match the patterns below, which must therefore stay in
  // lower case.
  std::string l = common::ascii::lower(command);
  bool pwd = l.find("$pwd") != std::string::npos || l.find("${pwd}") != std::string::npos;
  bool marker = l.find("pyproject.toml") != std::string::npos ||
                l.find("package.json") != std::string::npos ||
                l.find("cargo.toml") != std::string::npos || l.find(".git") != std::string::npos;
  return pwd && l.find("dirname") != std::string::npos && marker;
}

// Either slash or a drive letter with a colon counts on every platform, so `C:\x` is absolute even
// where std::filesystem says otherwise.
bool looks_absolute(std::string_view t) {
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  if (t.size() >= 2 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) &&
      t[1] == ':')
    return true;
  return Path(std::string(t)).is_absolute();
}

// Options, URLs and words led by a variable or `~` are ruled out first; what remains needs a slash
// and must not be absolute. So `tools/check.py` qualifies, but `python` and `/opt/check.py` do
// not.
bool is_relative_script_word(std::string_view word) {
  if (!word.empty() && word[0] == '-') return false;
  if (word.find("://") != std::string_view::npos) return false;
  std::string w = strip_matching_quotes(word);
  if (w.empty() || w[0] == '$' || w[0] == '%' || w[0] == '~') return false;
  if (w.find_first_of("/\\") == std::string::npos) return false;
  return !looks_absolute(w);
}

bool is_cwd_sensitive_hook(std::string_view command) {
  if (is_superproject_lookup(command)) return true;
  auto parsed = split_hook_command(command);
  if (parsed.commands.empty()) return false;
  const auto& first = parsed.commands.front();
  if (!first.words.empty()) {
    std::size_t look = 0;
    bool anchors = true;
    // After a leading `cd` the target is the word that can anchor the hook. A bare `cd` names no
    // target, so it anchors nothing and the word scan still runs.
    if (shell_ast::command_words::unquoted_basename_lower(first.words[0].text) == "cd") {
      if (first.words.size() < 2) {
        anchors = false;
      } else {
        look = 1;
      }
    }
    if (anchors) {
      // The source spelling is preferred to the parsed text, which stands in when there are fewer
      // sources than words. In `cd "$CLAUDE_PROJECT_DIR" && python tools/x.py` the variable name
      // is found here, so the later relative path does not count.
      const auto& w =
          look < first.word_sources.size() ? first.word_sources[look] : first.words[look].text;
      if (w.find("CLAUDE_PROJECT_DIR") != std::string::npos ||
          w.find("DORV_PROJECT_DIR") != std::string::npos ||
          looks_absolute(strip_matching_quotes(w)))
        return false;
    }
  }
  for (const auto& c : parsed.commands) {
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const std::string& w = i < c.word_sources.size() ? c.word_sources[i] : c.words[i].text;
      if (is_relative_script_word(w)) return true;
    }
  }
  return false;
}

CwdHookScan find_cwd_sensitive_hooks(const Path& repo, const std::optional<Path>& home) {
  CwdHookScan scan;
  scan.has_dorv_hooks = repo_has_dorv_hooks(repo);
  // The lists overlap: a superproject lookup is also cwd-sensitive, since is_cwd_sensitive_hook
  // tests for it first. The repository's own dorv hooks do not set any_hooks.
  for (auto& h : collect_repo_hook_commands(repo, home)) {
    scan.any_hooks = true;
    if (is_cwd_sensitive_hook(h.command)) scan.cwd_sensitive.push_back(h);
    if (is_superproject_lookup(h.command)) scan.superproject_lookups.push_back(h);
    if (is_project_marker_walk(h.command)) scan.project_marker_walks.push_back(h);
  }
  return scan;
}

std::optional<std::string> describe_first_sensitive_hook(const CwdHookScan& scan) {
  if (scan.cwd_sensitive.empty()) return std::nullopt;
  const auto& h = scan.cwd_sensitive.front();
  return quote_command_for_message(h.command) + " in " + path_norm::display_path_slashes(h.file);
}

}  // namespace dorv::block_bad_cmd_cd
