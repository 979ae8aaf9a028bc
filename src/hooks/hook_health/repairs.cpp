/*
 * Turns a hook health report into repair actions and carries them out. collect_codex_hook_report
 * makes the plan, which dry_run_text describes and run_fix_hooks executes: file edits first, then
 * a new check, then the prompts of the new plan through an agent CLI. Each file edit takes the
 * settings lock before it reads, changes the text in memory and replaces the file in one step.
 * Errors travel as results up to run_fix_hooks, which logs them and turns them into an exit
 * status.
 */
#include "hooks/hook_health/repairs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/foreground_runtime/settings.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "hooks/hook_health/prompts.hpp"
#include "settings/settings/file.hpp"
#include "settings/toml_edit.hpp"

namespace dorv::hook_health::codex_trust {

using Json = nlohmann::ordered_json;

namespace {

// 16 * 1,048,576 = 16,777,216 bytes, the size limit given to each config read.
constexpr std::size_t kMaxFile = 16u << 20;

std::string agent_word(HookAgent a) {
  return a == HookAgent::claude ? "claude" : "codex";
}

// The lock every writer of the user's settings files shares: a Codex config edit never races a
// consolidation or another dorv's edit of the same file.
common::Result<settings::SettingsLock> lock_for(const fs::path& config_path) {
  // The lock path depends on the hook home, not on the file edited, so edits of a repository file
  // and of a home file exclude each other. Without a home the config's own folder is used.
  const auto home = foreground_runtime::hook_home_dir();
  auto lock = settings::lock_settings_file(
      settings::settings_lock_path(home ? *home : config_path.parent_path()));
  if (!lock) return common::fail(lock.error().message());
  // Ownership passes to the caller, which has to keep the lock alive from its read to its write; a
  // lock taken only around the write could overwrite a change made in between.
  return std::move(*lock);
}

common::Result<void> replace_file(const fs::path& path, std::string_view text) {
  // A new file is readable by its owner only; an existing one keeps its permissions. The mask
  // strips the file type: 0100644 becomes 0644.
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::error_code ec;
  // The folder may not exist yet when the config is new. A folder that is already there is not an
  // error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(ec.message());
  if (auto w = common::atomic_file::write(path, text, mode); !w)
    return common::fail(w.error().message());
  return {};
}

// Walks the whole document, because commands sit at different depths, and returns whether anything
// changed so that the caller can skip the write.
bool add_exit_code(Json& v) {
  bool changed = false;
  if (v.is_array()) {
    // The call stands left of `||` on purpose: the other way round, short-circuiting would skip
    // all elements after the first change.
    for (auto& e : v) changed = add_exit_code(e) || changed;
  } else if (v.is_object()) {
    auto c = v.find("command");
    if (c != v.end() && c->is_string() && command_needs_batch_exit_code(c->get<std::string>())) {
      std::string s = c->get<std::string>();
      // Trailing white space goes first so that the suffix lands on the command's own line:
      // "run.bat \n" becomes "run.bat; exit $LASTEXITCODE".
      while (!s.empty() &&
             (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
      *c = s + "; exit $LASTEXITCODE";
      // An object whose command was changed is not searched any deeper.
      return true;
    }
    for (auto& [_, m] : v.items()) changed = add_exit_code(m) || changed;
  }
  return changed;
}

common::Result<void> add_batch_exit_code(const fs::path& file) {
  auto lock = lock_for(file);
  if (!lock) return std::unexpected(lock.error());
  auto text = common::read_file(file, kMaxFile);
  if (!text) return common::fail(std::error_code(text.error().code, std::generic_category()).message());
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return common::fail(std::string(e.what()));
  }
  // Without a change the file is not written, so its formatting survives.
  if (!add_exit_code(doc)) return {};
  // The ordered JSON type keeps the members in their order, but the whole file is laid out again
  // with two-space indentation. The `replace` handler makes dump substitute invalid UTF-8 instead
  // of throwing.
  return replace_file(file, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Matchers come out sorted, and hooks under one matcher keep their order in the report. The
// planner relies on both for a stable list of prompts.
std::map<std::string, std::vector<PreToolUseHook>> by_matcher(const HookSourceSummary& s) {
  std::map<std::string, std::vector<PreToolUseHook>> out;
  for (const auto& h : s.hooks) out[h.matcher].push_back(h);
  return out;
}

void print_warnings(const HookHealthReport& r) {
  for (const auto& w : r.warnings) common::log::warning("{}", w);
}

}  // namespace

// The order of the plan is the order of execution: parse failures, feature flags, project trust,
// batch wrappers, then migrations in both directions. It only reads the report and touches no
// file.
std::vector<HookRepairAction> collect_codex_hook_report(const HookHealthReport& r) {
  std::vector<HookRepairAction> out;
  for (const auto* s : {&r.claude, &r.codex})
    for (const auto& f : s->parse_failures)
      out.push_back(ValidationPrompt{f.source, prompts::validation_prompt(f), f.agent});
  for (const auto& c : r.deprecated_feature_configs) out.push_back(MigrateFeatureFlag{c});
  const fs::path repo_codex = r.repo_root / ".codex" / "hooks.json";
  // Trust is added only when the Codex config was read without error, has no entry for this
  // project, and at least one Codex hook comes from this repository's own hooks.json. Hooks from
  // elsewhere do not call for it.
  if (r.codex_trust && !r.codex_trust->key_present && !r.codex_trust->config_error &&
      std::any_of(r.codex.hooks.begin(), r.codex.hooks.end(),
                  [&](const auto& h) { return paths_equal_ignore_case(h.source, repo_codex); }))
    out.push_back(AddProjectTrust{r.codex_trust->config_path, r.codex_trust->project_key});
  // A set of files, since one edit handles all commands of a file: three such hooks in one
  // hooks.json give one action.
  std::set<fs::path> batch;
  for (const auto& h : r.codex.hooks)
    if (command_needs_batch_exit_code(h.command)) batch.insert(h.source);
  for (const auto& f : batch) out.push_back(AddBatchExitCode{f});
  const auto claude = by_matcher(r.claude), codex = by_matcher(r.codex);
  prompts::plan_migration_prompts(out, HookAgent::claude, HookAgent::codex, claude, codex);
  prompts::plan_migration_prompts(out, HookAgent::codex, HookAgent::claude, codex, claude);
  return out;
}

common::Result<void> add_codex_project_trust(const fs::path& config_path,
                                             const std::string& project_key) {
  auto lock = lock_for(config_path);
  if (!lock) return std::unexpected(lock.error());
  std::string text;
  if (auto read = common::read_file(config_path, kMaxFile)) text = std::move(*read);
  // The key path is passed in parts, so dots or slashes in the project key stay inside one key.
  auto edited = toml_edit::set_string(text, {"projects", project_key, "trust_level"}, "trusted");
  if (!edited) return std::unexpected(edited.error());
  return replace_file(config_path, *edited);
}

// Renames `codex_hooks` to `hooks` under `features`. Both steps work on the text in memory and
// reach the disk in one replacement, so a failure in either leaves the file as it was.
common::Result<void> migrate_codex_features_flag(const fs::path& config_path) {
  auto lock = lock_for(config_path);
  if (!lock) return std::unexpected(lock.error());
  auto read = common::read_file(config_path, kMaxFile);
  if (!read) return common::fail(std::error_code(read.error().code, std::generic_category()).message());
  std::string text = std::move(*read);
  // A config that does not parse is refused before any edit is tried.
  if (auto bad = toml_edit::parse_error(text)) return common::fail(*bad);
  auto old = toml_edit::raw_value(text, {"features", "codex_hooks"});
  if (!old) {
    // Absent, or written where a line edit cannot reach it (an inline table).
    auto removed = toml_edit::remove_key(text, {"features", "codex_hooks"});
    // An error from the removal is passed on; otherwise there was nothing to migrate, and the file
    // is not written.
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  // A `hooks` value that is already there wins and the old flag is just dropped. Otherwise the raw
  // value is carried over as written: `codex_hooks = false` becomes `hooks = false`.
  if (!toml_edit::raw_value(text, {"features", "hooks"})) {
    auto set = toml_edit::set_raw(text, {"features", "hooks"}, *old);
    if (!set) return std::unexpected(set.error());
    text = std::move(*set);
  }
  auto removed = toml_edit::remove_key(text, {"features", "codex_hooks"});
  if (!removed) return std::unexpected(removed.error());
  return replace_file(config_path, *removed);
}

// Edits made before a failure stay on disk, and the error names only the file that failed. The
// count includes edits that found nothing to change.
common::Result<std::size_t, RepairError> apply_codex_repairs(
    const std::vector<HookRepairAction>& actions) {
  std::size_t n = 0;
  for (const auto& a : actions) {
    if (const auto* t = std::get_if<AddProjectTrust>(&a)) {
      if (auto r = add_codex_project_trust(t->config_path, t->project_key); !r)
        return std::unexpected(RepairError{t->config_path, r.error().message()});
      common::log::plain("added Codex project trust entry `{}` to {}", t->project_key,
                         t->config_path.string());
    } else if (const auto* f = std::get_if<MigrateFeatureFlag>(&a)) {
      if (auto r = migrate_codex_features_flag(f->config_path); !r)
        return std::unexpected(RepairError{f->config_path, r.error().message()});
      common::log::plain("migrated deprecated Codex `codex_hooks` feature flag to `hooks` in {}",
                         f->config_path.string());
    } else if (const auto* b = std::get_if<AddBatchExitCode>(&a)) {
      if (auto r = add_batch_exit_code(b->hooks_file); !r)
        return std::unexpected(RepairError{b->hooks_file, r.error().message()});
      common::log::plain("updated Codex hook batch wrapper exit-code propagation in {}",
                         b->hooks_file.string());
    } else {
      // Prompt actions skip the increment below, so they do not count as applied.
      continue;
    }
    ++n;
  }
  return n;
}

// Uses the same planner as the real run, but on the present state. The real run plans its prompts
// again after the file edits, so its list can differ from this one.
std::string dry_run_text(const HookHealthReport& report) {
  std::string out = "hook health dry-run\n";
  if (report.warnings.empty()) {
    out += "warnings: none\n";
  } else {
    out += "warnings:\n";
    for (const auto& w : report.warnings) out += "- " + w + "\n";
  }
  const auto plan = collect_codex_hook_report(report);
  if (plan.empty()) return out + "repair actions: none\n";
  out += "repair actions:\n";
  for (const auto& a : plan) {
    if (const auto* t = std::get_if<AddProjectTrust>(&a))
      out += "- add Codex project trust key `" + t->project_key + "` to " +
             t->config_path.string() + "\n";
    else if (const auto* f = std::get_if<MigrateFeatureFlag>(&a))
      out += "- migrate deprecated Codex `[features].codex_hooks` to `[features].hooks` in " +
             f->config_path.string() + "\n";
    else if (const auto* b = std::get_if<AddBatchExitCode>(&a))
      out += "- add explicit `$LASTEXITCODE` propagation to Codex batch hook commands in " +
             b->hooks_file.string() + "\n";
    else if (const auto* m = std::get_if<MigrationPrompt>(&a))
      out += "- run one " + agent_word(m->from) + "->" + agent_word(m->to) +
             " migration prompt for matcher `" + m->matcher + "` from " + m->source.string() + "\n";
    else if (const auto* v = std::get_if<ValidationPrompt>(&a))
      out +=
          "- run one " + agent_word(v->agent) + " validation prompt for " + v->file.string() + "\n";
  }
  return out;
}

void print_dry_run(const HookHealthReport& report) {
  const std::string text = dry_run_text(report);
  // Written by length and not as a format string, so percent signs in paths and warnings come out
  // unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Returns 0 when all steps ran, 1 when an edit fails or an agent cannot be started, and otherwise
// the first non-zero result of a prompt or its follow-up.
int run_fix_hooks(const FixHooksOptions& options) {
  auto report = check_hook_health_for_cwd();
  print_warnings(report);
  if (options.dry_run) {
    print_dry_run(report);
    return 0;
  }
  std::vector<HookRepairAction> files;
  for (auto& a : collect_codex_hook_report(report))
    if (a.index() <= 2) files.push_back(std::move(a));
  if (auto r = apply_codex_repairs(files); !r) {
    common::log::error("failed to update {}: {}", r.error().path.string(), r.error().error);
    return 1;
  }
  // The edits above have changed the configs, so the first report is out of date and the prompts
  // are planned from a new one.
  report = check_hook_health_for_cwd();
  // The texts are collected before the first prompt runs; later prompts are not planned again
  // after earlier ones have changed the configs.
  std::vector<std::string> texts;
  for (const auto& a : collect_codex_hook_report(report)) {
    if (const auto* m = std::get_if<MigrationPrompt>(&a)) texts.push_back(m->prompt);
    if (const auto* v = std::get_if<ValidationPrompt>(&a)) texts.push_back(v->prompt);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    common::log::plain("running hook migration prompt {}/{}", i + 1, texts.size());
    auto code = prompts::run_hook_prompt(options.harness, texts[i]);
    if (!code) {
      common::log::error("{}", code.error().message());
      return 1;
    }
    if (*code != 0) {
      common::log::plain("hook migration prompt exited with {}", *code);
      return *code;
    }
    auto after = check_hook_health_for_cwd();
    // Parsing is checked after each prompt, so a config broken by one agent run is dealt with
    // before the next prompt builds on it.
    if (int f = prompts::run_validation_follow_up(options.harness, after); f != 0) return f;
    print_warnings(after);
  }
  report = check_hook_health_for_cwd();
  // Warnings that remain are printed but do not change the exit status.
  if (report.warnings.empty()) {
    common::log::plain("hook health check is clean");
  } else {
    common::log::plain("remaining hook health warnings:");
    print_warnings(report);
  }
  return 0;
}

}  // namespace dorv::hook_health::codex_trust
