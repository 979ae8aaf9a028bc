/*
 * Rewrites outdated guard-hook commands in the agents' hook files and reports the outcome in the
 * log. migrate_hooks_at_startup finds the repository and hook home, runs
 * migrate_legacy_hook_commands over the candidate files, and consolidates the scanner entries only
 * if that succeeded. The `native` flag picks the rewrite: a native run moves commands to the
 * scanner alias, another run only moves the `tool run` form to a DORV_EXE form and counts the rest
 * as stale.
 */
#include "hooks/scanner_hook_migration/startup.hpp"

#include <nlohmann/json.hpp>

#include "agents/foreground_runtime/settings.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "entry/hot_reload.hpp"
#include "hooks/hook_health/codex_trust.hpp"
#include "hooks/scanner_hook_migration/entries.hpp"
#include "hooks/scanner_hook_migration/settings_files.hpp"
#include "settings/settings/file.hpp"

namespace dorv::scanner_hook_migration {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kToolRun = "dorv tool run hooks/block-bad-cmd.py";
constexpr std::string_view kToolRunSuffixed =
    "dorv tool run hooks/block-bad-cmd.py; exit $LASTEXITCODE";

// The plain command gets a double-quoted shell variable, so a path with spaces stays one word; the
// suffixed one gets PowerShell syntax. Neither result equals an input form, so a second pass
// leaves it as it is.
std::optional<std::string> shim_form(std::string_view command) {
  if (command == kToolRun) return "\"$DORV_EXE\" tool run hooks/block-bad-cmd.py";
  if (command == kToolRunSuffixed)
    return "& $env:DORV_EXE tool run hooks/block-bad-cmd.py; exit $LASTEXITCODE";
  return std::nullopt;
}

// Every object of the document at any depth, with its "command" member when that is a string.
template <class Doc, class F>
void each_command(Doc& doc, F&& f) {
  if (doc.is_array()) {
    for (auto& e : doc) each_command(e, f);
  } else if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // A "command" member that is not a string is walked into like the other members, so nested
      // objects below it are still found.
      if (it.key() == "command" && it->is_string())
        f(*it);
      else
        each_command(*it, f);
    }
  }
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_native_run() {
  const auto exe = hot_reload::current_exe_path();
  if (exe.empty()) return false;
  std::error_code ec;
  return common::ascii::iequals(exe.stem().string(), "dorv") && std::filesystem::exists(exe, ec);
}

// The fixed spellings must match in full and are replaced in both scopes. The search for a quoted
// path to a vanished alias is made in user scope only, so a project file with such a path is left
// unchanged.
std::optional<std::string> legacy_command_replacement(std::string_view command, bool user_scope) {
  if (command == "dorv-block-bad-cmd" || command == kToolRun) return "dorv-cmd-scan";
  if (command == "dorv-block-bad-cmd; exit $LASTEXITCODE" || command == kToolRunSuffixed)
    return "dorv-cmd-scan; exit $LASTEXITCODE";
  if (!user_scope) return std::nullopt;
  std::string_view examined = common::utf8::trim_white_space(command);
  std::string replacement = "dorv-cmd-scan";
  if (examined.size() > 19 && examined.ends_with(kExitSuffix)) {
    // Blanks before the semicolon have to go too: `"/old/dorv-cmd-scan" ; exit $LASTEXITCODE`
    // would otherwise keep a trailing space and fail the length test below.
    examined = trim_end(examined.substr(0, examined.size() - kExitSuffix.size()));
    replacement = "dorv-cmd-scan; exit $LASTEXITCODE";
  }
  if (examined.size() > 1 && examined.starts_with("& ")) examined.remove_prefix(2);
  auto word = hook_health::codex_trust::hook_program_word(examined);
  if (!word) return std::nullopt;
  // The command must be the quoted program word and nothing more. `/old/bin/dorv-cmd-scan` has 22
  // characters, so its quoted form must have 24; an added argument makes it longer and the command
  // is kept.
  if (examined.size() != word->size() + 2 || (examined.front() != '"' && examined.front() != '\''))
    return std::nullopt;
  const std::filesystem::path p(*word);
  const std::string stem = p.stem().string();
  if (stem != "dorv-block-bad-cmd" && stem != "dorv-cmd-scan") return std::nullopt;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link at that path still counts as
  // present and the command is kept.
  if (!p.is_absolute() || std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
    return std::nullopt;
  return replacement;
}

std::size_t count_legacy_commands(const Json& document, bool user_scope) {
  std::size_t n = 0;
  each_command(document, [&](const Json& c) {
    if (legacy_command_replacement(c.get_ref<const std::string&>(), user_scope)) ++n;
  });
  return n;
}

// Looks for the two commands shim_form can rewrite. A run that is not native uses this to tell a
// file it can change from one it can only count as stale.
bool has_tool_run_command(const Json& document) {
  bool found = false;
  each_command(document, [&](const Json& c) {
    const auto& s = c.get_ref<const std::string&>();
    if (s == kToolRun || s == kToolRunSuffixed) found = true;
  });
  return found;
}

void rewrite_legacy_commands(Json& document, std::size_t& counter, bool native, bool user_scope) {
  each_command(document, [&](Json& c) {
    const auto& s = c.get_ref<const std::string&>();
    auto r = native ? legacy_command_replacement(s, user_scope) : shim_form(s);
    if (!r) return;
    // `s` refers into `c`, so it must not be used after this assignment; `r` holds its own string.
    c = *r;
    ++counter;
  });
}

common::Result<MigrationTotals> migrate_legacy_hook_commands(
    const std::filesystem::path& repository, const std::optional<std::filesystem::path>& home,
    bool native) {
  MigrationTotals totals;
  // The user-scope Claude file is the hook home's own here, whatever CLAUDE_CONFIG_DIR says.
  const auto candidates = candidate_hook_files(repository, home);
  // Taken at the first file that needs a change, so a run with nothing to migrate never locks.
  // Only that file is read twice; later ones are first read with the lock already held.
  std::optional<settings::SettingsLock> lock;
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(file.path, ec)) continue;
    auto text = settings::read_whole_file(file.path, 16u << 20);
    if (!text) return common::fail(file.path.string() + ": " + text.error().message());
    auto doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded()) continue;
    const bool user = file.scope == Scope::user;
    const std::size_t legacy = count_legacy_commands(doc, user);
    if (legacy == 0) continue;
    if (!native && !has_tool_run_command(doc)) {
      totals.stale_commands += legacy;
      continue;
    }
    if (!lock) {
      auto taken = settings::lock_settings_file(settings_lock_path(repository, home));
      if (!taken) return common::fail(taken.error().message());
      lock.emplace(std::move(*taken));
      // Another writer may have changed the file before the lock was ours: read it again.
      text = settings::read_whole_file(file.path, 16u << 20);
      if (!text) return common::fail(file.path.string() + ": " + text.error().message());
      doc = Json::parse(*text, nullptr, false);
      if (doc.is_discarded()) continue;
    }
    std::size_t rewritten = 0;
    rewrite_legacy_commands(doc, rewritten, native, user);
    if (rewritten == 0) continue;
    if (auto w = write_hook_file(file.path, doc); !w) return std::unexpected(w.error());
    ++totals.files_changed;
    totals.commands_migrated += rewritten;
    // Counts what the rewrite could not handle. In a project file with one `tool run` command and
    // one `dorv-block-bad-cmd`, a run that is not native adds 1 to the migrated commands and 1 to
    // the stale ones.
    totals.stale_commands += count_legacy_commands(doc, user);
  }
  return totals;
}

void migrate_hooks_at_startup(bool migrate) {
  const bool native = is_native_run();
  if (!migrate) return;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  const auto repository = path_norm::find_git_root(ec ? std::filesystem::path(".") : cwd);
  const auto home = foreground_runtime::hook_home_dir();
  auto totals = migrate_legacy_hook_commands(repository, home, native);
  if (!totals) {
    common::log::warning("failed to migrate block-bad-cmd hook config: {}",
                         totals.error().message());
    return;
  }
  std::set<std::string> suffix;
  // A failure here is only logged, because the migrated files are already written and their
  // summary still has to be printed.
  if (auto r = consolidate_scanner_hooks_in_files(repository, home, suffix); !r)
    common::log::warning("failed to consolidate scanner hooks: {}", r.error().message());
  const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
  if (totals->commands_migrated > 0) {
    if (native)
      common::log::write_colored(
          "\x1b[32m", common::log::Level::plain,
          fmt::format("migrated {} block-bad-cmd hook command{} to native `dorv-cmd-scan`",
                      totals->commands_migrated, plural(totals->commands_migrated)));
    else
      common::log::plain("migrated legacy hook command to the DORV_EXE shim");
  }
  if (totals->stale_commands > 0)
    common::log::warning(
        "found {} stale block-bad-cmd hook command{}, but `dorv-cmd-scan` is not on PATH; leaving "
        "compatibility shim wiring in place",
        totals->stale_commands, plural(totals->stale_commands));
}

}  // namespace dorv::scanner_hook_migration
