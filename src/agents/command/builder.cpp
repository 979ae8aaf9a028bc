/*
 * Builds the command line and the launch plan for an agent CLI from the parsed options, the chosen
 * provider and harness, and the surroundings. Antigravity has a flow of its own; the other
 * harnesses go through Assembly, whose steps share one argument vector, the collected guidance
 * text and the plan, and must run in the order assemble_launch() gives. The route is planned last,
 * from the filled plan. For a loop that has a record with a task, resolve_launch_plan() assembles
 * a second time with stricter options to get the verifier's command line.
 */
#include "agents/command/builder.hpp"

#include "cli/cli/work_args.hpp"
#include "common/log.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/antigravity_argv/args.hpp"
#include "agents/codex_config.hpp"
#include "agents/codex_model/model_label.hpp"
#include "agents/codex_trust.hpp"
#include "agents/command/mcp_config.hpp"
#include "agents/command/texts.hpp"
#include "agents/computer_use/mcp_config.hpp"
#include "agents/foreground_runtime/prompt_file.hpp"
#include "agents/mcp_override/mcp_override.hpp"
#include "agents/opencode_harness.hpp"
#include "agents/stream_output.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/provider_catalog.hpp"
#include "route/model_manifest/current.hpp"
#include "route/openrouter_catalog/catalog.hpp"
#include "route/openrouter_catalog/requested.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/plan.hpp"
#include "route/server_settings/load.hpp"
#include "settings/codex_cmd_scan.hpp"
#include "settings/deepseek_harness.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::command::builder {

using codex_model::format_model_label;
using codex_model::read_ambient_model_env;
using codex_model::resolve_slot_model;
using mcp_override::toml_string;

namespace fs = std::filesystem;
using I = cli::CommandId;
using H = HarnessKind;
using P = ModelProvider;

namespace {

// The driver runs without its own approvals only outside --safe and where the user allowed it.
bool zeto_standard_mode(bool safe, const std::optional<fs::path>& home) {
  if (safe || !home) return true;
  // A setting without a value counts as not allowed, which keeps the driver's approvals on.
  return !settings::computer_use_bypass_approvals(*home).value_or(false);
}

// Stands for an unset optional in LaunchChoice::pack(); it lies above the highest value unpack()
// accepts, so it is read back as unset.
constexpr std::uint8_t kNone = 0xFF;

// Appends a piece; the separator is written only when the text so far is not empty.
void add_piece(std::string& text, std::string_view piece, std::string_view sep) {
  if (!text.empty()) text += sep;
  text += piece;
}

// No command matches nothing, so callers that treat a missing command like Run have to test for it
// themselves.
bool is(const std::optional<I>& cmd, std::initializer_list<I> ids) {
  if (!cmd) return false;
  for (auto id : ids)
    if (*cmd == id) return true;
  return false;
}

bool blank(std::string_view s) {
  return common::ascii::trim(s).empty();
}

// Null for any command but Loop, and also when the record holds another type, since the pointer
// form of any_cast does not throw. The result points into the options, which must outlive it.
const cli::LoopArgs* loop_args(const LaunchOptions& a) {
  if (!a.command || a.command->id != I::Loop) return nullptr;
  return std::any_cast<cli::LoopArgs>(&a.command->record);
}

// None means no command, a command of another kind, or a do without a target. A blank target is
// returned as given; callers that care test it with blank().
std::optional<std::string> do_target(const LaunchOptions& a) {
  if (!a.command) return std::nullopt;
  if (const auto* f = a.command->inline_as<cli::DoFields>()) return f->target;
  return std::nullopt;
}

std::optional<std::string> url_target(const LaunchOptions& a) {
  if (!a.command) return std::nullopt;
  if (const auto* f = a.command->inline_as<cli::UrlFields>()) return f->url;
  return std::nullopt;
}

// The commands the entry handles before a launch; the assembly must never see them.
void check_launchable(const std::optional<I>& cmd) {
  if (is(cmd, {I::Gate, I::Wasm, I::Workflow, I::DoPrompt, I::GrindScripts, I::GrindFacts,
               I::SafeRm, I::InstallAssets, I::Install})) {
    common::log::plain("internal error: `{}` reached the launch assembly", cli::command_name(*cmd));
    // Reaching this point is a mistake in the calling code and not in the user's input, so the
    // process ends instead of returning a LaunchStop.
    std::abort();
  }
}

std::optional<launch_plan::ResolvedModelSelection> select_model(const LaunchOptions& a,
                                                                P provider) {
  // A preset wins over the model, effort and context options. A selection that cannot be resolved
  // is not an error here: it becomes none, and later steps fall back to the model text as the user
  // typed it.
  if (a.preset_selection) return a.preset_selection;
  auto r = provider_catalog::resolve_model_selection(provider, a.model, a.effort, a.context_window);
  if (!r) return std::nullopt;
  return *r;
}

// The user's developer instructions among the Codex backend arguments: the last acceptable
// `-c developer_instructions=<TOML string>` wins and every accepted occurrence is removed.
std::optional<std::string> take_codex_developer_instructions(std::vector<std::string>& rest) {
  std::optional<std::string> found;
  static constexpr std::string_view kKey = "developer_instructions=";
  // The index moves only when nothing was removed; after an erase the next argument already stands
  // at i.
  for (std::size_t i = 0; i < rest.size();) {
    std::optional<std::string> candidate;
    std::size_t involved = 0;
    if ((rest[i] == "-c" || rest[i] == "--config") && i + 1 < rest.size() &&
        rest[i + 1].starts_with(kKey)) {
      candidate = rest[i + 1].substr(kKey.size());
      involved = 2;
    } else if (rest[i].starts_with("--config=") && rest[i].size() >= 32 &&
               std::string_view(rest[i]).substr(9).starts_with(kKey)) {
      // 32 is the 9 characters of "--config=" plus the 23 of the key with its equals sign; what
      // follows is the TOML value.
      candidate = rest[i].substr(32);
      involved = 1;
    }
    if (candidate) {
      // A value that does not parse, or is not a string, stays among the arguments and reaches
      // Codex as the user wrote it.
      if (auto v = codex_config::parse_toml_value_literal(*candidate)) {
        if (const auto* s = codex_config::as_string(*v)) {
          found = *s;
          rest.erase(rest.begin() + i, rest.begin() + i + involved);
          continue;
        }
      }
    }
    ++i;
  }
  return found;
}

// The key is passed with its equals sign, so a longer key that merely begins with the same letters
// does not match.
bool has_override(const std::vector<std::string>& overrides, std::string_view key_eq) {
  return std::any_of(overrides.begin(), overrides.end(),
                     [&](const std::string& o) { return o.starts_with(key_eq); });
}

// Looks for the reviewer in the backend arguments in each form handled here: the two flags, the
// joined --config= form, and -c or --config with the setting as the next argument.
bool user_set_reviewer(const std::vector<std::string>& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto& r = rest[i];
    if (r == "--not-so-yolo" || r == "--approve-for-me") return true;
    if (r.starts_with("--config=approvals_reviewer=")) return true;
    if ((r == "--config" || r == "-c") && i + 1 < rest.size() &&
        rest[i + 1].starts_with("approvals_reviewer="))
      return true;
  }
  return false;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code form keeps a path that cannot be examined from throwing out of the assembly.
  return fs::exists(p, ec);
}

// A file that is missing or over the limit, bad TOML, an absent key and a value that is no string
// all give none, so the caller simply moves on to its next source.
std::optional<std::string> toml_top_string(const fs::path& file, std::string_view key) {
  auto text = common::read_file(file, 4 * common::kMiB);
  if (!text) return std::nullopt;
  auto doc = codex_config::parse_toml_document(*text);
  if (!doc) return std::nullopt;
  const auto* v = doc->get(key);
  const auto* s = v ? codex_config::as_string(*v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// The developer instructions already in force when the command line gave none.
std::string codex_instructions_in_force(const std::optional<std::string>& from_args,
                                        const std::vector<std::string>& overrides,
                                        const fs::path& cwd, const Surroundings& s) {
  // The sources go by precedence: backend arguments, configuration overrides, the project's files,
  // the user's file. The first that yields a string wins, even an empty one. The result matters
  // because the launch passes a developer_instructions override of its own, which has to contain
  // this text to keep it in force.
  if (from_args) return *from_args;
  // Read from the back, so the last override wins; one that is not a TOML string is skipped in
  // favour of an earlier one.
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (!it->starts_with("developer_instructions=")) continue;
    if (auto v = codex_config::parse_toml_value_literal(std::string_view(*it).substr(23)))
      if (const auto* str = codex_config::as_string(*v)) return *str;
  }
  std::optional<fs::path> codex_home;
  if (auto v = s.env("CODEX_HOME"))
    codex_home = fs::path(*v);
  else if (s.home)
    codex_home = *s.home / ".codex";
  if (!codex_home) return {};
  auto user_config = *codex_home / "config.toml";
  std::error_code ec;
  fs::path start = fs::canonical(cwd, ec);
  // A directory that cannot be resolved through its links is still made absolute, so the walk
  // upwards below has parents to visit.
  if (ec) start = fs::absolute(cwd, ec);
  auto root = path_norm::find_git_root(start);
  // Project files count only when the user's own configuration trusts the repository root;
  // otherwise a checkout could set the instructions by itself.
  if (codex_trust::is_project_trusted(root, user_config)) {
    // The nearest file wins: from /r/a/b with root /r the walk reads the configuration in /r/a/b,
    // then /r/a, then /r. The second stop condition ends it at the top of the file system, where a
    // directory is its own parent.
    for (fs::path dir = start;; dir = dir.parent_path()) {
      if (auto v = toml_top_string(dir / ".codex" / "config.toml", "developer_instructions"))
        return *v;
      if (dir == root || dir == dir.parent_path()) break;
    }
  }
  if (auto v = toml_top_string(user_config, "developer_instructions")) return *v;
  return {};
}

std::optional<std::string_view> land_text_for(const LaunchOptions& a, const Surroundings& s) {
  if (a.no_land) return std::nullopt;
  std::string word;
  // The environment variable wins over the saved setting. Text that is not valid UTF-8 becomes an
  // empty word, which selects no land text instead of falling back to the setting.
  if (auto v = s.env("DORV_LAND_BIAS")) {
    word = common::utf8::valid(*v) ? *v : std::string();
  } else if (s.home) {
    auto setting = read_land_bias_setting(*s.home);
    // Two levels of absence differ here: no outer value means no land text, while an outer value
    // with nothing inside means the default, "merge".
    if (!setting)
      word.clear();
    else if (*setting)
      word = **setting;
    else
      word = "merge";
  } else {
    word = "merge";
  }
  if (word == "pr") return text::land_pr();
  if (word == "merge") return text::land_merge();
  // A word other than "pr" and "merge" turns the land text off.
  return std::nullopt;
}

void remove_all(std::string& s, std::string_view what) {
  // An empty search text is found at position 0 again and again, so the loop below would never
  // end.
  if (what.empty()) return;
  // Each search starts at the front again, so text that forms across a removed piece goes too:
  // taking "ab" out of "aabb" leaves nothing.
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

struct LoopOutcome {
  std::optional<loop_task::LoopRecord> record;
};

// The loop flow: iterations, repeat, interval, markers and (with a task) the loop prompt. An
// invalid schedule or a task that cannot be had ends the launch.
common::Result<std::optional<std::string>, LaunchStop> loop_flow(
    const cli::LoopArgs& l, const fs::path& cwd, LaunchPlan& plan,
    std::optional<loop_task::LoopRecord>& record,
    std::optional<std::pair<fs::path, fs::path>>& markers, fs::path& root) {
  // The plan, root, markers and record are written as the flow goes along, so after a failure they
  // may be partly filled; both callers return at once in that case.
  plan.iterations = l.loop_count;
  root = path_norm::find_git_root(cwd);
  if (l.repeat) {
    auto secs = loop_task::parse_duration(*l.repeat);
    if (!secs)
      return std::unexpected(LaunchStop{
          1, fmt::format("error: invalid --repeat value: {}\n", secs.error().message())});
    plan.repeat_schedule = launch_plan::RepeatSchedule{*secs};
  }
  auto interval_value = loop_task::loop_interval(l.interval);
  if (!interval_value) return std::unexpected(std::move(interval_value.error()));
  const std::optional<std::uint64_t> interval = *interval_value;
  if (interval) plan.loop_interval_secs = *interval;
  // Markers given with done hold even for a repeating loop. Without them the default pair is used,
  // unless the loop repeats on a schedule or the user declined markers.
  if (l.done)
    markers = loop_task::loop_marker_paths(root, l.done);
  else if (!l.repeat && !l.no_done)
    markers = loop_task::loop_marker_paths(root, std::nullopt);
  // No task means no prompt and no record, but the iterations, schedule, interval and markers set
  // above stay.
  if (!l.task) return std::optional<std::string>();
  auto task_text = loop_task::load_task_text(*l.task, root, l.refresh);
  if (!task_text) return std::unexpected(std::move(task_text.error()));
  std::string task = std::move(*task_text);
  std::string prompt = task;
  if (markers)
    prompt += loop_task::loop_contract_text(markers->first, markers->second, l.min_iterations);
  // Only a repeating loop without markers goes without the message-file text.
  if (markers || !l.repeat)
    prompt += loop_inbox_preamble(loop_task::next_message_path(root).string());
  if (interval) prompt += loop_task::loop_wait_text(*interval);
  plan.task_summary = loop_task::one_line_summary(task, 50);
  // The task is moved into the record, so the prompt and the summary must be made before this. The
  // final 0 is a provisional prompt index, which the caller replaces once the argument vector is
  // built.
  if (markers)
    record = loop_task::build_loop_record(markers->first, markers->second, l.min_iterations,
                                          std::move(task), root, 0);
  return std::optional<std::string>(std::move(prompt));
}

// Reads the record, so it must run before the record is moved into the result.
void set_loop_markers(LaunchPlan& plan, const std::optional<loop_task::LoopRecord>& record) {
  if (!record) return;
  plan.loop_markers =
      launch_plan::LoopMarkers{record->done_path, record->blocked_path, record->min_iterations};
}

std::optional<fs::path> exe_dir_of(const Surroundings& s) {
  if (!s.exe_path || !s.exe_path->has_parent_path()) return std::nullopt;
  return s.exe_path->parent_path();
}

// The result always holds a value, which is why callers dereference it unchecked; without a home
// directory the path is relative to the working directory.
std::optional<fs::path> video_checkout(const std::optional<fs::path>& home) {
  return home.value_or(fs::path()) / ".dorv" / "extern" / "video-use";
}

fs::path video_plugin_dir(const std::optional<fs::path>& home) {
  return home.value_or(fs::path()) / ".dorv" / "extern" / "video-use-plugin";
}

void copy_common_fields(LaunchPlan& plan, const LaunchOptions& a, const LaunchChoice& choice,
                        const fs::path& cwd) {
  plan.requested_harness = choice.requested_harness;
  plan.provider_source = choice.provider_source;
  plan.harness_source = choice.harness_source;
  plan.cwd = cwd.string();
  // Text other than "off" and "sixel", or none at all, means Auto.
  plan.graphics.mode = a.graphics == "off"     ? launch_plan::GraphicsMode::Off
                       : a.graphics == "sixel" ? launch_plan::GraphicsMode::Sixel
                                               : launch_plan::GraphicsMode::Auto;
  if (a.graphics_image) plan.graphics.image_path = a.graphics_image->string();
  plan.unsafe_mode = a.unsafe_mode;
  plan.allow_plan_mode = a.allow_plan_mode;
}

// The route of the plan, planned afresh from the plan so far and the ambient model environment.
void plan_route(LaunchPlan& plan) {
  auto ambient = read_ambient_model_env();
  route_plan::RouteOverrides request{ambient.anthropic_base_url, ambient.subagent_model,
                                     ambient.remote_proxy_model};
  // The per-turn setting is loaded only for OpenRouter, and not when the environment names a
  // remote proxy model; in other cases the answer is false without a look at the settings.
  bool per_turn = plan.model_provider == P::OpenRouter && !request.remote_proxy_model &&
                  server_settings::per_turn_effort().enabled;
  auto catalog = openrouter_catalog::load_catalog();
  plan.route = route_plan::plan_route(plan, request, catalog, per_turn);
}

AssemblyResult antigravity_flow(const LaunchOptions& a, const LaunchChoice& choice,
                                const std::string& program, const fs::path& cwd,
                                const Surroundings& s) {
  LaunchAssembly out;
  auto& plan = out.plan;
  auto cmd = subcommand(a);
  check_launchable(cmd);
  std::vector<std::string> argv;
  std::optional<loop_task::LoopRecord> record;
  if (const auto* l = loop_args(a)) {
    std::optional<std::pair<fs::path, fs::path>> markers;
    fs::path root;
    auto flow = loop_flow(*l, cwd, plan, record, markers, root);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (const auto& prompt = *flow) {
      argv = antigravity_argv::build_agy_args_with_prompts(a, program, *prompt, std::nullopt);
    } else {
      argv = antigravity_argv::agy_args_or_doctor_probe(a, program);
      plan.task_summary.reset();
    }
    if (record) {
      // The prompt follows "--print", or is joined to it as "--print=<prompt>".
      auto it = std::find_if(argv.begin(), argv.end(), [](const std::string& w) {
        return w == "--print" || w.starts_with("--print=");
      });
      const auto at = static_cast<std::size_t>(it - argv.begin());
      // For "agy", "--print", "fix it" the index is 2; for "agy", "--print=fix it" it is 1, the
      // joined word itself. With no print flag the last argument is taken, or 0 for an empty
      // vector.
      record->prompt_index = it == argv.end()   ? (argv.empty() ? 0 : argv.size() - 1)
                             : *it == "--print" ? at + 1
                                                : at;
    }
  } else if (is(cmd, {I::Up})) {
    const auto* f = a.command->inline_as<cli::UpFields>();
    argv = antigravity_argv::build_agy_args_with_prompts(
        a, program, commit_to_master_prompt(f ? f->message : std::nullopt, f && f->publish),
        std::nullopt);
  } else if (is(cmd, {I::Rebase})) {
    argv = antigravity_argv::build_agy_args_with_prompts(a, program, std::string(text::rebase()),
                                                         std::nullopt);
  } else if (is(cmd, {I::Fix})) {
    argv = antigravity_argv::build_agy_args_with_prompts(a, program, ci_fix_prompt(url_target(a)),
                                                         std::nullopt);
  } else if (is(cmd, {I::Do}) && do_target(a)) {
    // The goal goes in the last parameter, the prompt parameter staying empty; grind and video do
    // the same, while up, rebase, fix and loop pass theirs as the prompt.
    argv = antigravity_argv::build_agy_args_with_prompts(a, program, std::nullopt,
                                                         do_goal_from_procedure(a.do_prompt));
  } else if (is(cmd, {I::Grind})) {
    auto target = url_target(a).value_or("");
    argv =
        antigravity_argv::build_agy_args_with_prompts(a, program, std::nullopt, "/grind " + target);
    plan.task_summary = "grind " + target;
  } else if (is(cmd, {I::Video})) {
    argv = antigravity_argv::build_agy_args_with_prompts(
        a, program, std::nullopt, video_prompt(video_checkout(s.home)->string()));
    plan.task_summary = "video";
  } else {
    argv = antigravity_argv::agy_args_or_doctor_probe(a, program);
  }
  bool headless = runs_headless(a, H::Antigravity);
  bool ttys = s.stdin_tty && s.stdout_tty;
  // An explicit pty request wins over everything. Otherwise a pty needs terminals on both ends, no
  // subprocess request and a run that is not headless.
  plan.launch_mode = (a.pty || (ttys && !a.subprocess && !headless))
                         ? launch_plan::LaunchMode::Pty
                         : launch_plan::LaunchMode::Subprocess;
  // Management calls of the CLI run without the overlay.
  if (!antigravity_argv::is_agy_management_invocation(a.backend_args)) {
    // The soul reaches Antigravity through the launch's soul step (its environment and notice).
    plan.antigravity_overlay =
        launch_plan::AntigravityOverlaySpec{antigravity_argv::wants_interactive_session(a),
                                            a.safe,
                                            a.unsafe_mode,
                                            a.computer_use,
                                            a.no_computer_use,
                                            a.allow_secrets,
                                            a.no_soul,
                                            is(cmd, {I::Video})};
  }
  plan.command = std::move(argv);
  plan.backend = H::Antigravity;
  plan.effective_harness = H::Antigravity;
  plan.routing_mode =
      choice.unified ? launch_plan::RoutingMode::Unified : launch_plan::RoutingMode::Direct;
  plan.model_provider = choice.provider;
  copy_common_fields(plan, a, choice, cwd);
  plan.coauthor = resolve_coauthor(a.coauthor, s.env("DORV_COAUTHOR"));
  plan.redact_secrets.reset();
  set_loop_markers(plan, record);
  // Runs after the fields above are set, because the route depends on them.
  plan_route(plan);
  out.loop = std::move(record);
  return out;
}

// The state the assembly of a Claude Code, Codex, DeepSeek Harness or OpenCode launch builds up,
// step by step; each step reads what the steps before it settled.
struct Assembly {
  // The argument vector starts out holding just the program; the steps append to it.
  Assembly(const LaunchOptions& a, const LaunchChoice& choice, const std::string& program,
           const fs::path& cwd, const Surroundings& s)
      : a(a),
        choice(choice),
        program(program),
        cwd(cwd),
        s(s),
        harness(choice.harness),
        provider(choice.provider),
        cmd(subcommand(a)),
        claude(harness == H::Claude),
        codex(harness == H::Codex),
        exe_dir(exe_dir_of(s)),
        argv{program} {}
  // These five refer to the caller's objects, so an Assembly must not outlive the call that
  // created it.
  const LaunchOptions& a;
  const LaunchChoice& choice;
  const std::string& program;
  const fs::path& cwd;
  const Surroundings& s;
  // Members are initialised in the order they are declared, so harness has to stay above claude
  // and codex, which are computed from it.
  const H harness;
  const P provider;
  const std::optional<I> cmd;
  const bool claude;
  const bool codex;
  const std::optional<fs::path> exe_dir;

  std::vector<std::string> argv;
  std::vector<std::string> rest;  // the backend arguments not taken by a step
  std::string prompt;             // Claude Code's appended system prompt
  std::optional<std::string_view> land;
  bool extended = false;  // headless or grind: the longer guidance
  std::optional<std::string> user_instructions;
  std::optional<launch_plan::ResolvedModelSelection> selection;
  int redaction = 2;  // 1 on, 0 off, 2 not asked
  // Set when the launch was chosen as unified, or when Claude Code's data policy calls for the
  // gateway.
  bool unified = false;
  // Claude Code on a Codex provider without the unified gateway.
  bool codex_bridge = false;
  bool plain_claude = false;
  // An interactive Codex launch that resumes or continues a session.
  bool resume_mode = false;
  // Resume was asked for without a session id; add_task() then sends no up, rebase, fix, do or
  // video text.
  bool resume_without_id = false;
  std::vector<std::string> mcp;
  std::optional<std::size_t> task_at;  // where the task text stands in argv
  std::optional<loop_task::LoopRecord> record;
  LaunchAssembly out;
  // Refers to this object's own out, so it must be declared after it, and a copied Assembly would
  // still write to the plan of the one it was copied from.
  LaunchPlan& plan = out.plan;

  // The steps, in their order.
  void split_backend_arguments();
  void add_guidance();
  void choose_model_and_routing();
  void add_opencode_arguments();
  void add_harness_arguments();
  void collect_claude_mcp_servers();
  void add_system_prompt();
  void add_codex_mode_and_instructions();
  void add_permission_bypass();
  void add_tool_restrictions();
  void add_mcp_arguments();
  void set_codex_bridge_model();
  void add_model_argument();
  void add_effort_argument();
  void add_codex_resume_target();
  void push_task(std::string text, bool as_prompt = true);
  common::Result<void, LaunchStop> add_task();
  void add_remaining_backend_arguments();
  void place_task_after_options();
  void choose_launch_mode();
  void fill_plan();
};

// The program, the backend arguments it keeps, and the opening of Claude Code's system prompt
// (the deletion grants, the personality, each `--append-system-prompt` of the user).
void Assembly::split_backend_arguments() {
  if (!claude) {
    rest = a.backend_args;
  } else {
    // The grants open the prompt; in unsafe mode they are left out.
    if (!a.unsafe_mode) prompt = collect_safe_rm_grants(delete_policy_rules()).text;
    if (a.personality_context && !a.personality_context->empty())
      add_piece(prompt, *a.personality_context, " ");
    const auto& b = a.backend_args;
    // The user's prompt pieces are folded into one text because add_system_prompt() passes a
    // single option. An option in last place has no value to take and stays with the other
    // arguments.
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i] == "--append-system-prompt" && i + 1 < b.size()) {
        add_piece(prompt, b[i + 1], "\n\n");
        ++i;
      } else if (b[i].starts_with("--append-system-prompt=")) {
        add_piece(prompt, std::string_view(b[i]).substr(23), "\n\n");
      } else {
        rest.push_back(b[i]);
      }
    }
  }
}

// The land text and the guidance texts; for Codex, the user's own developer instructions.
void Assembly::add_guidance() {
  land = land_text_for(a, s);
  // Settled once here and read again by the later guidance and tool steps.
  extended = runs_headless(a, harness) || is(cmd, {I::Grind});
  if (claude) {
    if (land) add_piece(prompt, *land, " ");
    add_piece(prompt, text::tool_call_rules(), " ");
    if (extended)
      for (auto t :
           {text::github_context(), text::source_reading(), text::git_state(), text::pr_status()})
        add_piece(prompt, t, " ");
  } else if (codex) {
    // The user's occurrences leave rest here because rest is appended behind the assembled
    // arguments: left in place, they would override the combined instructions written by
    // add_codex_mode_and_instructions().
    user_instructions = take_codex_developer_instructions(rest);
  }
}

// The model selection, the data policy that may call for the unified gateway, and Codex's resume
// mode.
void Assembly::choose_model_and_routing() {
  selection = select_model(a, provider);
  // If both redaction options are given, the one that turns it on wins.
  redaction = a.redact_secrets ? 1 : a.no_redact_secrets ? 0 : 2;
  auto policy = route_plan::describe_data_policy(
      provider, selection ? selection->wire_model : std::optional<std::string>{},
      redaction == 2 ? std::optional<bool>{} : std::optional<bool>{redaction == 1}, false);
  // Must be known before the two flags below, which exclude unified launches. For harnesses other
  // than Claude Code the policy changes nothing.
  unified = choice.unified || (claude && policy.enabled);
  codex_bridge = claude && provider == P::Codex && !unified;
  plain_claude = claude && provider == P::Claude && !unified;
  resume_mode = codex && !runs_headless(a, harness) && (a.resume.has_value() || a.continue_session);
  // The outer optional says that resume was asked for, the inner one holds the id if one was
  // given.
  resume_without_id = resume_mode && a.resume && !*a.resume;
}

// OpenCode's own arguments.
void Assembly::add_opencode_arguments() {
  opencode_harness::OpenCodeRun run;
  // Together with the do case below, these are the cases in which runs_headless() is true for
  // OpenCode; the two have to change together.
  run.task = a.prompt.has_value() || is(cmd, {I::Loop, I::Up, I::Rebase, I::Fix});
  if (is(cmd, {I::Do}) && a.command)
    if (const auto* f = a.command->inline_as<cli::DoFields>();
        f && f->target && !common::ascii::trim(*f->target).empty())
      run.task = true;
  run.safe = a.safe;
  run.continue_session = a.continue_session;
  if (a.resume && *a.resume) run.session = **a.resume;
  opencode_harness::append_opencode_args(run, harness, provider, selection, argv);
}

// What each harness needs first: the `do` procedure for Claude Code, Codex's configuration, the
// DeepSeek Harness profile and patch.
void Assembly::add_harness_arguments() {
  std::string do_text;
  if (claude && is(cmd, {I::Do}) && do_target(a)) {
    do_text = do_procedure_or_stop(a.do_prompt);
    // The prompt already has the merge text from add_guidance(), so the copy inside the procedure
    // is dropped. The form with its trailing blank line is tried first, to leave no gap behind.
    if (land && *land == text::land_merge()) {
      auto with_blank = std::string(text::land_merge()) + "\n\n";
      if (do_text.find(with_blank) != std::string::npos)
        remove_all(do_text, with_blank);
      else
        remove_all(do_text, text::land_merge());
    }
    add_piece(prompt, do_text, "\n\n");
  } else if (codex) {
    for (const auto& o : a.codex_config_overrides) argv.insert(argv.end(), {"-c", o});
    // The default reviewer is added only when neither the overrides nor the backend arguments name
    // one.
    if (!has_override(a.codex_config_overrides, "approvals_reviewer=") && !user_set_reviewer(rest))
      argv.insert(argv.end(), {"-c", "approvals_reviewer=\"auto_review\""});
    if (!has_override(a.codex_config_overrides, "project_doc_fallback_filenames=")) {
      auto root = path_norm::find_git_root(cwd);
      // A repository with its own AGENTS.md needs no fallback. Otherwise CODEX.md is preferred to
      // CLAUDE.md, and with neither present nothing is added.
      if (!path_exists(root / "AGENTS.md")) {
        if (path_exists(root / "CODEX.md"))
          argv.insert(argv.end(), {"-c", "project_doc_fallback_filenames=[\"CODEX.md\"]"});
        else if (path_exists(root / "CLAUDE.md"))
          argv.insert(argv.end(), {"-c", "project_doc_fallback_filenames=[\"CLAUDE.md\"]"});
      }
    }
    if (selection && selection->effort)
      argv.insert(argv.end(), {"-c", fmt::format("model_reasoning_effort=\"{}\"",
                                                 launch_plan::enum_name(*selection->effort))});
  } else if (harness == H::DeepSeek) {
    bool task = a.prompt || is(cmd, {I::Loop, I::Up, I::Rebase, I::Fix}) ||
                (is(cmd, {I::Do}) && do_target(a) && !blank(*do_target(a)));
    // Without a task the web mode is started only if the user gave no backend arguments; if there
    // are some, they alone decide what runs.
    if (task)
      argv.insert(argv.end(), {"--profile", "headless"});
    else if (a.backend_args.empty())
      argv.emplace_back("web");
    std::string model = "~anthropic/claude-sonnet-latest";
    // The wire model is preferred, then the catalog id, then the default above; the result serves
    // only to find the patch.
    if (selection && selection->wire_model)
      model = *selection->wire_model;
    else if (selection && selection->model)
      model = *selection->model;
    if (auto patch = deepseek_harness::openrouter_patch_path(provider, model, s.home))
      argv.insert(argv.end(), {"--patch", patch->string()});
  }
}

// Claude Code's MCP servers (the board, secrets, computer use) and their prompt pieces.
void Assembly::collect_claude_mcp_servers() {
  if (claude) {
    // When the caller supplies session servers, they take the place of the board server looked up
    // from the executable's directory.
    if (s.session_mcp) {
      // A Codex-bridge launch gets no board server here either, nor the paragraphs about it.
      if (!codex_bridge) add_piece(prompt, s.session_mcp->instructions, "\n\n");
      if (!codex_bridge && s.session_mcp->servers && !s.session_mcp->servers->empty()) {
        nlohmann::ordered_json cfg;
        cfg["mcpServers"] = *s.session_mcp->servers;
        // Compact output on one line; the replace handler substitutes bytes that are not valid
        // UTF-8, where the default handler would throw.
        mcp.push_back("--mcp-config=" +
                      cfg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      }
    } else if (!codex_bridge && exe_dir) {
      // The board text joins the prompt only together with the server's argument, so the agent is
      // not told of tools it lacks.
      if (auto arg = mcp_config::mcp_config_arg(exe_dir)) {
        add_piece(prompt, text::board(), " ");
        mcp.push_back(*arg);
      }
    }
    if (a.allow_secrets)
      if (auto arg = secrets_mcp_config_arg(s.exe_path)) {
        add_piece(prompt, text::secrets(), " ");
        mcp.push_back(*arg);
      }
    bool headless = runs_headless(a, harness);
    // Declining computer use wins over asking for it. Unasked, it is on only for plain Claude Code
    // launches, and among the headless ones only for loops.
    if (s.exe_path && !a.no_computer_use &&
        (a.computer_use || (plain_claude && (!headless || is(cmd, {I::Loop, I::Grind}))))) {
      add_piece(prompt, text::computer_use(), " ");
      mcp.push_back(
          computer_use::claude_mcp_config_arg(*s.exe_path, zeto_standard_mode(a.safe, s.home)));
      mcp.emplace_back("--allowedTools=mcp__zeto");
    }
  }
}

// The system prompt; the soul sentence joins it in the launch's soul step.
void Assembly::add_system_prompt() {
  // The prompt is copied into the arguments here, so a step that adds to it must run earlier.
  if (claude && !prompt.empty()) argv.insert(argv.end(), {"--append-system-prompt", prompt});
}

// Codex's mode, its hook and trust, its MCP overrides and its developer instructions.
void Assembly::add_codex_mode_and_instructions() {
  if (codex) {
    if (runs_headless(a, harness))
      argv.emplace_back("exec");
    else if (resume_mode)
      argv.emplace_back("resume");
    // The matcher and the command must equal those given to hook_trust_hash() below: if only one
    // side changes, the digest no longer describes this hook and the trust entry does not apply.
    argv.insert(argv.end(),
                {"-c",
                 "hooks.PreToolUse=[{matcher=\"*\",hooks=[{type=\"command\",command=\"dorv-cmd-"
                 "scan\"}]}]"});
    argv.insert(
        argv.end(),
        {"-c", fmt::format("hooks.state={{\"/<session-flags>/config.toml:pre_tool_use:0:0\"="
                           "{{trusted_hash=\"{}\"}}}}",
                           codex_cmd_scan::hook_trust_hash("*", "dorv-cmd-scan", 600))});
    auto inforce = codex_instructions_in_force(user_instructions, a.codex_config_overrides, cwd, s);
    // Starts from the instructions already in force, since the override written at the end
    // replaces them as a whole.
    std::string instr = inforce;
    if (a.personality_context && !a.personality_context->empty())
      add_piece(instr, *a.personality_context, " ");
    // Unlike with Claude Code, computer use has to be asked for.
    if (a.computer_use && !a.no_computer_use && s.exe_path) {
      add_piece(instr, text::computer_use(), " ");
      auto cu =
          computer_use::codex_mcp_config_args(*s.exe_path, zeto_standard_mode(a.safe, s.home));
      argv.insert(argv.end(), cu.begin(), cu.end());
    }
    if (s.session_mcp) {
      if (s.session_mcp->servers) {
        auto servers = mcp_config::codex_session_server_args(*s.session_mcp->servers);
        argv.insert(argv.end(), servers.begin(), servers.end());
      }
      add_piece(instr, s.session_mcp->instructions, "\n\n");
    } else if (!foreground_runtime::is_batch_script(fs::path(program))) {
      auto board = mcp_config::codex_mcp_config_args(mcp_config::bridge_context(), exe_dir);
      if (!board.empty()) {
        argv.insert(argv.end(), board.begin(), board.end());
        add_piece(instr, text::board(), " ");
      }
    }
    if (!a.unsafe_mode)
      add_piece(instr, collect_safe_rm_grants(delete_policy_rules()).text, "\n\n");
    if (land) add_piece(instr, *land, " ");
    add_piece(instr, text::tool_call_rules(), " ");
    if (extended)
      for (auto t :
           {text::github_context(), text::source_reading(), text::git_state(), text::pr_status()})
        add_piece(instr, t, " ");
    // One override carries all the pieces, quoted as a TOML string so that line breaks and quotes
    // in the text survive Codex's parsing.
    argv.insert(argv.end(), {"-c", "developer_instructions=" + toml_string(instr)});
  }
}

// The permission bypass, unless `--safe`.
void Assembly::add_permission_bypass() {
  if (!a.safe) {
    if (claude) argv.emplace_back("--dangerously-skip-permissions");
    if (codex) argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  }
}

// Claude Code's denied tools and its subagents.
void Assembly::add_tool_restrictions() {
  if (claude) {
    std::vector<std::string> denied;
    // Nobody is there to approve a plan or answer a question in these runs.
    if (a.unattended || is(cmd, {I::Loop}))
      denied.insert(denied.end(), {"EnterPlanMode", "AskUserQuestion"});
    else if (!a.allow_plan_mode && !unified && (provider == P::Codex || provider == P::DeepSeek))
      denied.emplace_back("EnterPlanMode");
    // A bridge launch has no subagents: the tool is denied here and the agent definitions are
    // withheld below.
    if (codex_bridge) denied.emplace_back("Task");
    if (!a.artifact_tool)
      denied.insert(denied.end(), {"Artifact", "ArtifactData", "ArtifactComments"});
    if (!a.product_tools)
      denied.insert(denied.end(), {"SendFeedback", "ReportFindings", "DesignSync",
                                   "PushNotification", "RemoteTrigger"});
    // Headless runs lose these two tools, but loops and grind, which also count as extended, keep
    // them.
    if (extended && !is(cmd, {I::Loop, I::Grind}))
      denied.insert(denied.end(), {"Workflow", "ScheduleWakeup"});
    if (!denied.empty()) {
      std::string joined;
      // With the artifact and product tools allowed, a loop outside the bridge yields
      // --disallowedTools=EnterPlanMode,AskUserQuestion.
      for (const auto& d : denied) joined += (joined.empty() ? "" : ",") + d;
      argv.push_back("--disallowedTools=" + joined);
    }
    if (!codex_bridge && !a.builtin_subagents)
      argv.push_back("--agents=" + std::string(text::subagents()));
  }
}

// The MCP arguments collected before.
void Assembly::add_mcp_arguments() {
  // The servers were collected before the system prompt was written, because their texts belong in
  // it; only their arguments wait until now.
  argv.insert(argv.end(), mcp.begin(), mcp.end());
}

// The Codex model of a Codex-bridge plan.
void Assembly::set_codex_bridge_model() {
  if (codex_bridge) {
    if (selection) {
      std::optional<std::string> wire = selection->wire_model;
      // An effort needs a model to attach to, so a selection with an effort but no wire model
      // takes the codex-sol alias. With neither, the plan's Codex model stays unset.
      if (!wire && selection->effort) {
        wire = model_manifest::resolve_codex_alias("codex-sol", "gpt-6-sol");
      }
      if (wire) {
        plan.codex_model = *wire;
        if (selection->effort)
          *plan.codex_model += "@" + std::string(launch_plan::enum_name(*selection->effort));
      }
    } else if (a.model) {
      // Without a selection the typed name is tried as a slot model; a name that does not resolve
      // leaves the field unset and stops nothing.
      if (auto choice_model = resolve_slot_model(*a.model))
        plan.codex_model = format_model_label(*choice_model);
    }
  }
}

// The model argument.
void Assembly::add_model_argument() {
  std::optional<std::string> model_text;
  if (codex_bridge || unified || (claude && provider == P::Codex)) {
    if (!selection) {
      model_text = a.model;
    } else if (selection->provider != P::Claude) {
      namespace pc = provider_catalog;
      // Claude Code is given the catalog's slot name for a model of another provider, not its wire
      // name. A selection without a model uses the provider's default row, and a row without a
      // slot name leaves the text as typed.
      const pc::CatalogModel* row = selection->model
                                        ? pc::find_by_id(*selection->model)
                                        : pc::provider_default_model(selection->provider);
      if (row && row->slot_name)
        model_text = std::string(*row->slot_name);
      else
        model_text = a.model;
    } else {
      model_text = selection->wire_model ? selection->wire_model : a.model;
    }
    // The None level travels as a suffix of the model because add_effort_argument() leaves that
    // level out. An unset effort does not equal None and adds nothing.
    if (claude && provider == P::Codex && selection && model_text &&
        selection->effort == EffortLevel::None)
      *model_text += "@none";
  } else {
    model_text = selection && selection->wire_model ? selection->wire_model : a.model;
  }
  // With no model text the option is omitted and the CLI uses its own default.
  if (model_text) {
    if (codex) argv.insert(argv.end(), {"-m", *model_text});
    if (claude) argv.insert(argv.end(), {"--model", *model_text});
  }
}

// The effort level of Claude Code.
void Assembly::add_effort_argument() {
  if (claude && selection && selection->effort && *selection->effort != EffortLevel::None)
    argv.insert(argv.end(), {"--effort", std::string(launch_plan::enum_name(*selection->effort))});
}

// Codex's resume target.
void Assembly::add_codex_resume_target() {
  if (resume_mode) {
    // Continuing wins over an id; a resume without an id adds nothing after the subcommand.
    if (a.continue_session)
      argv.emplace_back("--last");
    else if (a.resume && *a.resume)
      argv.push_back(**a.resume);
  }
}

// The task of the subcommand (prompt, loop, up, rebase, fix, do, grind, video); a loop that
// cannot start stops the launch.
// The task text; as a prompt, with "-p" before it for Claude Code.
void Assembly::push_task(std::string text, bool as_prompt) {
  if (as_prompt)
    push_prompt_argument(argv, harness, std::move(text));
  else
    argv.push_back(std::move(text));
  // Relies on the text being the last element after either branch; the loop record and
  // place_task_after_options() use this index.
  task_at = argv.size() - 1;
}

common::Result<void, LaunchStop> Assembly::add_task() {
  if (!cmd || is(cmd, {I::Run})) {
    if (a.prompt) push_task(*a.prompt);
    if (claude) {
      if (a.message) argv.insert(argv.end(), {"-m", *a.message});
      if (a.continue_session) argv.emplace_back("--continue");
      if (a.resume) {
        argv.emplace_back("--resume");
        if (*a.resume) argv.push_back(**a.resume);
      }
    }
  } else if (const auto* l = loop_args(a)) {
    std::optional<std::pair<fs::path, fs::path>> markers;
    fs::path root;
    auto flow = loop_flow(*l, cwd, plan, record, markers, root);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (const auto& loop_prompt = *flow) {
      push_task(*loop_prompt);
      // Steps that later insert or move arguments have to shift this index along with the prompt.
      if (record) record->prompt_index = *task_at;
    }
  } else if (is(cmd, {I::Up})) {
    // In a Codex resume without an id, the first free argument would be read as the session id, so
    // the task is held back.
    if (!resume_without_id) {
      const auto* f = a.command->inline_as<cli::UpFields>();
      push_task(commit_to_master_prompt(f ? f->message : std::nullopt, f && f->publish));
    }
  } else if (is(cmd, {I::Rebase})) {
    if (!resume_without_id) push_task(std::string(text::rebase()));
  } else if (is(cmd, {I::Fix})) {
    if (!resume_without_id) push_task(ci_fix_prompt(url_target(a)));
  } else if (is(cmd, {I::Do})) {
    if (auto target = do_target(a); target && !resume_without_id) {
      if (claude) {
        // A goal goes in without the print flag, so the session stays interactive. A compacted
        // goal, if there is one, replaces the goal built from the target.
        push_task(a.compacted_goal
                      ? "/goal " + *a.compacted_goal
                      : do_goal_for_target(*target, {}, a.do_prompt && !blank(*a.do_prompt)),
                  false);
      } else if (codex || harness == H::DeepSeek) {
        push_task(do_goal_from_procedure(a.do_prompt), false);
      } else {
        push_task(do_procedure_or_stop(a.do_prompt), false);
      }
    }
  } else if (is(cmd, {I::Grind})) {
    auto target = url_target(a).value_or("");
    // Appended directly, so task_at stays empty; the text begins with a slash and never needs the
    // end-of-options marker.
    argv.push_back("/grind " + target);
    plan.task_summary = "grind " + target;
  } else if (is(cmd, {I::Video})) {
    argv.insert(argv.end(), {"--plugin-dir", video_plugin_dir(s.home).string()});
    if (!resume_without_id) argv.push_back(video_prompt(video_checkout(s.home)->string()));
    plan.task_summary = "video";
  }
  return {};
}

// The backend arguments not taken before.
void Assembly::add_remaining_backend_arguments() {
  // Has to come before place_task_after_options(): options added behind "--" would be read as
  // plain text.
  argv.insert(argv.end(), rest.begin(), rest.end());
}

// A task text that begins with a dash would be read by the agent CLI as an option (a prompt of
// "--version" would print the CLI's version): it goes last, after the end-of-options marker.
void Assembly::place_task_after_options() {
  if (!task_at || !argv[*task_at].starts_with('-')) return;
  const std::size_t was = *task_at;
  std::string text = std::move(argv[was]);
  // With task_at 2, "claude", "-p", "--version", "--verbose" becomes "claude", "-p", "--verbose",
  // "--", "--version", and task_at becomes 4.
  argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(was));
  argv.emplace_back("--");
  argv.push_back(std::move(text));
  task_at = argv.size() - 1;
  // Moved only if the record pointed at the old place.
  if (record && record->prompt_index == was) record->prompt_index = *task_at;
}

// Print mode, the launch mode and the streamed output flags.
void Assembly::choose_launch_mode() {
  // For Claude Code the finished arguments are searched, so a print flag among the user's own
  // backend arguments counts too.
  bool print_mode =
      claude ? std::any_of(argv.begin(), argv.end(),
                           [](const std::string& w) { return w == "--print" || w == "-p"; })
             : runs_headless(a, harness);
  bool ttys = s.stdin_tty && s.stdout_tty;
  plan.launch_mode = (a.pty || (ttys && !a.subprocess && !print_mode))
                         ? launch_plan::LaunchMode::Pty
                         : launch_plan::LaunchMode::Subprocess;
  // Without a callback the launch counts as not going through the daemon.
  bool via_daemon = s.via_daemon ? s.via_daemon(a) : false;
  if (!is(cmd, {I::Loop}) && !via_daemon && print_mode &&
      plan.launch_mode == launch_plan::LaunchMode::Subprocess)
    plan.prompt_summary = stream_output::add_stream_output_flags(argv, harness, a.backend_args);
  if (print_mode) {
    const auto p = static_cast<std::size_t>(
        std::find_if(argv.begin(), argv.end(),
                     [](const std::string& w) { return w == "--print" || w == "-p"; }) -
        argv.begin());
    // A true result means one argument was added, which shifts a prompt standing at or after the
    // print flag by one place. If there is no such flag, p is the size of the vector and the index
    // stays.
    if (stream_output::keep_stream_json_verbose(argv, harness, a.backend_args) && record &&
        record->prompt_index >= p)
      ++record->prompt_index;
  }
  plan.stream_json_progress =
      is(cmd, {I::Loop}) && claude && plan.launch_mode == launch_plan::LaunchMode::Subprocess;
  if (plan.stream_json_progress) {
    if (auto it = std::find(argv.begin(), argv.end(), "-p"); it != argv.end()) {
      // Three arguments go in front of "-p", so the index grows by 3: the prompt of "claude",
      // "-p", "fix it" moves from 2 to 5. task_at is not updated, as nothing reads it after this.
      argv.insert(it, {"--output-format", "stream-json", "--verbose"});
      if (record) record->prompt_index += 3;
    }
  }
}

// The plan's own fields.
void Assembly::fill_plan() {
  // Empties argv, so the steps that edit or search the arguments must be done by now.
  plan.command = std::move(argv);
  plan.backend = harness;
  plan.effective_harness = harness;
  plan.model_provider = provider;
  plan.routing_mode =
      unified ? launch_plan::RoutingMode::Unified : launch_plan::RoutingMode::Direct;
  copy_common_fields(plan, a, choice, cwd);
  plan.failover = a.failover;
  plan.failover_allow_metered = a.failover_allow_metered;
  plan.no_data_collection = a.no_data_collection;
  plan.provider_only = a.provider_only;
  plan.allowed_models = openrouter_catalog::collect_requested_models(a.model, a.allow_model, selection);
  // True when the allowed models come from the selection alone, the command line having named
  // none.
  plan.pinned_from_previous_selection =
      !a.model && a.allow_model.empty() && !plan.allowed_models.empty();
  // The saved setting counts only for OpenRouter and only with the exact text "on"; the option
  // holds for each provider.
  plan.zdr = a.zdr || (provider == P::OpenRouter && a.saved_openrouter_zdr &&
                       *a.saved_openrouter_zdr == "on");
  // When neither option was given, the plan's field is left as it was.
  if (redaction != 2) plan.redact_secrets = redaction == 1;
  plan.model_selection = selection;
  plan.coauthor = resolve_coauthor(a.coauthor, s.env("DORV_COAUTHOR"));
}

}  // namespace

// One byte per field, lowest first: unified, provider, harness, provider source, harness source,
// requested harness. Unified with provider 1, harness 2 and the rest unset gives 0xFFFFFF020101.
// unpack() depends on this order.
std::uint64_t LaunchChoice::pack() const {
  auto byte = [](auto opt) -> std::uint64_t {
    return opt ? static_cast<std::uint64_t>(*opt) : std::uint64_t{kNone};
  };
  return std::uint64_t(unified) | std::uint64_t(provider) << 8 | std::uint64_t(harness) << 16 |
         byte(provider_source) << 24 | byte(harness_source) << 32 | byte(requested_harness) << 40;
}

LaunchChoice LaunchChoice::unpack(std::uint64_t w) {
  auto at = [&](int i) { return static_cast<std::uint8_t>(w >> (8 * i)); };
  LaunchChoice c;
  c.unified = at(0) != 0;
  // Out-of-range bytes are treated in two ways: provider and harness are capped at 4, while a
  // source above 4 or a requested harness above 5 is left unset, as 0xFF is.
  c.provider = static_cast<P>(std::min<int>(at(1), 4));
  c.harness = static_cast<H>(std::min<int>(at(2), 4));
  if (at(3) <= 4) c.provider_source = static_cast<SettingSource>(at(3));
  if (at(4) <= 4) c.harness_source = static_cast<SettingSource>(at(4));
  if (at(5) <= 5) c.requested_harness = static_cast<HarnessChoice>(at(5));
  return c;
}

Surroundings Surroundings::current() {
  Surroundings s;
  s.env = [](std::string_view name) { return common::env::get(name); };
  s.home = common::home_dir();
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read the path stays unset, and the secrets and computer-use servers that
  // need it are not configured from it.
  if (!ec && !exe.empty()) s.exe_path = exe;
  s.stdin_tty = ::isatty(0) == 1;
  // True only when standard input is a terminal as well, so a terminal on the output alone does
  // not count.
  s.stdout_tty = s.stdin_tty && ::isatty(1) == 1;
  return s;
}

std::optional<cli::CommandId> subcommand(const LaunchOptions& a) {
  if (!a.command) return std::nullopt;
  return a.command->id;
}

bool runs_headless(const LaunchOptions& a, HarnessKind harness) {
  // A prompt makes the run headless even when it is empty, which the verifier launch relies on.
  if (a.prompt) return true;
  auto cmd = subcommand(a);
  if (is(cmd, {I::Loop})) return true;
  // Codex keeps these three interactive, with the task as its opening message.
  if (is(cmd, {I::Up, I::Rebase, I::Fix})) return harness != H::Codex;
  if (is(cmd, {I::Do})) {
    auto t = do_target(a);
    // Only DeepSeek Harness and OpenCode run do headless, and only with a target that is not
    // blank.
    return t && !blank(*t) && (harness == H::DeepSeek || harness == H::OpenCode);
  }
  if (!cmd || is(cmd, {I::Run}))
    return harness == H::Antigravity && !antigravity_argv::wants_interactive_session(a);
  return false;
}

common::Result<LaunchPlan, LaunchStop> build_launch_plan(const LaunchOptions& a,
                                                         const LaunchChoice& choice,
                                                         const std::string& program,
                                                         const fs::path& cwd) {
  // Uses the real process surroundings and hands back just the plan; the loop record of the
  // assembly is dropped.
  auto out = assemble_launch(a, choice, program, cwd, Surroundings::current());
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->plan);
}

AssemblyResult assemble_launch(const LaunchOptions& a, const LaunchChoice& choice,
                               const std::string& program, const fs::path& cwd,
                               const Surroundings& s) {
  if (choice.harness == H::Antigravity) return antigravity_flow(a, choice, program, cwd, s);
  check_launchable(subcommand(a));
  Assembly x(a, choice, program, cwd, s);
  x.split_backend_arguments();
  x.add_guidance();
  x.choose_model_and_routing();
  x.add_opencode_arguments();
  x.add_harness_arguments();
  x.collect_claude_mcp_servers();
  x.add_system_prompt();
  x.add_codex_mode_and_instructions();
  x.add_permission_bypass();
  x.add_tool_restrictions();
  x.add_mcp_arguments();
  x.set_codex_bridge_model();
  x.add_model_argument();
  x.add_effort_argument();
  x.add_codex_resume_target();
  // A loop that cannot start returns its LaunchStop from here, before the launch mode and route
  // are worked out.
  DORV_TRY(x.add_task());
  x.add_remaining_backend_arguments();
  x.place_task_after_options();
  x.choose_launch_mode();
  x.fill_plan();
  // The markers are copied from the record before it is moved out two lines below, and the route
  // is planned on the filled plan.
  set_loop_markers(x.out.plan, x.record);
  plan_route(x.out.plan);
  x.out.loop = std::move(x.record);
  return std::move(x.out);
}

AssemblyResult resolve_launch_plan(const LaunchOptions& a, const LaunchChoice& choice,
                                   const std::string& program, const Surroundings& s) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // If the working directory cannot be determined, the launch goes on with the relative ".".
  if (ec) cwd = ".";
  return resolve_launch_plan(a, choice, program, cwd, s);
}

AssemblyResult resolve_launch_plan(const LaunchOptions& a, const LaunchChoice& choice,
                                   const std::string& program, const fs::path& cwd,
                                   const Surroundings& s) {
  auto assembled = assemble_launch(a, choice, program, cwd, s);
  if (!assembled) return assembled;
  LaunchAssembly& out = *assembled;
  // Only a loop with markers and a task has a record, so other launches end here without a
  // verifier.
  if (!out.loop || out.loop->task.empty()) return assembled;
  // The verifier: the same harness, model and routing, headless, with permission prompts in force
  // and no land text, computer use or secrets, reading its prompt from the last element.
  LaunchOptions copy = a;
  copy.command.reset();
  // Present but empty: it makes the run headless and leaves an empty argument as the place for the
  // verifier's prompt. The loop command is removed above, so this assembly creates no record of
  // its own.
  copy.prompt = std::string();
  copy.message.reset();
  copy.continue_session = false;
  copy.resume.reset();
  copy.subprocess = true;
  copy.pty = false;
  copy.backend_args.clear();
  copy.no_land = true;
  copy.safe = true;
  copy.unattended = true;
  copy.allow_secrets = false;
  copy.no_computer_use = true;
  copy.computer_use = false;
  auto verifier = assemble_launch(copy, choice, program, cwd, s);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  LaunchAssembly& second = *verifier;
  auto argv = std::move(second.plan.command);
  const H harness = choice.harness;
  if (harness == H::Antigravity) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      // Moves the pair to the end, because the prompt is expected last: "agy", "--print", "", "-x"
      // becomes "agy", "-x", "--print", "".
      if (argv[i] == "--print" && argv[i + 1].empty()) {
        argv.erase(argv.begin() + i, argv.begin() + i + 2);
        argv.insert(argv.end(), {"--print", ""});
        break;
      }
    }
  } else {
    // An unset summary means the assembly reported no streaming flags, as for a launch through the
    // daemon, so they are added here.
    if (!second.plan.prompt_summary) stream_output::add_stream_output_flags(argv, harness, {});
    // Inserted before the last element, here and for DeepSeek Harness below, so that the empty
    // prompt keeps its place at the end.
    if (harness == H::Codex && !argv.empty())
      argv.insert(argv.end() - 1, {"--sandbox", "read-only"});
    if (harness == H::DeepSeek && !argv.empty()) argv.insert(argv.end() - 1, "--json");
  }
  out.loop->verifier_argv = std::move(argv);
  return assembled;
}

}  // namespace dorv::command::builder
