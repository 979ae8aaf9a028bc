// The daemon road's decisions from the options and the plan: which launches go through the
// daemon, the spec they send, the command a repeat job runs and the transcript file.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/args/args.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "runner/runner/daemon_road.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace runner = dorv::runner;
namespace lp = dorv::launch_plan;
namespace fs = std::filesystem;

namespace {

dorv::launch_options::LaunchOptions parse(std::vector<std::string> words) {
  words.insert(words.begin(), "dorv");
  auto r = dorv::args::try_parse_from(words);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().render();
  return r ? dorv::launch_options::launch_options(*r) : dorv::launch_options::LaunchOptions{};
}

lp::LaunchPlan plan_for(lp::HarnessKind harness) {
  lp::LaunchPlan p;
  p.backend = harness;
  p.effective_harness = harness;
  p.command = {"claude"};
  return p;
}

}  // namespace

TEST(DaemonRoad, WhichLaunchesGoThroughTheDaemon) {
  struct Case {
    std::optional<const char*> env;
    bool want;
  } cases[] = {{"1", true},    {"TRUE", true},       {"True", true},   {"true", true},
               {"yes", false}, {"on", false},        {"TRUE ", false}, {"2", false},
               {"", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    dorv::test::ScopedEnv e("DORV_EXPERIMENTAL_DAEMON",
                            c.env ? std::optional<std::string>(*c.env) : std::nullopt);
    EXPECT_EQ(runner::should_launch_via_daemon(parse({})), c.want) << c.env.value_or("unset");
  }
  dorv::test::ScopedEnv unset("DORV_EXPERIMENTAL_DAEMON", std::nullopt);
  for (auto words : std::vector<std::vector<std::string>>{{"--detach"},
                                                          {"--detachable"},
                                                          {"--transcript", "t.txt"},
                                                          {"--experimental-daemon-centralized"},
                                                          {"loop", "--repeat", "1h", "task"}})
    EXPECT_TRUE(runner::should_launch_via_daemon(parse(words))) << words[0];
  EXPECT_FALSE(runner::should_launch_via_daemon(parse({"loop", "task"})));
  EXPECT_FALSE(runner::should_launch_via_daemon(parse({"-p", "hi"})));
}

TEST(DaemonRoad, TheSpecOfADetachedAndOfARepeatedLaunch) {
  auto detach = runner::build_worker_launch_spec(
      parse({"--detach", "--detachable", "--name", "n1"}), plan_for(lp::HarnessKind::Claude), {});
  EXPECT_EQ(detach.kind, lp::LaunchMode::Pty);
  EXPECT_EQ(detach.name, std::optional<std::string>("n1"));
  EXPECT_TRUE(detach.detachable);
  EXPECT_TRUE(detach.background_on_launch);
  EXPECT_TRUE(detach.attachable);
  EXPECT_EQ(detach.rows, 24);
  EXPECT_EQ(detach.cols, 32767);
  EXPECT_FALSE(detach.repeat_interval_secs);
  EXPECT_TRUE(detach.login_env.empty());

  auto attached = runner::build_worker_launch_spec(parse({"--detachable"}),
                                                   plan_for(lp::HarnessKind::Claude), {});
  EXPECT_TRUE(attached.detachable);
  EXPECT_FALSE(attached.background_on_launch);

  auto plan = plan_for(lp::HarnessKind::Antigravity);
  plan.repeat_schedule = lp::RepeatSchedule{3600};
  plan.task_summary = "tidy the docs";
  auto repeat =
      runner::build_worker_launch_spec(parse({"loop", "--repeat", "1h", "tidy"}), plan, {});
  EXPECT_EQ(repeat.kind, lp::LaunchMode::Subprocess);
  EXPECT_EQ(repeat.name, std::optional<std::string>("tidy the docs"));
  EXPECT_FALSE(repeat.attachable);
  EXPECT_TRUE(repeat.background_on_launch);
  EXPECT_FALSE(repeat.detachable);
  EXPECT_EQ(repeat.repeat_interval_secs, std::optional<std::uint64_t>(3600));

  // A launch that hands the agent a prompt keeps the plan's mode.
  auto prompt = plan_for(lp::HarnessKind::Claude);
  prompt.launch_mode = lp::LaunchMode::Subprocess;
  EXPECT_EQ(runner::worker_launch_kind(parse({"-p", "hi", "--detach"}), prompt),
            lp::LaunchMode::Subprocess);
  EXPECT_EQ(runner::worker_launch_kind(parse({"--detach"}), prompt), lp::LaunchMode::Pty);
}

TEST(DaemonRoad, TheRepeatCommand) {
  using V = std::vector<std::string>;
  auto agy = plan_for(lp::HarnessKind::Antigravity);
  EXPECT_EQ(
      runner::build_repeat_run_command(parse({"loop", "--repeat", "1h", "tidy"}), agy, "/bin/dorv"),
      (V{"/bin/dorv", "--antigravity", "loop", "--loop-count", "50", "--no-done", "tidy"}));

  auto unified = plan_for(lp::HarnessKind::Codex);
  unified.routing_mode = lp::RoutingMode::Unified;
  unified.model_selection = lp::ResolvedModelSelection{};
  unified.model_selection->model = "gpt-x";
  unified.model_selection->effort = lp::EffortLevel::XHigh;
  EXPECT_EQ(runner::build_repeat_run_command(
                parse({"--safe", "--verbose", "--context-window", "200k", "loop", "--repeat", "1h",
                       "--loop-count", "3", "--done", "d.md", "--refresh", "task"}),
                unified, "dorv"),
            (V{"dorv", "--unified", "--harness", "codex", "--safe", "--verbose", "--model", "gpt-x",
               "--effort", "xhigh", "--context-window", "200k", "loop", "--loop-count", "3",
               "--refresh", "--done", "d.md", "task"}));
  // Backend arguments close the command after "--".
  EXPECT_EQ(runner::build_repeat_run_command(parse({"--", "--flag", "x"}),
                                             plan_for(lp::HarnessKind::Claude), "dorv"),
            (V{"dorv", "--claude", "--harness", "claude", "loop", "--", "--flag", "x"}));

  struct Case {
    std::optional<lp::ModelProvider> provider;
    lp::HarnessKind backend;
    const char* flag;
  } cases[] = {
      {lp::ModelProvider::Kimi, lp::HarnessKind::Claude, "--kimi"},
      {lp::ModelProvider::OpenRouter, lp::HarnessKind::Claude, "--openrouter"},
      {std::nullopt, lp::HarnessKind::Codex, "--codex"},
      {std::nullopt, lp::HarnessKind::DeepSeek, "--deepseek"},
      {std::nullopt, lp::HarnessKind::OpenCode, "--claude"},
  };
  for (const auto& c : cases) {
    auto p = plan_for(c.backend);
    p.model_provider = c.provider;
    auto cmd = runner::build_repeat_run_command(parse({"loop", "--repeat", "1h"}), p, "dorv");
    ASSERT_GE(cmd.size(), 4u);
    EXPECT_EQ(cmd[1], c.flag);
    EXPECT_EQ(cmd[2], "--harness");
  }
}

TEST(DaemonRoad, TranscriptFiles) {
  dorv::test::TempDir dir;
  auto made = runner::prepare_transcript("new/deeper/t.txt", dir.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir.path() / "new/deeper/t.txt");
  EXPECT_TRUE(fs::is_regular_file(*made));
  std::ofstream(*made) << "old text";
  ASSERT_TRUE(runner::prepare_transcript(*made, "/nonexistent"));
  EXPECT_EQ(fs::file_size(*made), 0u);  // truncated; an absolute path ignores the folder
  std::ofstream(dir.path() / "plain") << "x";
  auto refused = runner::prepare_transcript("plain/t.txt", dir.path());
  EXPECT_FALSE(refused);
}

TEST(DaemonRoad, ShortDisplayPaths) {
  dorv::test::TempHome home;
  EXPECT_EQ(runner::short_display_path(home.path() / ".dorv" / "state"), "~/.dorv/state");
  EXPECT_EQ(runner::short_display_path("/elsewhere/state"), "/elsewhere/state");
  EXPECT_EQ(runner::short_display_path(fs::current_path() / "x"), "./x");
}
