/*
 * Checks the command lines and plan fields that the launch builder makes for the Claude, Codex,
 * DeepSeek, OpenCode and Antigravity harnesses. Apart from the last test, which packs a
 * LaunchChoice into an integer, the tests build an AssemblyEnv, parse a list of words as a command
 * line and pass both, with a LaunchChoice, to the builder. The resulting argv is compared with a
 * golden file or searched for single options. Files and environment variables that a case depends
 * on are set before the call that reads them, and several tests change them between calls, so the
 * order of the steps matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agents/codex_config.hpp"
#include "agents/command/builder.hpp"
#include "agents/command/texts.hpp"
#include "assembly_support.hpp"

namespace {

using namespace dorv;
using command::builder::LaunchChoice;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;
using test::AssemblyEnv;
using test::parse;

// The defaults describe a Claude launch on its own provider; fields not named here keep the
// defaults of LaunchChoice.
LaunchChoice choice(HarnessKind h, ModelProvider p = ModelProvider::Claude, bool unified = false) {
  LaunchChoice c;
  c.harness = h;
  c.provider = p;
  c.unified = unified;
  return c;
}

// The builder takes the program as a separate argument beside the choice, so the two must be kept
// in step. DeepSeek and Antigravity run under names unlike their harness: `dsh` and `agy`.
std::string program_for(HarnessKind h) {
  switch (h) {
    case HarnessKind::Claude:
      return "claude";
    case HarnessKind::Codex:
      return "codex";
    case HarnessKind::DeepSeek:
      return "dsh";
    case HarnessKind::OpenCode:
      return "opencode";
    case HarnessKind::Antigravity:
      return "agy";
  }
  // Reached only for a value outside the cases above.
  return "";
}

// One row of the table: the golden file's name, the two values handed to choice(), and the words
// as typed after `dorv`.
struct Case {
  const char* golden;
  HarnessKind harness;
  ModelProvider provider;
  std::vector<std::string> words;
};

// One golden argv per harness and flag set. The golden files are the review copy of what each
// agent receives; regenerate with DORV_UPDATE_GOLDEN=1 and read the diff.
TEST(Assembly, GoldenCommandLines) {
  using H = HarnessKind;
  using P = ModelProvider;
  // Harness and provider are given by the row and not derived from the words, so the bridge row
  // must name the Codex provider itself beside `--model sol`. Words after a `--` element are meant
  // for the agent CLI. A new row needs a golden file of its name, or expect_golden stops with
  // "missing golden file".
  const Case cases[] = {
      {"claude_plain.json", H::Claude, P::Claude, {}},
      {"claude_prompt.json", H::Claude, P::Claude, {"-p", "hello"}},
      {"claude_safe_unattended.json",
       H::Claude,
       P::Claude,
       {"--safe", "--unattended", "--no-land"}},
      {"claude_unsafe.json",
       H::Claude,
       P::Claude,
       {"--unsafe", "--artifact-tool", "--product-tools"}},
      {"claude_append_system_prompt.json",
       H::Claude,
       P::Claude,
       {"--", "--append-system-prompt", "X", "--verbose"}},
      {"claude_codex_bridge.json", H::Claude, P::Codex, {"--model", "sol", "--effort", "high"}},
      {"claude_grind.json", H::Claude, P::Claude, {"grind", "https://github.com/o/r/issues/1"}},
      {"claude_rebase.json", H::Claude, P::Claude, {"rebase"}},
      {"claude_resume_secrets_computer_use.json",
       H::Claude,
       P::Claude,
       {"--resume", "abc", "--allow-secrets", "--computer-use", "-m", "msg"}},
      {"codex_plain.json", H::Codex, P::Codex, {}},
      {"codex_exec_user_instructions.json",
       H::Codex,
       P::Codex,
       {"-p", "task", "--effort", "low", "--", "-c", "developer_instructions=\"S\"", "--search"}},
      {"codex_continue.json", H::Codex, P::Codex, {"--continue", "--safe"}},
      {"dsh_web.json", H::DeepSeek, P::DeepSeek, {}},
      {"dsh_prompt_openrouter.json",
       H::DeepSeek,
       P::OpenRouter,
       {"-p", "x", "--model", "openrouter-claude-sonnet"}},
      {"opencode_prompt.json", H::OpenCode, P::Claude, {"-p", "x", "--continue", "--resume", "s1"}},
      {"agy_rebase.json", H::Antigravity, P::Claude, {"rebase"}},
      {"agy_doctor.json", H::Antigravity, P::Claude, {"--", "doctor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // Each row gets a fresh temporary tree, so nothing written for one launch reaches the next.
    // The tree's path differs between runs, and render() replaces it with {TMP} to keep the golden
    // text stable.
    AssemblyEnv env;
    // A refused command line is recorded as a failure, yet the row goes on with default options; a
    // golden difference reported after it may be no more than a consequence.
    auto a = parse(c.words);
    auto out = command::builder::assemble_launch(a, choice(c.harness, c.provider),
                                                 program_for(c.harness), env.repo(), env.s)
                   .value();
    test::expect_golden(c.golden, env.render(out.plan.command));
  }
}

// The appended system prompt is put together from separate texts. This test checks which of them a
// launch carries, how often and in what order.
TEST(Assembly, ClaudeSystemPromptPieces) {
  AssemblyEnv env;
  // Gives the word after --append-system-prompt, or an empty string when the option is absent.
  // Each call assembles anew, and env.s looks variables up at the time of the call, so a ScopedEnv
  // set further down takes effect on the next use.
  auto prompt_of = [&](const std::vector<std::string>& words,
                       LaunchChoice ch = choice(HarnessKind::Claude)) {
    auto plan = command::builder::assemble_launch(parse(words), ch, "claude", env.repo(), env.s)
                    .value()
                    .plan;
    auto it = std::find(plan.command.begin(), plan.command.end(), "--append-system-prompt");
    return it == plan.command.end() ? std::string() : *(it + 1);
  };
  namespace t = command::builder::text;
  // Counts matches and does not stop at the first, so a text that was added twice fails a check
  // for 1.
  auto count = [](const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  };
  // No words at all means an interactive launch, which has the tool rules and the merge text but
  // not the GitHub context.
  auto interactive = prompt_of({});
  EXPECT_TRUE(interactive.starts_with(
      "Delete with safe-rm (moves to trash; limited to this session's allowed locations). rm, "
      "rmdir, unlink, find -delete are unavailable. "));
  EXPECT_EQ(count(interactive, t::tool_call_rules()), 1u);
  EXPECT_EQ(count(interactive, t::github_context()), 0u);
  EXPECT_EQ(count(interactive, t::land_merge()), 1u);
  auto headless = prompt_of({"-p", "x"});
  auto a = headless.find(t::github_context()), b = headless.find(t::source_reading()),
       c = headless.find(t::git_state()), d = headless.find(t::pr_status());
  // Testing d alone is enough. npos is the largest size_t, so if a, b or c were missing, one of
  // the three comparisons below would fail.
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // The pull request status text is not tied to -p: a `grind` launch without it has the text as
  // well.
  EXPECT_EQ(count(prompt_of({"grind", "t"}), t::pr_status()), 1u);
  EXPECT_FALSE(prompt_of({"--unsafe"}).starts_with("Delete with"));
  {
    // AssemblyEnv cleared this variable, which is the state that gave the merge text above. The
    // inner block limits the change to the checks inside it.
    test::ScopedEnv bias("DORV_LAND_BIAS", "pr");
    EXPECT_EQ(count(prompt_of({}), t::land_pr()), 1u);
  }
  // The value is compared exactly. `PR` in capitals is not `pr`, and a variable that is set but
  // empty is not the same as an unset one: both give neither land text, where the unset variable
  // gave the merge text.
  for (const char* word : {"PR", ""}) {
    test::ScopedEnv bias("DORV_LAND_BIAS", word);
    auto p = prompt_of({});
    EXPECT_EQ(count(p, t::land_pr()) + count(p, t::land_merge()), 0u) << word;
  }
  {
    // The --no-land option wins over a bias from the environment.
    test::ScopedEnv bias("DORV_LAND_BIAS", "pr");
    EXPECT_EQ(count(prompt_of({"--no-land"}), t::land_pr()), 0u);
  }
  // The board text follows the board server; a Codex-bridge launch has neither.
  EXPECT_EQ(count(prompt_of({}), t::board()), 1u);
  EXPECT_EQ(count(prompt_of({}, choice(HarnessKind::Claude, ModelProvider::Codex)), t::board()),
            0u);
}

// With DORV_LAND_BIAS cleared by AssemblyEnv, the bias comes from .dorv/settings.json in the home
// folder. The cases separate a missing setting, which falls back to merge, from a malformed one,
// which gives no land text.
TEST(Assembly, LandBiasFromSettings) {
  AssemblyEnv env;
  namespace fs = std::filesystem;
  fs::create_directories(*env.s.home / ".dorv");
  // Opening the stream truncates the file, so each call replaces the whole document. The temporary
  // stream closes at the end of the statement, which puts the text on disk before land() reads it.
  auto write = [&](const char* text) {
    std::ofstream(*env.s.home / ".dorv" / "settings.json") << text;
  };
  // Names the land text found in the system prompt. The pr text is looked for first, so "merge"
  // also means that the pr text is absent. The step of one past the option relies on the option
  // being in the argv.
  auto land = [&] {
    auto plan = command::builder::assemble_launch(parse({}), choice(HarnessKind::Claude), "claude",
                                                  env.repo(), env.s)
                    .value()
                    .plan;
    auto p = *(std::find(plan.command.begin(), plan.command.end(), "--append-system-prompt") + 1);
    if (p.find(command::builder::text::land_pr()) != std::string::npos) return std::string("pr");
    if (p.find(command::builder::text::land_merge()) != std::string::npos)
      return std::string("merge");
    return std::string("none");
  };
  write(R"({"launch":{"land_bias":"pr"}})");
  EXPECT_EQ(land(), "pr");
  // Here `launch` is present but is an array, which counts as malformed. In the next case the key
  // is merely missing, and the merge default applies.
  write(R"({"launch":[1]})");
  EXPECT_EQ(land(), "none");
  write(R"({"other":1})");
  EXPECT_EQ(land(), "merge");
  // A file that cannot be parsed is treated like a wrong shape and not like an absent setting.
  write("{not json");
  EXPECT_EQ(land(), "none");
  {
    // The variable outranks the file: merge here against pr in the settings gives merge.
    test::ScopedEnv bias("DORV_LAND_BIAS", "merge");
    write(R"({"launch":{"land_bias":"pr"}})");
    EXPECT_EQ(land(), "merge");
  }
}

// The merge land text can arrive twice, from the builder itself and inside the `do` procedure, and
// the agent should get it once.
TEST(Assembly, DoProcedureDropsTheDuplicatedLandText) {
  AssemblyEnv env;
  std::string merge(command::builder::text::land_merge());
  auto a = parse({"do", "ship it"});
  // The merge text forms the middle paragraph, with a blank line on either side.
  a.do_prompt = "Step one.\n\n" + merge + "\n\nStep two.";
  auto plan =
      command::builder::assemble_launch(a, choice(HarnessKind::Claude), "claude", env.repo(), env.s)
          .value()
          .plan;
  auto p = *(std::find(plan.command.begin(), plan.command.end(), "--append-system-prompt") + 1);
  // The first and the last match fall on the same position when there is a single copy.
  EXPECT_EQ(p.find(merge), p.rfind(merge)) << "the merge land text stands once";
  // The copy leaves the procedure together with one of its two separators, so steps one and two
  // end up one blank line apart and not two.
  EXPECT_NE(p.find("\n\nStep one.\n\nStep two."), std::string::npos);
  EXPECT_TRUE(plan.command.back().starts_with("/goal Complete `dorv do` for the target below"))
      << plan.command.back();

  // A procedure of nothing but spaces counts as not prepared. The launch is still assembled, but
  // its goal tells the agent to stop instead of working without instructions.
  auto blank = parse({"do", "ship it"});
  blank.do_prompt = "   ";
  auto stop =
      command::builder::assemble_launch(blank, choice(HarnessKind::Codex, ModelProvider::Codex),
                                        "codex", env.repo(), env.s)
          .value()
          .plan;
  EXPECT_EQ(stop.command.back(),
            "/goal Stop: the live /do procedure was not prepared. Tell the user and do not start "
            "work.");
  // Without a target there is nothing to summarise, so the field stays unset.
  auto no_target = command::builder::assemble_launch(parse({"do"}), choice(HarnessKind::Claude),
                                                     "claude", env.repo(), env.s)
                       .value()
                       .plan;
  EXPECT_FALSE(no_target.task_summary);
}

// Covers the tool deny list, which depends on both the options and the provider, and the plan
// fields that a launch with -p sets.
TEST(Assembly, DisallowedToolsAndPlanFields) {
  AssemblyEnv env;
  // The program is "claude" for all plans here; only the words and the choice vary.
  auto plan_of = [&](const std::vector<std::string>& w, LaunchChoice c) {
    return command::builder::assemble_launch(parse(w), c, "claude", env.repo(), env.s).value().plan;
  };
  // The option and its list form a single word, and 18 is the length of `--disallowedTools=`. An
  // absent option reads as an empty list.
  auto disallowed = [](const launch_plan::LaunchPlan& p) {
    for (const auto& e : p.command)
      if (e.starts_with("--disallowedTools=")) return e.substr(18);
    return std::string();
  };
  EXPECT_EQ(disallowed(plan_of({}, choice(HarnessKind::Claude))),
            "Artifact,ArtifactData,ArtifactComments,SendFeedback,ReportFindings,DesignSync,"
            "PushNotification,RemoteTrigger");
  EXPECT_TRUE(disallowed(plan_of({"--unattended"}, choice(HarnessKind::Claude)))
                  .starts_with("EnterPlanMode,AskUserQuestion,"));
  // The Claude harness on the Codex provider is the bridge. Model and effort are folded into one
  // name, so `--model sol --effort high` becomes `gpt-6-sol@high`, and the argv carries no
  // --agents word.
  auto bridge = plan_of({"--model", "sol", "--effort", "high"},
                        choice(HarnessKind::Claude, ModelProvider::Codex));
  // 19 is the length of `EnterPlanMode,Task,`, so the check covers just the head of the list.
  EXPECT_EQ(disallowed(bridge).substr(0, 19), "EnterPlanMode,Task,");
  EXPECT_EQ(bridge.codex_model, "gpt-6-sol@high");
  EXPECT_FALSE(std::any_of(bridge.command.begin(), bridge.command.end(),
                           [](const std::string& e) { return e.starts_with("--agents="); }));
  // Allowing plan mode takes EnterPlanMode off the list, which moves Task to the front; 5 is the
  // length of `Task,`.
  EXPECT_EQ(
      disallowed(plan_of({"--allow-plan-mode"}, choice(HarnessKind::Claude, ModelProvider::Codex)))
          .substr(0, 5),
      "Task,");
  // choice() leaves `unified` false, so the unified routing seen below comes from the options and
  // not from the launch choice.
  auto p = plan_of({"-p", "x", "--redact-secrets", "--zdr"}, choice(HarnessKind::Claude));
  EXPECT_EQ(p.routing_mode, launch_plan::RoutingMode::Unified) << "redaction needs the gateway";
  EXPECT_EQ(p.redact_secrets, true);
  EXPECT_TRUE(p.zdr);
  EXPECT_EQ(p.iterations, 1u);
  EXPECT_EQ(p.launch_mode, launch_plan::LaunchMode::Subprocess);
  EXPECT_TRUE(p.prompt_summary);
  auto agents = std::find_if(p.command.begin(), p.command.end(),
                             [](const std::string& e) { return e.starts_with("--agents="); });
  // Must hold before the iterator is dereferenced, hence ASSERT and not EXPECT.
  ASSERT_NE(agents, p.command.end());
  // 9 is the length of `--agents=`; the rest of the word must be the subagent text unchanged and
  // must also parse as JSON.
  EXPECT_EQ(agents->substr(9), command::builder::text::subagents());
  EXPECT_TRUE(nlohmann::json::accept(agents->substr(9)));
}

// Codex receives its settings as `-c key=value` pairs, and its developer instructions can come
// from the command line, a project file or CODEX_HOME. The test adds files step by step and checks
// which source wins, so later steps build on the files of earlier ones.
TEST(Assembly, CodexInstructionsAndFallbacks) {
  AssemblyEnv env;
  namespace fs = std::filesystem;
  // The working folder is a parameter because the project's documents and its .codex/config.toml
  // are looked up from there.
  auto plan_of = [&](const std::vector<std::string>& w, const fs::path& cwd) {
    return command::builder::assemble_launch(
               parse(w), choice(HarnessKind::Codex, ModelProvider::Codex), "codex", cwd, env.s)
        .value()
        .plan;
  };
  // The text Codex reads back from the developer-instructions override.
  auto instructions = [](const std::string& override_text) {
    // Cuts off the key and the equals sign by their length and decodes the rest as a TOML literal,
    // so the checks see line breaks and quotes as Codex would. The argument must begin with that
    // key, which overrides() ensures.
    auto v = codex_config::parse_toml_value_literal(
        std::string_view(override_text).substr(std::string_view("developer_instructions=").size()));
    // A value that is not a string gives a null pointer; the marker text then fails the comparison
    // and shows up in its message.
    const auto* s = v ? codex_config::as_string(*v) : nullptr;
    return s ? *s : std::string("<not a TOML string>");
  };
  // Collects the values of two-word `-c` pairs only. A user's one-word `--config=...` is not
  // matched, which lets the checks below tell the builder's own overrides from the user's words.
  // The bound i + 1 keeps the look-ahead inside the argv.
  auto overrides = [](const launch_plan::LaunchPlan& p, std::string_view key) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < p.command.size(); ++i)
      if (p.command[i] == "-c" && p.command[i + 1].starts_with(key))
        out.push_back(p.command[i + 1]);
    return out;
  };
  // With both files present only CODEX.md is named as a fallback; CLAUDE.md is left out.
  std::ofstream(env.repo() / "CLAUDE.md") << "x";
  std::ofstream(env.repo() / "CODEX.md") << "x";
  EXPECT_EQ(overrides(plan_of({}, env.repo()), "project_doc_fallback_filenames="),
            std::vector<std::string>{"project_doc_fallback_filenames=[\"CODEX.md\"]"});
  // Once the repository has an AGENTS.md, the fallback override goes away altogether.
  std::ofstream(env.repo() / "AGENTS.md") << "x";
  EXPECT_TRUE(overrides(plan_of({}, env.repo()), "project_doc_fallback_filenames=").empty());
  // Each of these words already settles who approves, so the builder must not add an
  // approvals_reviewer override beside it.
  for (auto w : std::vector<std::vector<std::string>>{{"--", "--approve-for-me"},
                                                      {"--", "--not-so-yolo"},
                                                      {"--", "--config=approvals_reviewer=x"}})
    EXPECT_TRUE(overrides(plan_of(w, env.repo()), "approvals_reviewer=").empty());

  // Non-string instructions stay on the command line; the next source (CODEX_HOME) gives the text.
  auto codex_home = env.tmp() / "codex-home";
  fs::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml") << "developer_instructions = \"from home\"\n";
  // Stays set to the end of the test, so the config.toml rewritten further down is read through it
  // as well.
  test::ScopedEnv ch("CODEX_HOME", codex_home.string());
  auto p = plan_of({"--", "--config=developer_instructions=42"}, env.repo());
  auto di = overrides(p, "developer_instructions=");
  // The checks below index di[0], so the test stops here if the override is missing or doubled.
  ASSERT_EQ(di.size(), 1u);
  EXPECT_TRUE(instructions(di[0]).starts_with("from home You are connected to dorv")) << di[0];
  EXPECT_NE(instructions(di[0]).find("own id.\n\nDelete with safe-rm"), std::string::npos)
      << "the grants text follows a blank line, through the TOML round trip";
  // The user's word stands last, after the builder's own pairs.
  EXPECT_EQ(p.command.back(), "--config=developer_instructions=42");

  // A trusted project's own .codex/config.toml wins from a subfolder; one above the root is never
  // read.
  std::ofstream(codex_home / "config.toml")
      << "developer_instructions = \"from home\"\n[projects.\"" << env.repo().string()
      << "\"]\ntrust_level = \"Trusted\"\n";
  // The trust entry names the repository root while the launch starts in `sub`, so trust has to
  // reach down to the subfolder. The file written next lies one level above the folder that holds
  // .git, which bounds the search.
  fs::create_directories(env.repo() / "sub" / ".codex");
  std::ofstream(env.repo() / "sub" / ".codex" / "config.toml")
      << "developer_instructions = \"from project\"\n";
  fs::create_directories(env.tmp() / ".codex");
  std::ofstream(env.tmp() / ".codex" / "config.toml") << "developer_instructions = \"above\"\n";
  EXPECT_TRUE(instructions(overrides(plan_of({}, env.repo() / "sub"), "developer_instructions=")[0])
                  .starts_with("from project "));
  // From the root itself no project config is in reach, since the one in `sub` lies below it, and
  // the home text applies again.
  EXPECT_TRUE(instructions(overrides(plan_of({}, env.repo()), "developer_instructions=")[0])
                  .starts_with("from home "));

  // A batch-script program gets no board overrides and no board text.
  auto cmd =
      command::builder::assemble_launch(parse({}), choice(HarnessKind::Codex, ModelProvider::Codex),
                                        "C:/tools/codex.CMD", env.repo(), env.s)
          .value()
          .plan;
  // The suffix is in capitals and still marks the program as a batch script.
  EXPECT_TRUE(overrides(cmd, "mcp_servers.dorv.").empty());
  EXPECT_EQ(overrides(cmd, "developer_instructions=")[0].find("bulletin board"), std::string::npos);
  // The counter-check: the same launch under the plain name `codex` has the board overrides, so
  // their absence above is due to the program's name.
  EXPECT_FALSE(overrides(plan_of({}, env.repo()), "mcp_servers.dorv.").empty());
}

// A loop launch yields a plan for the working agent and a loop record with a second argv for the
// verifier. Both are checked, for Claude and then for Codex.
TEST(Assembly, LoopPlanAndVerifier) {
  AssemblyEnv env;
  auto a =
      parse({"loop", "fix every failing test", "--done", "out/DONE.md", "--min-iterations", "2"});
  auto out = command::builder::resolve_launch_plan(a, choice(HarnessKind::Claude), "claude",
                                                   env.repo(), env.s)
                 .value();
  auto& plan = out.plan;
  ASSERT_TRUE(plan.loop_markers);
  EXPECT_EQ(env.untmp(plan.loop_markers->done_path), "{TMP}/repo/out/DONE.md");
  // The blocked marker is derived from the done marker: same folder, with `BLOCKED.` put before
  // the file name. Relative paths are resolved against the repository passed as working folder.
  EXPECT_EQ(env.untmp(plan.loop_markers->blocked_path), "{TMP}/repo/out/BLOCKED.DONE.md");
  EXPECT_EQ(plan.loop_markers->min_iterations, 2u);
  EXPECT_EQ(plan.task_summary, "fix every failing test");
  // The command line names no upper limit, so this is the count a loop gets without one.
  EXPECT_EQ(plan.iterations, 50u);
  EXPECT_TRUE(plan.stream_json_progress);
  ASSERT_TRUE(out.loop);
  const auto& argv = plan.command;
  auto p = std::find(argv.begin(), argv.end(), "-p");
  ASSERT_NE(p, argv.end());
  EXPECT_EQ(*(p - 3), "--output-format");
  // prompt_index is a position in plan.command, one after `-p`. It has to be exact, because it is
  // how the prompt is found in the argv again.
  EXPECT_EQ(out.loop->prompt_index, static_cast<std::size_t>(p - argv.begin()) + 1);
  const auto& prompt = argv[out.loop->prompt_index];
  EXPECT_TRUE(
      prompt.starts_with("fix every failing test\n\n---\nYou are running in a ralph loop."));
  // The minimum from the command line must reach the agent as text as well as the loop_markers
  // field.
  EXPECT_NE(prompt.find("Do not signal DONE before iteration 2."), std::string::npos);
  EXPECT_NE(prompt.find("NEXT_MESSAGE.md"), std::string::npos);
  test::expect_golden("claude_loop_verifier.json", env.render(out.loop->verifier_argv));
  EXPECT_EQ(out.loop->verifier_argv.back(), "");

  // The working agent is given computer use and secrets here. The verifier's argv must still name
  // a read-only sandbox and must not contain the option that bypasses approvals.
  auto codex = command::builder::resolve_launch_plan(
                   parse({"--computer-use", "--allow-secrets", "loop", "task"}),
                   choice(HarnessKind::Codex, ModelProvider::Codex), "codex", env.repo(), env.s)
                   .value();
  ASSERT_TRUE(codex.loop);
  const auto& v = codex.loop->verifier_argv;
  test::expect_golden("codex_loop_verifier.json", env.render(v));
  // Guards the `v.end() - 3` below, which would be invalid on a shorter argv.
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(v.end() - 3, v.end()),
            (std::vector<std::string>{"--sandbox", "read-only", ""}));
  auto exec = std::find(v.begin(), v.end(), "exec");
  ASSERT_NE(exec, v.end());
  // `--json` has to follow `exec` directly, as an option of that subcommand.
  EXPECT_EQ(*(exec + 1), "--json");
  EXPECT_EQ(std::find(v.begin(), v.end(), "--dangerously-bypass-approvals-and-sandbox"), v.end());

  // No markers (a repeat value) means no verifier; a plain launch has no loop record at all.
  auto repeat = command::builder::resolve_launch_plan(parse({"loop", "task", "--repeat", "5m"}),
                                                      choice(HarnessKind::Claude), "claude",
                                                      env.repo(), env.s)
                    .value();
  EXPECT_FALSE(repeat.plan.loop_markers);
  // `5m` is stored in seconds: 5 * 60 = 300.
  EXPECT_EQ(repeat.plan.repeat_schedule->interval_secs, 300u);
  EXPECT_FALSE(command::builder::resolve_launch_plan(parse({}), choice(HarnessKind::Claude),
                                                     "claude", env.repo(), env.s)
                   .value()
                   .loop);
}

// Antigravity differs from the other harnesses in its prompt options and in the overlay, which a
// session gets but a doctor call does not.
TEST(Assembly, AntigravityPlan) {
  AssemblyEnv env;
  auto grind =
      command::builder::assemble_launch(parse({"grind", "T"}), choice(HarnessKind::Antigravity),
                                        "agy", env.repo(), env.s)
          .value()
          .plan;
  EXPECT_EQ(grind.task_summary, "grind T");
  auto it = std::find(grind.command.begin(), grind.command.end(), "--prompt-interactive");
  ASSERT_NE(it, grind.command.end());
  // The target is handed over as one word holding a slash command, so `/grind T` must not be split
  // at the space.
  EXPECT_EQ(*(it + 1), "/grind T");
  ASSERT_TRUE(grind.antigravity_overlay);
  EXPECT_TRUE(grind.antigravity_overlay->is_interactive);
  EXPECT_FALSE(grind.model_selection);

  auto doctor =
      command::builder::assemble_launch(parse({"--", "doctor"}), choice(HarnessKind::Antigravity),
                                        "agy", env.repo(), env.s)
          .value()
          .plan;
  // The whole argv is compared: `doctor` is turned into a version call, with none of the usual
  // session options around it.
  EXPECT_EQ(doctor.command, (std::vector<std::string>{"agy", "--version"}));
  EXPECT_FALSE(doctor.antigravity_overlay);

  // Set only now, so the two launches above were assembled without terminals. The flags stay set
  // for the loop launch at the end of the test.
  env.s.stdin_tty = env.s.stdout_tty = true;
  auto video = command::builder::assemble_launch(parse({"video"}), choice(HarnessKind::Antigravity),
                                                 "agy", env.repo(), env.s)
                   .value()
                   .plan;
  EXPECT_EQ(video.launch_mode, launch_plan::LaunchMode::Pty);
  EXPECT_TRUE(video.antigravity_overlay->video_session);

  auto loop =
      command::builder::resolve_launch_plan(
          parse({"loop", "task"}), choice(HarnessKind::Antigravity), "agy", env.repo(), env.s)
          .value();
  ASSERT_TRUE(loop.loop);
  const auto& cmd = loop.plan.command;
  auto print = std::find(cmd.begin(), cmd.end(), "--print");
  // Same rule as for Claude, with `--print` in place of `-p`: the index is the word after the
  // option.
  EXPECT_EQ(loop.loop->prompt_index, static_cast<std::size_t>(print - cmd.begin()) + 1);
  const auto& v = loop.loop->verifier_argv;
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(v.end() - 2, v.end()),
            (std::vector<std::string>{"--print", ""}));
  // The verifier must not inherit the option that skips permission prompts.
  EXPECT_EQ(std::find(v.begin(), v.end(), "--dangerously-skip-permissions"), v.end());
}

// A prompt that begins with a dash is the user's text, never an option of the agent CLI: it
// stands last, after "--" (Antigravity: joined to "--print" by "=").
TEST(Assembly, DashPromptStaysOutsideTheOptions) {
  using H = HarnessKind;
  // Like Case but without a golden file, since these checks look only at the end of the argv and
  // at how often a word occurs.
  struct Row {
    H harness;
    ModelProvider provider;
    std::vector<std::string> words;
  };
  // The rows with `--continue` and `--resume` show that session options do not push the prompt out
  // of last place. The second row also brings a `--` of its own, which must not lead to two
  // markers.
  const Row rows[] = {
      {H::Claude, ModelProvider::Claude, {"--prompt=--version"}},
      {H::Claude, ModelProvider::Claude, {"--prompt=--help", "--continue", "--", "--verbose"}},
      {H::Codex, ModelProvider::Codex, {"--prompt=--version"}},
      {H::Codex, ModelProvider::Codex, {"--prompt=--version", "--resume", "r1"}},
      {H::DeepSeek, ModelProvider::DeepSeek, {"--prompt=--version"}},
      {H::OpenCode, ModelProvider::Claude, {"--prompt=--version"}},
  };
  for (const auto& r : rows) {
    // The remainder picks the second word where there is one; for a row of one word, 1 % 1 is 0
    // and the first is shown again, so the index stays in range.
    SCOPED_TRACE(program_for(r.harness) + " " + r.words[0] + " " + r.words[1 % r.words.size()]);
    AssemblyEnv env;
    const auto cmd =
        command::builder::assemble_launch(parse(r.words), choice(r.harness, r.provider),
                                          program_for(r.harness), env.repo(), env.s)
            .value()
            .plan.command;
    const std::string text = r.words[0].substr(9);  // after "--prompt="
    ASSERT_GE(cmd.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cmd.end() - 2, cmd.end()),
              (std::vector<std::string>{"--", text}));
    // The text must occur once in all, so it may not also be left behind `-p`, where the agent CLI
    // could take it for an option.
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), text), 1);
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "--"), 1);
    if (r.harness == H::Claude) {
      // Print mode and everything else still stand before the marker.
      auto marker = std::find(cmd.begin(), cmd.end(), "--");
      // The search stops at the marker, which also serves as the not-found value, so a match
      // behind it would not count.
      EXPECT_NE(std::find(cmd.begin(), marker, "-p"), marker);
      EXPECT_NE(std::find(cmd.begin(), marker, "--output-format"), marker);
    }
  }
  // An ordinary prompt keeps its place after "-p".
  AssemblyEnv env;
  const auto plain = command::builder::assemble_launch(parse({"-p", "hi -x"}), choice(H::Claude),
                                                       "claude", env.repo(), env.s)
                         .value()
                         .plan.command;
  // Only a leading dash calls for the marker. The `-x` inside `hi -x` does not, and the prompt
  // stays one word.
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--"), plain.end());
  auto p = std::find(plain.begin(), plain.end(), "-p");
  ASSERT_NE(p, plain.end());
  EXPECT_EQ(*(p + 1), "hi -x");

  const auto agy =
      command::builder::assemble_launch(parse({"--prompt=--version"}), choice(H::Antigravity),
                                        "agy", env.repo(), env.s)
          .value()
          .plan.command;
  // Joined by "=", option and text form a single word. The next check confirms that `--version`
  // does not also stand as a word of its own.
  EXPECT_NE(std::find(agy.begin(), agy.end(), "--print=--version"), agy.end());
  EXPECT_EQ(std::find(agy.begin(), agy.end(), "--version"), agy.end());
}

// A loop task that begins with a dash (here from a task file) moves behind "--", and the loop
// still finds its prompt.
TEST(Assembly, DashLoopTaskKeepsItsPromptIndex) {
  AssemblyEnv env;
  const auto task_file = (env.repo() / "task.md").string();
  // The command line names the file, and its content becomes the task. The leading dash therefore
  // appears only after parsing.
  std::ofstream(task_file) << "-n fix the tests";
  for (auto h : {HarnessKind::Claude, HarnessKind::Codex, HarnessKind::Antigravity}) {
    SCOPED_TRACE(program_for(h));
    auto loop =
        command::builder::resolve_launch_plan(
            parse({"loop", task_file}),
            choice(h, h == HarnessKind::Codex ? ModelProvider::Codex : ModelProvider::Claude),
            program_for(h), env.repo(), env.s)
            .value();
    ASSERT_TRUE(loop.loop);
    const auto& cmd = loop.plan.command;
    // Has to hold before the argv is indexed with it.
    ASSERT_LT(loop.loop->prompt_index, cmd.size());
    const std::string& at = cmd[loop.loop->prompt_index];
    EXPECT_NE(at.find("-n fix the tests"), std::string::npos) << at;
    if (h == HarnessKind::Antigravity) {
      // For Antigravity the index points at the joined word, so the prompt proper begins after the
      // 8 characters of `--print=`.
      EXPECT_TRUE(at.starts_with("--print=-n fix the tests")) << at;
    } else {
      // For Claude and Codex the prompt is the last word, with the marker directly before it.
      EXPECT_EQ(loop.loop->prompt_index, cmd.size() - 1);
      EXPECT_EQ(cmd[cmd.size() - 2], "--");
    }
  }
}

// Pins the packed layout to a written-out number. The round trip alone would not notice a
// reordered field, because pack and unpack could change together and still agree.
TEST(Assembly, LaunchChoicePacksLowestByteFirst) {
  LaunchChoice c;
  c.unified = true;
  c.provider = ModelProvider::OpenRouter;
  c.harness = HarnessKind::OpenCode;
  c.harness_source = launch_plan::SettingSource::Cli;
  EXPECT_EQ(c.pack(), 0x0000'FF00'FF03'0401ull);
  EXPECT_EQ(LaunchChoice::unpack(c.pack()), c);
}

}  // namespace
