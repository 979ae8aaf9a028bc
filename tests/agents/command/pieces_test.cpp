#include <gtest/gtest.h>

#include <fstream>

#include "agents/antigravity_argv/args.hpp"
#include "settings/codex_cmd_scan.hpp"
#include "agents/codex_config.hpp"
#include "agents/codex_model/model_label.hpp"
#include "agents/codex_trust.hpp"
#include "agents/command/builder.hpp"
#include "agents/command/loop_task.hpp"
#include "agents/command/texts.hpp"
#include "agents/stream_output.hpp"
#include "core/path_norm.hpp"
#include "assembly_support.hpp"

namespace {

using namespace dorv;
namespace b = command::builder;
namespace lt = command::loop_task;
using launch_plan::EffortLevel;
using launch_plan::HarnessKind;
using test::parse;
using V = std::vector<std::string>;

TEST(TrustDigest, FixedVector) {
  // SHA-256 of {"event_name":"pre_tool_use","hooks":[{"async":false,"command":"dorv-cmd-scan",
  // "timeout":600,"type":"command"}],"matcher":"*"}, computed apart from this code.
  EXPECT_EQ(codex_cmd_scan::hook_trust_hash("*", "dorv-cmd-scan", 600),
            "sha256:5eb00af60c2ec4d1efab5527aa4875142a93342ce6b2fed9229c51958b2766d6");
}

TEST(CodexConfig, ValueLiteralsAndProjectTrust) {
  auto i = codex_config::parse_toml_value_literal("42");
  ASSERT_TRUE(i);
  EXPECT_TRUE(std::holds_alternative<int64_t>(i->value));
  auto arr = codex_config::parse_toml_value_literal(R"([1, "a"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(std::get<vantor_api::config::ConfigValue::Array>(arr->value).size(), 2u);
  EXPECT_FALSE(codex_config::parse_toml_value_literal("\"open"));
  EXPECT_EQ(*codex_config::as_string(*codex_config::parse_toml_value_literal(R"("a\nb")")), "a\nb");

  test::TempDir tmp;
  auto cfg = tmp.path() / "config.toml";
  EXPECT_FALSE(codex_trust::is_project_trusted("/work/repo", cfg)) << "missing file";
  std::ofstream(cfg) << "[projects.\"C:/Work/Repo\"]\ntrust_level = \"Trusted\"\n"
                        "[projects.\"/work/other\"]\ntrust_level = \"trusted \"\n"
                        "[projects.\"/work/repo\"]\ntrust_level = \"trusted\"\n";
  EXPECT_TRUE(codex_trust::is_project_trusted("C:\\work\\repo", cfg));
  EXPECT_FALSE(codex_trust::is_project_trusted("/work/other", cfg));
  EXPECT_TRUE(codex_trust::is_project_trusted("/work/repo", cfg));
  std::ofstream(cfg) << "[projects\nbroken";
  EXPECT_FALSE(codex_trust::is_project_trusted("/work/repo", cfg));
  EXPECT_EQ(codex_trust::normalize_path_key("\\\\?\\C:/A/B"), "c:\\a\\b");
  EXPECT_EQ(codex_trust::normalize_path_key("/Work/A"), "/Work/A");
}

TEST(StreamFlags, InsertionRules) {
  using H = HarnessKind;
  struct Case {
    V argv;
    H harness;
    V backend;
    V want;
    bool inserted;
  } cases[] = {
      {{"claude", "-p", "hi"},
       H::Claude,
       {},
       {"claude", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "-p",
        "hi"},
       true},
      {{"claude", "--print", "a", "--print"},
       H::Claude,
       {},
       {"claude", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
        "--print", "a", "--print"},
       true},
      {{"codex", "exec", "t"}, H::Codex, {}, {"codex", "exec", "--json", "t"}, true},
      {{"codex", "t"}, H::Codex, {}, {"codex", "t"}, false},
      {{"claude", "-p", "x"}, H::Claude, {"--json-schema=s.json"}, {"claude", "-p", "x"}, false},
      {{"claude", "-p", "x"}, H::Claude, {"-o"}, {"claude", "-p", "x"}, false},
      {{"codex", "exec"}, H::Codex, {"-ofile"}, {"codex", "exec", "--json"}, true},
      {{}, H::Claude, {}, {}, false},
      {{"dsh", "-p"}, H::DeepSeek, {}, {"dsh", "-p"}, false},
  };
  for (auto& c : cases) {
    auto argv = c.argv;
    EXPECT_EQ(stream_output::add_stream_output_flags(argv, c.harness, c.backend), c.inserted);
    EXPECT_EQ(argv, c.want);
  }
}

// A user's own stream-json output keeps the "--verbose" Claude Code insists on, which dorv's
// parser took for itself.
TEST(StreamOutput, UserStreamJsonKeepsVerbose) {
  using H = launch_plan::HarnessKind;
  struct Case {
    V argv;
    H harness;
    V backend;
    V want;
  };
  const std::vector<Case> cases = {
      {{"claude", "-p", "x", "--output-format", "stream-json"},
       H::Claude,
       {"--output-format", "stream-json"},
       {"claude", "--verbose", "-p", "x", "--output-format", "stream-json"}},
      {{"claude", "-p", "x"},
       H::Claude,
       {"--output-format=stream-json"},
       {"claude", "--verbose", "-p", "x"}},
      {{"claude", "-p", "x"}, H::Claude, {"--output-format", "stream-json", "--verbose"},
       {"claude", "-p", "x"}},
      {{"claude", "-p", "x"}, H::Claude, {"--output-format", "json"}, {"claude", "-p", "x"}},
      {{"claude", "x"}, H::Claude, {"--output-format", "stream-json"}, {"claude", "x"}},
      {{"codex", "exec"}, H::Codex, {"--output-format", "stream-json"}, {"codex", "exec"}},
  };
  for (auto c : cases) {
    stream_output::keep_stream_json_verbose(c.argv, c.harness, c.backend);
    EXPECT_EQ(c.argv, c.want);
  }
}

TEST(Antigravity, ArgvAndPredicates) {
  antigravity_argv::AgyArgSpec s{"m", "e", "c", "p", "i", "d", "s.json", true, false};
  EXPECT_EQ(antigravity_argv::build_agy_args(s, "agy"),
            (V{"agy", "--dangerously-skip-permissions", "--model", "m", "--effort", "e",
               "--conversation", "c", "--add-dir", "d", "--settings", "s.json", "--continue",
               "--prompt-interactive", "i", "--print", "p", "--output-format", "stream-json"}));
  s.continue_last = false;
  EXPECT_EQ(antigravity_argv::build_agy_args(s, "agy").size(), 18u);

  auto hub = [](V backend) {
    auto a = parse({});
    a.backend_args = backend;
    return antigravity_argv::build_agy_args_with_prompts(a, "agy", std::nullopt, std::nullopt);
  };
  EXPECT_EQ(hub({"mcp", "list"}), (V{"agy", "mcp", "list"}));
  EXPECT_EQ(hub({"--print", "--dangerously-skip-permissions"})[1],
            "--dangerously-skip-permissions");
  EXPECT_EQ(hub({"--dangerously-skip-permissions=true"})[1], "--dangerously-skip-permissions=true");

  using antigravity_argv::is_agy_management_invocation;
  EXPECT_FALSE(is_agy_management_invocation({"--model", "x", "mcp"}));
  EXPECT_TRUE(is_agy_management_invocation({"-V"}));
  EXPECT_TRUE(is_agy_management_invocation({"--help=1"}));
  EXPECT_FALSE(is_agy_management_invocation({}));

  auto headless = [](V backend, HarnessKind h, V words = {}) {
    auto a = parse(words);
    a.backend_args = backend;
    return b::runs_headless(a, h);
  };
  EXPECT_TRUE(headless({"models"}, HarnessKind::Antigravity));
  EXPECT_FALSE(headless({}, HarnessKind::Antigravity));
  EXPECT_FALSE(headless({}, HarnessKind::Codex, {"fix"}));
  EXPECT_TRUE(headless({}, HarnessKind::Claude, {"fix"}));
  EXPECT_TRUE(headless({}, HarnessKind::OpenCode, {"do", "x"}));
  EXPECT_FALSE(headless({}, HarnessKind::OpenCode, {"do", "  "}));
}

TEST(LoopTask, Durations) {
  struct Case {
    const char* in;
    std::optional<uint64_t> secs;
    const char* error;
  } cases[] = {
      {"90s", 90, ""},
      {" 5 M ", 300, ""},
      {"2h", 7200, ""},
      {"18446744073709551615s", UINT64_MAX, ""},
      {"10", {}, "duration must include a unit like s, m, or h"},
      {"h", {}, "duration must start with a positive integer"},
      {"", {}, "duration cannot be empty"},
      {"0m", {}, "duration must be greater than zero"},
      {"5d", {}, "unsupported duration unit: d"},
      {"1h30m", {}, "unsupported duration unit: h30m"},
      {"18446744073709551615m", {}, "duration is too large"},
      {"99999999999999999999s", {}, "invalid duration value: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = lt::parse_duration(c.in);
    if (c.secs) {
      EXPECT_EQ(r.value_or(0), *c.secs) << c.in;
    } else {
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.error) << c.in;
    }
  }
  EXPECT_EQ(lt::parse_loop_interval("24h").value_or(0), 86400u);
  EXPECT_EQ(lt::parse_loop_interval("86401s").error().message(), "interval must be at most 24h");
  EXPECT_EQ(lt::display_duration(7200), "2h");
  EXPECT_EQ(lt::display_duration(90), "90s");
  EXPECT_EQ(lt::display_duration(120), "2m");
  EXPECT_TRUE(lt::loop_wait_text(300).starts_with("\ndorv waits 5m between iterations."));
}

TEST(LoopTask, TextsPathsAndSummary) {
  EXPECT_EQ(lt::one_line_summary(std::string(60, 'x'), 50), std::string(47, 'x') + "...");
  EXPECT_EQ(lt::one_line_summary("  a\tb\n c  ", 50), "a b c");
  EXPECT_EQ(lt::one_line_summary("ééééé", 4), "é...");
  EXPECT_EQ(lt::strip_front_matter("---\na: 1\n---\n\nbody"), "body");
  EXPECT_EQ(lt::strip_front_matter("---\nno close"), "---\nno close");
  EXPECT_EQ(lt::blocked_marker_beside("out/DONE.md"), "out/BLOCKED.DONE.md");
  EXPECT_EQ(lt::blocked_marker_beside("DONE"), "./BLOCKED.DONE");
  EXPECT_EQ(lt::github_task_cache_path("/r", "o.x", "re po", 7, true),
            "/r/.dorv/loop/o_x__re_po__pull-7.md");
  auto t = lt::parse_task_target("https://github.com/own/rep/pull/12");
  EXPECT_EQ(t.kind, lt::TaskTarget::Kind::GithubPull);
  EXPECT_EQ(t.owner + "/" + t.repo + "#" + std::to_string(t.number), "own/rep#12");
  EXPECT_EQ(lt::parse_task_target("42").kind, lt::TaskTarget::Kind::Number);
  EXPECT_EQ(lt::parse_task_target("fix it").kind, lt::TaskTarget::Kind::Text);

  auto contract = lt::loop_contract_text("/r/DONE", "/r/BLOCKED", std::nullopt);
  EXPECT_TRUE(contract.starts_with(
      "\n\n---\nYou are running in a ralph loop. The loop will re-invoke you up to N times"));
  EXPECT_NE(contract.find("what you did:\n\n/r/DONE\n\nIf you cannot"), std::string::npos);
  EXPECT_NE(contract.find("and stop:\n\n/r/BLOCKED\n\nDo not create"), std::string::npos);
  EXPECT_NE(contract.find("`<<<DORV_LOOP_DONE: <one-line summary>>>>`"), std::string::npos);
  EXPECT_TRUE(contract.ends_with("remaining items on the next invocation.\n"));
  EXPECT_TRUE(
      lt::loop_contract_text("/d", "/b", 3)
          .ends_with("\nDo not signal DONE before iteration 3. Check the current iteration in "
                     ".dorv/loop/info.json at the git root. Until then, record progress and return "
                     "control for "
                     "the next iteration.\n"));

  test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "wt" / "sub");
  std::ofstream(tmp.path() / "wt" / ".git") << "gitdir: /elsewhere\n";
  EXPECT_EQ(path_norm::find_git_root(tmp.path() / "wt" / "sub"), tmp.path() / "wt");
  EXPECT_EQ(path_norm::find_git_root(tmp.path()), tmp.path());
  std::ofstream(tmp.path() / "task.md") << "from a file";
  EXPECT_EQ(lt::load_task_text((tmp.path() / "task.md").string(), tmp.path(), false).value(),
            "from a file");
}

TEST(ModelLabels, SlotResolutionAndQualifiers) {
  auto label = [](std::string_view text) {
    auto r = codex_model::resolve_slot_model(text);
    return r ? codex_model::format_model_label(*r) : "error: " + r.error().message();
  };
  EXPECT_EQ(label("SOL"), "gpt-6-sol");
  EXPECT_EQ(label("sol@high"), "gpt-6-sol@high");
  EXPECT_EQ(label("sol(high)"), "gpt-6-sol@high");
  EXPECT_EQ(label("sol@"), "gpt-6-sol");
  EXPECT_EQ(label("gpt-9"), "gpt-9");
  EXPECT_FALSE(label("luna").starts_with("error"));
  EXPECT_EQ(label("opus"),
            "error: unknown Codex model 'opus' — valid short names are sol, terra, luna, sol-6.1, "
            "terra-6.1 (or pass a full model id such as gpt-5.6-terra)");
  EXPECT_EQ(label("   "), "error: model selection is empty");
  EXPECT_EQ(label("sol@fast"),
            "error: unknown reasoning effort 'fast' — valid efforts are none, low, medium, high, "
            "xhigh, max");
  struct Q {
    const char* in;
    std::optional<EffortLevel> want;
  } qs[] = {{"5000", EffortLevel::Medium}, {"0", EffortLevel::None},    {"1024", EffortLevel::Low},
            {"49152", EffortLevel::XHigh}, {"49153", EffortLevel::Max}, {"-1", std::nullopt},
            {"AUTO", std::nullopt},        {"", std::nullopt}};
  for (const auto& q : qs)
    EXPECT_EQ(codex_model::parse_effort_qualifier(q.in).value(), q.want) << q.in;
  EXPECT_FALSE(codex_model::parse_effort_qualifier("-5"));
  {
    test::ScopedEnv m("DORV_REMOTE_PROXY_MODEL", "x");
    test::ScopedEnv o("DORV_REMOTE_PROXY_ORIGIN", std::nullopt);
    EXPECT_FALSE(codex_model::remote_proxy_model_override());
    test::ScopedEnv o2("DORV_REMOTE_PROXY_ORIGIN", "");
    EXPECT_EQ(codex_model::remote_proxy_model_override(), "x");
  }
}

TEST(Texts, PromptsGuidanceAndCoauthor) {
  auto up = b::commit_to_master_prompt(std::string("say \"hi\""), true);
  EXPECT_NE(up.find("6. Once everything passes and is clean, run:\n   brenic -m \"say \"hi\"\" -p\n"
                    "   (brenic is a global command installed on the system)"),
            std::string::npos);
  EXPECT_EQ(b::commit_to_master_prompt(std::nullopt, false), b::text::commit_base());
  EXPECT_NE(b::commit_to_master_prompt(std::nullopt, true)
                .find("brenic -m \"<your one-line summary>\" -p"),
            std::string::npos);
  auto fix = b::ci_fix_prompt(std::string("https://github.com/o/r/actions/runs/1"));
  EXPECT_TRUE(
      fix.starts_with("First, download the logs from the GitHub URL: "
                      "https://github.com/o/r/actions/runs/1\n\nIMPORTANT:"));
  EXPECT_TRUE(
      fix.ends_with("Then proceed with the validation process:\nrun `lint-test` upto 5 "
                    "times, fixing on each time or until it passes. If you run into a "
                    "locked file then try two times, same with misc system error. Else "
                    "halt."));
  EXPECT_TRUE(b::ci_fix_prompt(std::string("flaky")).starts_with("Look for linting like ./lint"));

  auto g = b::collect_safe_rm_grants(b::delete_policy_rules());
  EXPECT_EQ(g.bash_deny_rules, (V{"Bash(rm *)", "Bash(rmdir *)", "Bash(unlink *)"}));
  EXPECT_EQ(g.text,
            "Delete with safe-rm (moves to trash; limited to this session's allowed locations). "
            "rm, rmdir, unlink, find -delete are unavailable.");
  EXPECT_EQ(b::collect_safe_rm_grants({}).text.substr(0, 19), "Delete with safe-rm");

  using namespace launch_plan;
  EXPECT_EQ(b::resolve_coauthor(std::nullopt, std::string(" Yes ")), Coauthor{CoauthorHarness{}});
  EXPECT_EQ(b::resolve_coauthor(std::nullopt, std::string("Ada L")),
            Coauthor{CoauthorTag{"Ada L"}});
  EXPECT_EQ(b::resolve_coauthor(std::nullopt, std::string("0")), Coauthor{CoauthorHidden{}});
  EXPECT_EQ(b::resolve_coauthor(std::nullopt, std::string("no")), Coauthor{CoauthorTag{"no"}});
  EXPECT_EQ(b::resolve_coauthor(std::string(""), std::string("0")), Coauthor{CoauthorHarness{}});
  EXPECT_EQ(b::resolve_coauthor(std::nullopt, std::nullopt), Coauthor{CoauthorHidden{}});
  EXPECT_EQ(b::do_procedure_or_stop(std::string("  ")), b::text::do_stop());
  EXPECT_EQ(b::do_goal_from_procedure(std::string(" p ")), "/goal  p ");
}

}  // namespace
