/*
 * Follows launch settings from the hook tables and the user's own --settings to a private file,
 * into the agent's command line, and out again when the launch ends. The direct launch test runs
 * the whole path: write the file, merge effort and extras into it, rewrite the command, then spawn
 * a fake agent while the file object is still held, since the file is deleted with it. Other tests
 * take single parts, such as user errors, environment lists, prompt spilling and the sweep of
 * leftover files. HOME and TMPDIR decide where files land, so several tests override them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../command/assembly_support.hpp"
#include "agents/foreground_runtime/env.hpp"
#include "agents/foreground_runtime/launch.hpp"
#include "agents/foreground_runtime/prompt_file.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "core/process_scan/scan.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace dorv;
namespace fr = foreground_runtime;
using fr::Json;
using launch_plan::HarnessKind;
using V = std::vector<std::string>;

using dorv::test::slurp;

// Stand-in hook tables with the shape the hook compiler gives: a scanner entry per event and
// the settings-file deny. The real tables belong to the hook-installation subsystem.
fr::HookTables stand_in_tables(std::vector<std::string>* calls) {
  fr::HookTables t;
  auto scanner = [](const char* event, const char* matcher) {
    return Json{
        {"matcher", matcher},
        {"hooks", Json::array({Json{{"type", "command"},
                                    {"command", std::string("dorv-cmd-scan --event ") + event}}})}};
  };
  // Captured by value, so the callbacks hold their own scanner and may outlive this function;
  // calls is copied only as a pointer, so its vector must live as long as the tables.
  t.hook_settings = [=] {
    Json j;
    j["hooks"]["PreToolUse"] = Json::array({scanner("PreToolUse", "Bash|Read")});
    j["hooks"]["Stop"] = Json::array({scanner("Stop", "*")});
    j["permissions"]["deny"] = Json::array({"Edit(~/.dorv/settings.json)"});
    return j;
  };
  t.unsafe_hook_settings = [=] {
    Json j;
    j["permissions"]["deny"] = Json::array({"Edit(~/.dorv/settings.json)"});
    j["hooks"]["PreToolUse"] = Json::array({scanner("PreToolUse", "*")});
    return j;
  };
  t.agent_lifecycle_hooks = [=] {
    Json j;
    j["hooks"]["SubagentStart"] = Json::array({scanner("SubagentStart", "*")});
    return j;
  };
  t.cwd_changed_hooks = [=] {
    Json j;
    j["hooks"]["CwdChanged"] = Json::array({scanner("CwdChanged", "*")});
    return j;
  };
  t.upsert_scanner_hook = [](Json&) {};
  t.drop_installed_scanner_hooks = [calls](Json&, const std::filesystem::path&,
                                           const std::optional<std::filesystem::path>&) {
    if (calls) calls->push_back("drop");
  };
  t.repo_hooks = [](const std::filesystem::path& root, bool cwd_changed) -> std::optional<Json> {
    if (!std::filesystem::exists(root / ".dorv" / "hooks.json")) return std::nullopt;
    Json j;
    j["hooks"]["PostToolUse"] = Json::array(
        {Json{{"matcher", "Edit"},
              {"hooks", Json::array({Json{{"type", "command"}, {"command", "./fmt.sh"}}})}}});
    if (cwd_changed) j["hooks"]["CwdChanged"] = Json::array();
    return j;
  };
  return t;
}

// No hook tables at all: what a process that never built them hands over.
const fr::HookTables no_tables;

// A fake agent on PATH: answers --version, otherwise records its argv, its environment and the
// settings file it was given.
std::filesystem::path fake_agent(const std::filesystem::path& bin, const char* version) {
  // The version branch exits before anything is recorded, so a probe cannot overwrite the argv and
  // environment of the real run. FAKE_AGENT_OUT has to be in the child's environment, or the
  // records go elsewhere.
  auto p = bin / "claude";
  // The stream is a temporary that closes at the end of this statement. A file still open for
  // writing could not be executed on Linux.
  std::ofstream(p)
      << "#!/bin/sh\n"
      << "if [ \"$1\" = --version ]; then echo '" << version
      << " (Claude Code)'; exit 0; fi\n"
         "printf '%s\\n' \"$@\" > \"$FAKE_AGENT_OUT/argv\"\n"
         "env > \"$FAKE_AGENT_OUT/env\"\n"
         "while [ $# -gt 0 ]; do\n"
         "  if [ \"$1\" = --settings ]; then cp \"$2\" \"$FAKE_AGENT_OUT/settings.json\";"
         " stat -c %a \"$2\" > \"$FAKE_AGENT_OUT/mode\"; fi\n"
         "  shift\ndone\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

class SettingsTest : public ::testing::Test {
 protected:
  launch_plan::LaunchPlan claude_plan(const V& words, const std::string& program) {
    return command::builder::assemble_launch(test::parse(words), command::builder::LaunchChoice{},
                                             program, env.repo(), env.s)
        .value()
        .plan;
  }
  test::AssemblyEnv env;
  // Declared before the tables that point at it: members are destroyed in reverse order, so the
  // vector outlives the callbacks.
  std::vector<std::string> calls;
  const fr::HookTables tables = stand_in_tables(&calls);
};

TEST_F(SettingsTest, DirectLaunchSettingsReachTheAgent) {
  // Version 2.1.90 lies above the thresholds 2.1.50 and 2.1.83 used in the AgentVersion test, and
  // the 2.1.49 of the next test below both, so the two golden files cover either side.
  auto agent = fake_agent(env.tmp() / "bin", "2.1.90");
  std::filesystem::create_directories(env.repo() / ".dorv");
  std::ofstream(env.repo() / ".dorv" / "hooks.json") << "{}";
  auto plan = claude_plan({"--effort", "high", "--coauthor=Ada"}, agent.string());
  auto file = fr::write_direct_launch_settings(tables, plan);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(*file);
  std::optional<fr::LaunchScopedSettingsFile> settings = std::move(**file);
  ASSERT_TRUE(fr::merge_launch_settings_with_effort(tables, settings, plan));
  ASSERT_TRUE(fr::merge_launch_settings(tables, settings, plan));
  auto path = settings->path;
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("dorv-claude-settings-"));
  test::expect_golden("settings_direct.json", slurp(path) + "\n");

  auto command = plan.command;
  // The effort has moved into the settings by now, so its flag leaves the command, and the
  // settings pair goes in right behind the program.
  fr::apply_prepared_launch(command, settings);
  EXPECT_EQ(command[1], "--settings");
  EXPECT_EQ(command[2], path);
  EXPECT_EQ(std::find(command.begin(), command.end(), "--effort"), command.end());

  // This list is built by hand: PATH for the script's cp, stat and env, and the folder for its
  // records. The route context is added to it before the spawn.
  fr::EnvList child{{"PATH", "/usr/bin:/bin"}, {"FAKE_AGENT_OUT", env.tmp().string()}};
  fr::build_route_context(child, plan);
  auto proc = fr::spawn_captured_backend(command, env.repo(), child);
  ASSERT_TRUE(proc) << proc.error().message();
  // A wait that yields no exit code becomes -1 and fails, so a hung agent is not mistaken for a
  // clean exit.
  ASSERT_EQ((*proc)->wait(std::chrono::seconds(20)).value_or(-1), 0);
  EXPECT_EQ(slurp(env.tmp() / "argv"), [&] {
    std::string s;
    for (std::size_t i = 1; i < command.size(); ++i) s += command[i] + "\n";
    return s;
  }());
  EXPECT_EQ(slurp(env.tmp() / "settings.json"), slurp(path));
  EXPECT_EQ(slurp(env.tmp() / "mode"), "600\n");
  EXPECT_NE(slurp(env.tmp() / "env").find("DORV_ROUTE_CONTEXT={\"version\":1,"), std::string::npos);

  // Destroying the owner deletes the file, so this must come after the wait; earlier, the agent
  // could find no settings to read.
  settings.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes with the launch";
}

TEST_F(SettingsTest, UserSettingsAreMergedAndTheirWordDropped) {
  auto agent = fake_agent(env.tmp() / "bin", "2.1.49");
  // Lies in the repository because the relative mine.json is looked up from the plan's cwd. Its
  // first deny repeats one from the tables, which puts a duplicate into the merge.
  std::ofstream(env.repo() / "mine.json")
      << R"J({"model":"x","hooks":{"PreToolUse":[{"matcher":"Write","hooks":[]}]},)J"
      << R"J("permissions":{"deny":["Edit(~/.dorv/settings.json)","Bash(curl *)"]}})J";
  auto plan = claude_plan({"--", "--settings", "mine.json", "--verbose"}, agent.string());
  auto file = fr::write_gateway_launch_settings(tables, plan, "http://127.0.0.1:7001",
                                                "X-Dorv-Gateway-Token", "$DORV_GATEWAY_TOKEN",
                                                "DORV_GATEWAY_TOKEN");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(file->user_settings_merged);
  test::expect_golden("settings_gateway_user.json", slurp(file->path) + "\n");
  std::optional<fr::LaunchScopedSettingsFile> settings = std::move(*file);
  auto command = plan.command;
  fr::apply_prepared_launch(command, settings);
  // The user's pair has been folded into the written file and would otherwise be a second
  // --settings; the words after it stay.
  EXPECT_EQ(std::find(command.begin(), command.end(), "mine.json"), command.end());
  EXPECT_EQ(command.back(), "--verbose");
}

TEST_F(SettingsTest, UserValueErrors) {
  // A value whose first non-blank character is { is taken as inline JSON, any other as a file
  // name. So [1] and the empty value fail as files, {bad as JSON. In the first case the missing
  // value is reported ahead of the duplicate.
  struct Case {
    V command;
    const char* error;
  } cases[] = {
      {{"claude", "--settings", "a", "--settings"}, "Claude --settings is missing its value"},
      {{"claude", "--settings", "a", "--settings=b"},
       "Claude --settings may only be supplied once"},
      {{"claude", "--settings=[1]"}, "failed to read Claude --settings file"},
      {{"claude", "--settings= [1]"}, "failed to read Claude --settings file"},
      {{"claude", "--settings=  {\"hooks\":{\"PreToolUse\":{}}}"},
       "Claude --settings hook event PreToolUse must be a JSON array"},
      {{"claude", "--settings={\"hooks\":[]}"}, "Claude --settings hooks must be a JSON object"},
      {{"claude", "--settings={bad"}, "failed to parse Claude --settings JSON"},
      {{"claude", "--settings="}, "failed to read Claude --settings file"},
  };
  for (const auto& c : cases) {
    launch_plan::LaunchPlan plan;
    plan.command = c.command;
    plan.cwd = env.repo().string();
    auto r = fr::build_launch_settings(tables, plan, Json::object());
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
  launch_plan::LaunchPlan after_dashes;
  // Words behind -- are not options, so the result is a success holding no value, not the
  // missing-value error.
  after_dashes.command = {"claude", "--", "--settings"};
  EXPECT_TRUE(fr::find_claude_settings_arg(after_dashes.command).value() == std::nullopt);
  launch_plan::LaunchPlan array;
  array.command = {"claude"};
  EXPECT_TRUE(fr::build_launch_settings(tables, array, Json::object()));
}

// Without the hook tables a launch cannot get its guards: its settings are refused, not written
// without them.
TEST_F(SettingsTest, NoTablesNoSettings) {
  auto plan = claude_plan({}, "claude");
  auto r = fr::build_launch_settings(no_tables, plan, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the launch hook tables are not available in this build");
  EXPECT_FALSE(fr::write_direct_launch_settings(no_tables, plan));
}

TEST_F(SettingsTest, DeniesAttributionAndPreview) {
  Json doc = Json::object();
  ASSERT_TRUE(fr::merge_permission_denies(doc, Json::object()));
  EXPECT_EQ(doc.dump(), R"({"permissions":{"deny":[]}})");
  Json bad = {{"permissions", {{"deny", 3}}}};
  EXPECT_EQ(fr::merge_permission_denies(bad, doc).error().text,
            "settings permissions.deny must be an array");
  // Hiding fills only what the user left open: commit stays mine and the absent pr becomes an
  // empty string.
  Json attr = {{"attribution", {{"commit", "mine"}}}};
  EXPECT_TRUE(fr::apply_coauthor_attribution(launch_plan::CoauthorHidden{}, attr));
  EXPECT_EQ(attr.dump(), R"({"attribution":{"commit":"mine","pr":""}})");
  EXPECT_FALSE(fr::apply_coauthor_attribution(launch_plan::CoauthorHarness{}, attr));

  launch_plan::LaunchPlan plan;
  // max is not an effort the settings take, so high from the second pair is used. The preview puts
  // the settings inline as JSON after --settings, where a launch has a path, and the user's own
  // --settings={} is gone.
  plan.command = {"claude", "--effort", "max", "--effort", "high", "--settings={}", "-p", "x"};
  auto preview = fr::render_claude_settings_preview(tables, plan);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)[1], "--settings");
  EXPECT_NE((*preview)[2].find("\"effortLevel\":\"high\""), std::string::npos);
  EXPECT_EQ(V(preview->begin() + 3, preview->end()), (V{"--effort", "high", "-p", "x"}))
      << "the first --effort pair goes once any valid pair exists";
  EXPECT_EQ(fr::find_effort_arg({"--effort", "extreme", "--effort", "high"}), "high");
  EXPECT_FALSE(fr::find_effort_arg({"--effort", "max"}));
}

TEST(AgentVersion, Thresholds) {
  fr::AgentVersion v{2, 1, 82};
  EXPECT_FALSE(v.at_least(2, 1, 83));
  // Major decides first, then minor, then patch: 2.2.0 passes 2.1.83 despite its lower patch, and
  // 1.9.99 fails 2.1.50 despite its higher minor and patch.
  for (auto ok : {fr::AgentVersion{2, 1, 83}, fr::AgentVersion{2, 2, 0}, fr::AgentVersion{3, 0, 0}})
    EXPECT_TRUE(ok.at_least(2, 1, 83));
  EXPECT_FALSE((fr::AgentVersion{1, 9, 99}.at_least(2, 1, 50)));
  test::TempDir tmp;
  auto silent = tmp.path() / "silent";
  // A program that fails without output and one that is missing both give no version, so callers
  // need to handle an absent result.
  std::ofstream(silent) << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  EXPECT_FALSE(fr::probe_agent_version(silent.string()));
  EXPECT_FALSE(fr::probe_agent_version((tmp.path() / "missing").string()));
}

TEST(EnvList, PushRemoveAndRouteContext) {
  fr::EnvList env{{"Path", "a"}, {"X", "1"}, {"PATH", "b"}};
  // Names match without regard to case: Path and PATH both go and a single PATH is added at the
  // end.
  fr::push_env_var(env, "PATH", "c");
  EXPECT_EQ(env, (fr::EnvList{{"X", "1"}, {"PATH", "c"}}));
  fr::remove_env_var(env, "absent");
  EXPECT_EQ(env.size(), 2u);

  // No model_provider is set, so codex comes from the backend. The full text is compared, which
  // makes key order part of the check.
  launch_plan::LaunchPlan plan;
  plan.backend = HarnessKind::Codex;
  plan.effective_harness = HarnessKind::Claude;
  EXPECT_EQ(
      fr::route_context_json(plan),
      R"({"version":1,"model_provider":"codex","harness":"claude","routing_mode":"direct",)"
      R"("delegation":{"cost_policy":"workers_use_sonnet; reserve_opus_for_planning_review_and_integration",)"
      R"("role":{"planner":"opus","reviewer":"opus","integrator":"opus","worker":"sonnet"},)"
      R"("resolved_models":{"opus":"dorv-claude-codex-sol","sonnet":"dorv-claude-codex-terra"}}})");
  plan.effective_harness = HarnessKind::OpenCode;
  plan.model_provider = launch_plan::ModelProvider::DeepSeek;
  EXPECT_EQ(
      fr::route_context_json(plan),
      R"({"version":1,"model_provider":"deepseek","harness":"claude","routing_mode":"direct",)"
      R"("delegation":{"cost_policy":"prefer_the_cheapest_harness_supported_worker; escalate_only_when_needed",)"
      R"("role":"use_harness_native_model_selection"}})");

  launch_plan::ProviderRouting routing;
  routing.only = {"a"};
  // The routing is merged into an existing JSON object, so an array is refused. The lower-case
  // name below is found too, its x is kept, and provider is added behind it.
  fr::EnvList body{{"CLAUDE_CODE_EXTRA_BODY", "[1]"}};
  EXPECT_TRUE(fr::apply_openrouter_extra_body(body, launch_plan::ModelProvider::OpenRouter, routing)
                  .error()
                  .text.starts_with("OpenRouter routing needs CLAUDE_CODE_EXTRA_BODY"));
  body = {{"claude_code_extra_body", R"( {"x":1} )"}};
  ASSERT_TRUE(
      fr::apply_openrouter_extra_body(body, launch_plan::ModelProvider::OpenRouter, routing));
  EXPECT_TRUE(body.back().second.starts_with(R"({"x":1,"provider":{"only":["a"])"));
  // The value refused above passes here, so it is not parsed for Kimi.
  fr::EnvList untouched{{"CLAUDE_CODE_EXTRA_BODY", "[1]"}};
  EXPECT_TRUE(
      fr::apply_openrouter_extra_body(untouched, launch_plan::ModelProvider::Kimi, routing));
  EXPECT_EQ(fr::resolve_against_cwd(std::filesystem::path("/w"), "a/b"), "/w/a/b");
  EXPECT_EQ(fr::resolve_against_cwd(std::filesystem::path("/w"), "/abs"), "/abs");
}

TEST(PromptFile, SpillsOnlyPastTheLimit) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv up("USERPROFILE", std::nullopt);
  // Every word costs its length plus 3, so an estimate of 7000 leaves 7000 - 8 - 25 - 3 = 6964
  // characters for the prompt.
  auto make = [](std::size_t estimate) {
    // "x.cmd" (5+3), "--append-system-prompt" (22+3), the prompt (n+3)
    std::string prompt(estimate - 8 - 25 - 3, 'p');
    // Six characters replace six, so the length holds. The newlines and quotes show that the
    // estimate adds nothing for escaping and that the file gets the prompt unchanged.
    prompt.replace(0, 6, "a\n\"b\"\n");
    return V{"x.cmd", "--append-system-prompt", prompt};
  };
  // The limit is inclusive: 7000 stays on the command line, 7001 goes to a file.
  auto at_limit = make(7000);
  ASSERT_EQ(fr::command_length_estimate(at_limit), 7000u);
  auto copy = at_limit;
  fr::spill_system_prompt_to_file(copy);
  EXPECT_EQ(copy, at_limit);
  auto over = make(7001);
  auto prompt = over[2];
  fr::spill_system_prompt_to_file(over);
  EXPECT_EQ(over[1], "--append-system-prompt-file");
  EXPECT_EQ(slurp(over[2]), prompt);
  EXPECT_EQ(std::filesystem::path(over[2]).parent_path(), home.path() / ".dorv" / "tmp");
  // Well past the limit, but behind -- the flag is a plain word, so nothing is rewritten.
  auto dashes = V{"x.cmd", "--", "--append-system-prompt", std::string(8000, 'p')};
  auto before = dashes;
  fr::spill_system_prompt_to_file(dashes);
  EXPECT_EQ(dashes, before);
  // The last extension decides, whatever its case.
  EXPECT_TRUE(fr::is_batch_script(std::filesystem::path("C:/a/CLAUDE.CMD")));
  EXPECT_FALSE(fr::is_batch_script(std::filesystem::path("a.cmd.exe")));
  EXPECT_FALSE(fr::is_batch_script(std::nullopt));
}

}  // namespace

namespace {

TEST(SettingsFile, PrivateFolderAndFallback) {
  using namespace dorv;
  namespace fs = std::filesystem;
  test::AssemblyEnv env;  // TMPDIR is {TMP}/tmp, HOME is {TMP}/home
  auto own = env.tmp() / "tmp" / ("dorv-" + std::to_string(::geteuid()));
  {
    // The block deletes the first file before the folder's mode is changed, so only the folder is
    // left for the next write to judge.
    auto f = fr::write_launch_scoped_settings_file(no_tables, fr::Json::object(), false);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(fs::path(f->path).parent_path(), own);
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(f->path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // A folder others can enter is not used: the file goes to the owned fallback instead.
  fs::permissions(own, fs::perms::all);
  auto shared = fr::write_launch_scoped_settings_file(no_tables, fr::Json::object(), false);
  ASSERT_TRUE(shared) << shared.error().text;
  EXPECT_EQ(fs::path(shared->path).parent_path(), env.tmp() / "home" / ".dorv" / "tmp");

  test::ScopedEnv gone("TMPDIR", (env.tmp() / "missing").string());
  testing::internal::CaptureStderr();
  auto f = fr::write_launch_scoped_settings_file(no_tables, fr::Json::object(), false);
  // Captured output is collected before the assertions, so a failing one cannot leave stderr
  // redirected.
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(fs::path(f->path).parent_path(), env.tmp() / "home" / ".dorv" / "tmp");
  EXPECT_NE(err.find("the directory does not exist"), std::string::npos) << err;
  EXPECT_NE(err.find("; using dorv-owned temp fallback"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST(PathOperations, CheckoutRootAndAbsolutize) {
  using namespace dorv;
  dorv::test::TempDir tmp;
  auto root = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(root / "repo" / ".git");
  std::filesystem::create_directories(root / "repo" / "sub");
  EXPECT_TRUE(fr::is_checkout_root(root / "repo"));
  EXPECT_FALSE(fr::is_checkout_root(root / "repo" / "sub"));
  EXPECT_FALSE(fr::is_checkout_root(root));
  // The answer is the folder holding .git, not .git itself, and the .. in the input has been
  // resolved away.
  EXPECT_EQ(fr::find_enclosing_git_dir(root / "repo" / "sub" / ".." / "sub"), root / "repo");
  EXPECT_EQ(fr::absolutize_path("/a").value(), "/a");
  EXPECT_EQ(fr::absolutize_path("b").value(), std::filesystem::current_path() / "b");
  // Only an OpenRouter ":free" model id is checked at all (the check itself asks the network).
  launch_plan::LaunchPlan plan;
  EXPECT_TRUE(
      fr::preflight_free_openrouter_model(launch_plan::ModelProvider::OpenRouter, plan, "k"));
  // With no name in front of it, :free does not count as a model id; a full id under DeepSeek is
  // passed over as well.
  plan.model_selection = launch_plan::ResolvedModelSelection{};
  plan.model_selection->model = ":free";
  EXPECT_TRUE(
      fr::preflight_free_openrouter_model(launch_plan::ModelProvider::OpenRouter, plan, "k"));
  plan.model_selection->model = "vendor/model:free";
  EXPECT_TRUE(fr::preflight_free_openrouter_model(launch_plan::ModelProvider::DeepSeek, plan, "k"));
}

}  // namespace

namespace {

// The files of killed launches go; those of running launches, and files of any other name, stay.
TEST(LaunchSettingsSweep, OnlyFilesOfLaunchesThatNoLongerRunGo) {
  dorv::test::TempDir tmp{"dorv-settings-sweep"};
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto start = dorv::process_scan::process_start_secs(self).value_or(0);
  // The child ends at once and is reaped, which frees its pid; unreaped it would still show up as
  // a process. _exit keeps it from running the parent's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The name form is pid, a dot, start seconds, then a free part, as in 123.456-abc. The start
  // time is needed because pids are reused.
  auto name = [](std::uint64_t pid, std::uint64_t secs) {
    return "dorv-claude-settings-" + std::to_string(pid) + "." + std::to_string(secs) + "-abc.json";
  };
  const std::pair<std::string, bool> files[] = {
      {name(gone, start), false},               // its launcher is gone
      {name(self, start + 7), false},           // the pid now belongs to a later process
      {name(self, start), true},                // a launch that runs
      {"dorv-claude-settings-xyz.json", true},  // an older name form: not ours to judge
      {"other-" + name(gone, start), true},
  };
  for (const auto& [n, stays] : files) std::ofstream(tmp.path() / n) << "{}";
  EXPECT_EQ(fr::sweep_leftover_launch_settings(tmp.path()), 2u);
  for (const auto& [n, stays] : files)
    EXPECT_EQ(std::filesystem::exists(tmp.path() / n), stays) << n;
}

TEST(LaunchSettingsSweep, AWrittenFileNamesItsHolder) {
  // No environment is overridden here, so the file lands in the real temporary folder or its
  // fallback, and the sweep below also removes true leftovers there.
  auto file = fr::write_launch_scoped_settings_file(no_tables, Json::object(), false);
  ASSERT_TRUE(file) << file.error().message();
  const auto n = std::filesystem::path(file->path).filename().string();
  EXPECT_TRUE(n.starts_with("dorv-claude-settings-" + std::to_string(::getpid()) + ".")) << n;
  // A sweep of its folder while it is held leaves it.
  fr::sweep_leftover_launch_settings(std::filesystem::path(file->path).parent_path());
  EXPECT_TRUE(std::filesystem::exists(file->path));
}

}  // namespace
