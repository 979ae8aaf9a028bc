// The hook health check and its lint families.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/codex_trust.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/toml.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "hooks/hook_health/codex_trust.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::hook_health::codex_trust {

using Json = nlohmann::ordered_json;

namespace {

// 16u << 20 is 16,777,216 bytes (16 MiB). It is the limit handed to read_file for the hook files
// and for Codex's config.toml alike.
constexpr std::size_t kMaxFile = 16u << 20;

std::string kind_name(HookAgent a) {
  return a == HookAgent::claude ? "Claude Code" : "Codex";
}

// The separator is written only once `out` holds text, so an empty set gives an empty string. Set
// order makes the result the same from run to run.
std::string join(const std::set<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// The error_code overload keeps a bad path from throwing. A path that can't be examined counts as
// not regular, so callers skip it without a warning.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Adds one file's results to the agent's running summary in the order the files are read.
// `into.agent` is left alone, so the caller has to set it first.
void append(HookSourceSummary& into, HookSourceSummary&& from) {
  for (auto& h : from.hooks) into.hooks.push_back(std::move(h));
  for (auto& w : from.warnings) into.warnings.push_back(std::move(w));
  for (auto& f : from.parse_failures) into.parse_failures.push_back(std::move(f));
}

// Turns the parser's exception into an empty optional so that a broken config can't end the health
// check. `error` may be null when the caller has no use for the description.
std::optional<toml::table> parse_toml(std::string_view text, std::string* error) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) *error = std::string(e.description());
    return std::nullopt;
  }
}

// The stdin-bug cluster of Claude Code's Windows hooks, and the duplicate it was folded into.
constexpr const char* kStdinIssue = "https://github.com/anthropics/claude-code/issues/87289";
constexpr const char* kStdinDuplicate = "https://github.com/anthropics/claude-code/issues/46177";

// Compares the sets of matchers of active hooks, so it gives a meaningful answer only after
// check_hook_health has settled the `active` flags of the Codex hooks. Claude hooks keep their
// default of true.
std::vector<std::string> parity_warnings(const HookHealthReport& r) {
  std::vector<std::string> out;
  auto active = [](const HookSourceSummary& s) {
    std::set<std::string> m;
    for (const auto& h : s.hooks)
      if (h.active) m.insert(h.matcher);
    return m;
  };
  const auto claude = active(r.claude), codex = active(r.codex);
  if (!claude.empty() && codex.empty())
    out.push_back(
        "Claude PreToolUse hooks exist, but Codex PreToolUse hooks are missing or inactive. Run "
        "`dorv --fix-hooks`.");
  else if (claude.empty() && !r.codex.hooks.empty())
    out.push_back(
        "Codex PreToolUse hooks exist, but Claude PreToolUse hooks are missing or inactive. Run "
        "`dorv --fix-hooks`.");
  // A Codex matcher of `*` is taken to cover whatever Claude lists. With Claude {Bash, Edit}, a
  // Codex set of {*} gives no warning, while {Bash} gives one that names both sets.
  if (!claude.empty() && !codex.empty() && claude != codex && !codex.contains("*"))
    out.push_back(
        "Claude and Codex PreToolUse hook matchers differ (Claude: " + join(claude, ", ") +
        "; Codex: " + join(codex, ", ") + "). Run `dorv --fix-hooks`.");
  return out;
}

}  // namespace

std::string_view agent_name(HookAgent a) {
  return a == HookAgent::claude ? "Claude" : "Codex";
}

// The comparison is textual: neither path is resolved or normalised, so `a/./b` and `a/b` differ.
// It serves to tell whether a hook came from the repository's own file and to drop a repeated
// config path.
bool paths_equal_ignore_case(const fs::path& a, const fs::path& b) {
  const std::string x = common::utf8::lossy(a.string()), y = common::utf8::lossy(b.string());
  return x.size() == y.size() && common::ascii::iequals(x, y);
}

// The project key and the path half of hook state keys both go through this one function. If one
// side used another rule, the lookups in the Codex config would stop matching.
std::string codex_project_key(std::string_view path) {
  return dorv::codex_trust::normalize_path_key(path);
}

// The literal is the four characters `\\?\`. A key matches either when its normalised form equals
// the project key, or when the rest after the prefix does once its slashes are turned:
// `\\?\C:\src\app` becomes `C:/src/app`. The second comparison respects case.
bool is_extended_project_key(std::string_view key, std::string_view project_key) {
  if (!key.starts_with("\\\\?\\")) return false;
  if (codex_project_key(key) == project_key) return true;
  std::string rest(key.substr(4));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest == project_key;
}

// Both indexes count from zero, so the second handler of the first group ends in
// `:pre_tool_use:0:1`. The path is written as given; differences in spelling are dealt with in
// hook_state_is_trusted.
std::string hook_state_key(const fs::path& source, std::size_t group, std::size_t handler) {
  return common::utf8::lossy(source.string()) + ":pre_tool_use:" + std::to_string(group) + ":" +
         std::to_string(handler);
}

// Only the part before the first mark is normalised, and the indexes after it are carried over as
// text. A key without the mark comes back unchanged, so it can match only an identical key.
std::string normalize_hook_state_key(std::string_view key) {
  constexpr std::string_view mark = ":pre_tool_use:";
  const auto at = key.find(mark);
  if (at == std::string_view::npos) return std::string(key);
  return codex_project_key(key.substr(0, at)) + std::string(mark) +
         std::string(key.substr(at + mark.size()));
}

// The exact lookup comes first because it is cheap. The fallback normalises both sides, so a state
// key that spells the same path differently can still match, provided the group and handler
// indexes agree.
bool hook_state_is_trusted(const std::set<std::string>& trusted, std::string_view key) {
  if (trusted.contains(std::string(key))) return true;
  const std::string k = normalize_hook_state_key(key);
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const std::string& t) { return normalize_hook_state_key(t) == k; });
}

// Malformed text or a missing table gives an empty set, and check_hook_health then marks the Codex
// hooks it found as inactive. Indexing a missing `hooks` or `state` yields an empty node whose
// as_table() is null, so no separate test is needed.
std::set<std::string> collect_trusted_hook_states(std::string_view config_text) {
  std::set<std::string> out;
  auto doc = parse_toml(config_text, nullptr);
  if (!doc) return out;
  const toml::table* state = (*doc)["hooks"]["state"].as_table();
  if (!state) return out;
  for (const auto& [k, v] : *state)
    if (const toml::table* t = v.as_table(); t && (*t)["trusted_hash"].is_string())
      out.insert(std::string(k.str()));
  return out;
}

// Lowercasing first lets `.CMD` and `$LastExitCode` match too. Both tests are plain substring
// searches: `run.cmd` gives true, `run.cmd; exit $LASTEXITCODE` gives false, and a hook without a
// command gives false.
bool command_needs_batch_exit_code(const std::optional<std::string>& command) {
  if (!command) return false;
  const std::string l = common::ascii::lower(*command);
  return (l.find(".cmd") != std::string::npos || l.find(".bat") != std::string::npos) &&
         l.find("$lastexitcode") == std::string::npos;
}

// Slashes are turned before the prefix test, so one test covers both spellings of the prefix.
// `\\?\C:\Repo` becomes `//?/C:/Repo`, then `C:/Repo`, and finally `c:/repo`.
std::string path_compare_key(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("//?/")) s.erase(0, 4);
  return common::ascii::lower(s);
}

// Both emptiness tests must come before front(), which is undefined on an empty vector. A blank
// command therefore gives no word, and lint_warnings passes over it.
std::optional<std::string> hook_program_word(std::string_view command) {
  auto parsed = block_bad_cmd_cd::split_hook_command(command);
  if (parsed.commands.empty() || parsed.commands.front().words.empty()) return std::nullopt;
  return parsed.commands.front().words.front().text;
}

// Failures end up in the summary and are not thrown: an unreadable file adds a warning, and
// invalid JSON adds a warning and a parse failure. Valid JSON without a usable `hooks` object just
// gives no hooks. The hooks leave here with `active` still true; check_hook_health decides it
// later for Codex.
HookSourceSummary read_pre_tool_use_hooks(const fs::path& path, HookAgent agent,
                                          bool legacy_check) {
  HookSourceSummary s;
  s.agent = agent;
  auto text = common::read_file(path, kMaxFile);
  if (!text) {
    s.warnings.push_back("could not read " + kind_name(agent) + " hook config " + path.string() +
                         ": " + std::error_code(text.error().code, std::generic_category()).message());
    return s;
  }
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    std::string m = e.what();
    if (auto p = m.find("] "); m.starts_with("[json.exception.") && p != std::string::npos)
      m.erase(0, p + 2);
    s.warnings.push_back("could not parse " + kind_name(agent) + " hook config " + path.string() +
                         ": " + m);
    s.parse_failures.push_back({path, m, agent});
    return s;
  }
  // This adds a warning but does not stop the read, because the file may also have a `hooks`
  // object, and that is the part used below.
  if (legacy_check && doc.is_object() && doc.contains("PreToolUse"))
    s.warnings.push_back("Codex hook config " + path.string() +
                         " uses legacy root-level `PreToolUse` shape that Codex ignores. Run "
                         "`dorv --fix-hooks`.");
  if (!doc.is_object() || !doc.contains("hooks") || !doc["hooks"].is_object()) return s;
  const Json& hooks = doc["hooks"];
  const Json* groups = nullptr;
  // `PreToolUse` wins when both spellings are present. `pre_tool_use` is looked at only when the
  // first is absent, not when the first has the wrong type.
  if (hooks.contains("PreToolUse"))
    groups = &hooks["PreToolUse"];
  else if (hooks.contains("pre_tool_use"))
    groups = &hooks["pre_tool_use"];
  if (!groups || !groups->is_array()) return s;
  for (std::size_t g = 0; g < groups->size(); ++g) {
    const Json& group = (*groups)[g];
    std::string matcher = "*";
    if (group.is_object() && group.contains("matcher") && group["matcher"].is_string()) {
      auto t = std::string(common::utf8::trim_white_space(group["matcher"].get<std::string>()));
      if (!t.empty()) matcher = std::move(t);
    }
    // A group without a `hooks` array is given one empty handler, so it still yields a hook, with
    // its matcher but no command. An empty `hooks` array is different: it yields no hook at all.
    const Json handlers = group.is_object() && group.contains("hooks") && group["hooks"].is_array()
                              ? group["hooks"]
                              : Json::array({Json::object()});
    for (std::size_t h = 0; h < handlers.size(); ++h) {
      PreToolUseHook hook;
      hook.matcher = matcher;
      hook.source = path;
      if (handlers[h].is_object() && handlers[h].contains("command") &&
          handlers[h]["command"].is_string())
        hook.command = handlers[h]["command"].get<std::string>();
      // These are positions in the file, counting handlers that have no command. hook_state_key
      // builds the trust key from them, so skipping an entry would shift the later ones onto the
      // wrong keys.
      hook.group_index = g;
      hook.handler_index = h;
      hook.agent = agent;
      s.hooks.push_back(std::move(hook));
    }
  }
  return s;
}

// Passes each hook's `active` flag on to the finder, so for Codex it has to run after the trust
// step. The whole summary goes over in one call.
std::vector<std::string> uv_run_warnings(const HookSourceSummary& summary) {
  std::vector<shell_ast::words::HookCommandEntry> entries;
  for (const auto& h : summary.hooks)
    entries.push_back({h.command, common::utf8::lossy(h.source.string()), h.active});
  return shell_ast::words::find_uv_run_scripts(entries, summary.agent == HookAgent::claude
                                                            ? shell_ast::words::HookHarness::Claude
                                                            : shell_ast::words::HookHarness::Codex);
}

// Each family first collects its findings in a set and then writes the messages. Several hits in
// one file therefore give one warning, and the order within a family is sorted and stable.
std::vector<std::string> lint_warnings(const fs::path& repo_root,
                                       const std::optional<fs::path>& home) {
  std::vector<std::string> out;
  const auto scan = block_bad_cmd_cd::find_cwd_sensitive_hooks(repo_root, home);
  std::set<std::string> files;
  for (const auto& h : scan.superproject_lookups) files.insert(h.file.string());
  for (const auto& f : files)
    out.push_back(
        "Hook command in " + f +
        " roots itself with `git rev-parse --show-superproject-working-tree || ...`, which never "
        "reaches its fallback: that flag exits 0 with empty output outside a submodule, so `||` "
        "does not advance, `cd \"\"` is a silent no-op, and the hook resolves its script path "
        "against whatever cwd it inherited. Replace the prefix with cd \"$CLAUDE_PROJECT_DIR\" && "
        "... (the project root where the session started; constant for the whole session, no git "
        "invocation, no submodule edge case)");
  files.clear();
  for (const auto& h : scan.project_marker_walks) files.insert(h.file.string());
  for (const auto& f : files)
    out.push_back(
        "Hook command in " + f +
        " chooses its project root by walking up from `$PWD` until it finds a marker file. That "
        "root is whichever project the shell is standing in, not the repo the hook belongs to: a "
        "session working under `.extern-repos/<name>/` walks up into that sibling checkout and "
        "runs *its* hook, and if it is Rust-backed the `uv run` there compiles it from source. "
        "Replace the prefix with cd \"$CLAUDE_PROJECT_DIR\" && ... (the repo the hook is installed "
        "in, which is what it should act on; a `$PWD` walk finds whichever project the shell "
        "happens to be standing in, including a sibling checkout under .extern-repos/)");
  const auto pairs = block_bad_cmd_cd::collect_repo_hook_commands(repo_root, home);
  std::set<std::pair<std::string, std::string>> twice;
  // Without a usable .dorv/hooks.json this family is skipped. Commands are compared as exact text
  // across events, and the declared side has already been trimmed by parse_repo_hook_entry.
  if (auto declared = load_repo_hooks_json(repo_root)) {
    std::set<std::string> commands;
    for (const auto& [_, list] : declared->events)
      for (const auto& e : list) commands.insert(e.command);
    for (const auto& p : pairs)
      if (commands.contains(p.command)) twice.insert({p.command, p.file.string()});
  }
  for (const auto& [command, file] : twice)
    out.push_back("Hook command `" + command +
                  "` is declared in .dorv/hooks.json and still present in " + file +
                  ", so it runs twice — and the copy " + file +
                  " fires is the one that is not rooted at the repo. Remove it from " + file +
                  "; declaring it in .dorv/hooks.json is what moves it under dorv's control.");
  std::set<std::pair<std::string, std::string>> missing;
  for (const auto& p : pairs) {
    auto word = hook_program_word(p.command);
    // Only absolute program paths are tested. A bare name or a relative path depends on PATH or on
    // the working directory when the hook runs, so its absence can't be judged from here.
    if (!word || !fs::path(*word).is_absolute()) continue;
    std::error_code ec;
    (void)fs::symlink_status(*word, ec);
    if (ec) missing.insert({p.file.string(), *word});
  }
  for (const auto& [file, program] : missing)
    out.push_back("Hook command in " + file + " runs `" + program +
                  "`, which does not exist, so the hook fails open on every tool call. Replace it "
                  "with the portable `dorv-cmd-scan` (resolved from PATH) or a program that exists "
                  "on this machine.");
  return out;
}

HookHealthReport check_hook_health_for_cwd() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // When the working directory can't be determined, `.` stands in, so the caller still gets a
  // report.
  if (ec) cwd = ".";
  return check_hook_health(path_norm::find_git_root(cwd), foreground_runtime::hook_home_dir());
}

// The numbered steps depend on each other. Trust is read in step 4, step 5 uses it to set `active`
// on the Codex hooks, and the parity and uv checks in step 10 read those flags. Moving them ahead
// of step 5 would make them see the default of true.
HookHealthReport check_hook_health(const fs::path& repo, const std::optional<fs::path>& home) {
  HookHealthReport r;
  r.repo_root = repo;
  r.hook_home = home;
  r.claude.agent = HookAgent::claude;
  r.codex.agent = HookAgent::codex;
  // 1-2: Claude Code's files.
  std::vector<fs::path> claude_files = {repo / ".claude" / "settings.json",
                                        repo / ".claude" / "settings.local.json"};
  if (home) claude_files.push_back(*home / ".claude" / "settings.json");
  // Testing for the file first keeps an absent config silent. Calling the reader directly would
  // add a "could not read" warning for a file that is simply not there.
  for (const auto& f : claude_files)
    if (regular_file(f)) append(r.claude, read_pre_tool_use_hooks(f, HookAgent::claude, false));
  if (!r.claude.hooks.empty()) {
    std::set<std::string> files;
    for (const auto& h : r.claude.hooks) files.insert(h.source.string());
    r.claude.warnings.push_back(
        "Claude Code Windows hooks in " + join(files, ", ") +
        " may hit the upstream hook stdin bug cluster (" + kStdinIssue + ", duplicate root " +
        kStdinDuplicate +
        "): hook timeout with Python blocked in `sys.stdin.read()` / `json.load(sys.stdin)` means "
        "the hook is probably waiting for stdin EOF, while a dorv policy denial exits "
        "deterministically with deny output / exit code 2. Workaround: in Claude settings, set "
        "`env.CLAUDE_CODE_GIT_BASH_PATH` to Git for Windows `bin\\bash.exe`, not `git-bash.exe`; "
        "locate it with `where bash`.");
  }
  // 3: Codex's files.
  const fs::path repo_codex = repo / ".codex" / "hooks.json";
  std::vector<fs::path> codex_files = {repo_codex};
  if (home) codex_files.push_back(*home / ".codex" / "hooks.json");
  // Passing true turns on the warning about root-level `PreToolUse`, which applies to Codex files
  // and not to Claude's.
  for (const auto& f : codex_files)
    if (regular_file(f)) append(r.codex, read_pre_tool_use_hooks(f, HookAgent::codex, true));
  // 4: the repository's trust in the Codex config.
  std::set<std::string> trusted_states;
  // Without a hook home `codex_trust` stays empty and `trusted_states` has no entries. Step 5 then
  // marks the Codex hooks as inactive, and step 6 has nothing to report.
  if (home) {
    CodexTrustStatus t;
    t.config_path = *home / ".codex" / "config.toml";
    t.project_key = codex_project_key(common::utf8::lossy(repo.string()));
    // If the config can't be read, the key flags stay false, just as for a repository it does not
    // list. `config_error` is set only for text that was read but did not parse.
    if (auto text = common::read_file(t.config_path, kMaxFile)) {
      std::string error;
      if (auto doc = parse_toml(*text, &error)) {
        if (const toml::table* projects = (*doc)["projects"].as_table())
          for (const auto& [k, v] : *projects) {
            const toml::table* entry = v.as_table();
            // A missing or non-string `trust_level` gives an empty optional and so counts as not
            // trusted. Letter case in the value is ignored.
            auto level = entry ? (*entry)["trust_level"].value<std::string>() : std::nullopt;
            const bool trusted = level && common::ascii::iequals(*level, "trusted");
            const std::string key(k.str());
            // Only the exact key sets `key_present` and `key_trusted`. A trusted entry under the
            // extended path form is noted separately: it does not activate hooks, but it selects
            // the more precise message in step 6.
            if (key == t.project_key) {
              t.key_present = true;
              t.key_trusted = trusted;
            } else if (trusted && is_extended_project_key(key, t.project_key)) {
              t.extended_key_trusted = true;
            }
          }
        trusted_states = collect_trusted_hook_states(*text);
      } else {
        t.config_error = error;
      }
    }
    r.codex_trust = std::move(t);
  }
  // 5: which Codex hooks Codex runs.
  std::set<std::string> review;
  for (auto& h : r.codex.hooks) {
    const bool from_repo = paths_equal_ignore_case(h.source, repo_codex);
    // A hook from the repository's file starts active only if the project key is trusted; one from
    // the home file starts active. The state test below can then only switch it off. In a trusted
    // project, a hook without a state entry ends inactive and its file joins `review`.
    h.active = from_repo ? (r.codex_trust && r.codex_trust->key_trusted) : true;
    if (!hook_state_is_trusted(trusted_states,
                               hook_state_key(h.source, h.group_index, h.handler_index))) {
      h.active = false;
      review.insert(h.source.string());
    }
  }
  // 6: the trust key.
  if (r.codex_trust) {
    // One hook from the repository's file is enough to warrant the warning. Hooks from the home
    // file don't depend on project trust, so they are passed over.
    auto first = std::find_if(r.codex.hooks.begin(), r.codex.hooks.end(), [&](const auto& h) {
      return paths_equal_ignore_case(h.source, repo_codex);
    });
    if (first != r.codex.hooks.end() && !r.codex_trust->key_trusted)
      r.codex.warnings.push_back(
          r.codex_trust->extended_key_trusted
              ? "Codex hooks exist in " + repo_codex.string() +
                    ", but Codex may not discover them because this repo is trusted only under an "
                    "extended `\\\\?\\...` path key. Run `dorv --fix-hooks`."
              : "Codex hooks exist in " + repo_codex.string() +
                    ", but Codex may not discover them because this repo is not trusted under its "
                    "canonical path key `" +
                    r.codex_trust->project_key + "`. Run `dorv --fix-hooks`.");
  }
  // 7-8: review and batch wrappers.
  for (const auto& f : review)
    r.codex.warnings.push_back("Codex PreToolUse hooks in " + f +
                               " may need review/trust before they are active. Run `/hooks` in "
                               "Codex and trust the hook entry.");
  std::set<std::string> batch;
  for (const auto& h : r.codex.hooks)
    if (command_needs_batch_exit_code(h.command)) batch.insert(h.source.string());
  for (const auto& f : batch)
    r.codex.warnings.push_back("Codex hook command in " + f +
                               " uses a Windows batch wrapper without explicit `$LASTEXITCODE` "
                               "propagation; a blocking hook may fail open.");
  // 9: the deprecated feature flag.
  std::vector<fs::path> configs;
  if (home) configs.push_back(*home / ".codex" / "config.toml");
  configs.push_back(repo / ".codex" / "config.toml");
  // Configs that are absent, unreadable or malformed are skipped silently. What counts is that the
  // `codex_hooks` key is present, so `codex_hooks = false` is reported as well.
  for (const auto& c : configs) {
    if (!regular_file(c)) continue;
    auto text = common::read_file(c, kMaxFile);
    if (!text) continue;
    auto doc = parse_toml(*text, nullptr);
    if (!doc) continue;
    const toml::table* features = (*doc)["features"].as_table();
    if (!features || !features->contains("codex_hooks")) continue;
    // When the repository is the home directory itself, both candidates name the same file, and
    // this keeps it from being listed twice.
    const bool seen =
        std::any_of(r.deprecated_feature_configs.begin(), r.deprecated_feature_configs.end(),
                    [&](const fs::path& p) { return paths_equal_ignore_case(p, c); });
    if (!seen) r.deprecated_feature_configs.push_back(c);
  }
  // 10: the report's order.
  for (const auto& w : r.claude.warnings) r.warnings.push_back(w);
  // The agents' own warnings are copied, not moved, so each summary still holds them next to the
  // merged list.
  for (const auto& w : r.codex.warnings) r.warnings.push_back(w);
  for (auto& w : uv_run_warnings(r.claude)) r.warnings.push_back(std::move(w));
  for (auto& w : uv_run_warnings(r.codex)) r.warnings.push_back(std::move(w));
  for (auto& w : parity_warnings(r)) r.warnings.push_back(std::move(w));
  for (const auto& c : r.deprecated_feature_configs)
    r.warnings.push_back("Codex config " + c.string() +
                         " uses deprecated `[features].codex_hooks`; migrate it to "
                         "`[features].hooks`. Run `dorv --fix-hooks`.");
  for (auto& w : lint_warnings(repo, home)) r.warnings.push_back(std::move(w));
  return r;
}

}  // namespace dorv::hook_health::codex_trust
