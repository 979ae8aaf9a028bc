// The command line's route request: each option that makes a launch more than a bare interactive
// one reaches the route's judgement through the translated record.
#include "main/main/launch_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/parser_thread.hpp"
#include "route/provider_auth/policy.hpp"
#include "settings/antigravity_cli/options.hpp"

namespace {

using dorv::launch_plan::HarnessChoice;
using Words = std::vector<std::string>;

dorv::launch_plan::RouteRequest request(Words words) {
  words.insert(words.begin(), "dorv");
  auto a = dorv::args::parse_from_on_parser_thread(words);
  EXPECT_TRUE(a) << words[1];
  return dorv::main::route_request(*a);
}

TEST(RouteRequest, OnlyABareCommandLineIsABareLaunch) {
  namespace pa = dorv::provider_auth;
  EXPECT_TRUE(pa::is_bare_launch(request({}), true, true, std::nullopt));
  EXPECT_FALSE(pa::is_bare_launch(request({}), false, true, std::nullopt));
  const std::vector<Words> chosen = {
      {"--codex"},
      {"--agy"},
      {"--kimi"},
      {"--provider", "claude"},
      {"--harness", "codex"},
      {"--model", "opus"},
      {"--effort", "high"},
      {"--context-window", "200k"},
      {"-p", "hi"},
      {"--message", "hi"},
      {"--resume"},
      {"-c"},
      {"--dry-run"},
      {"--detach"},
      {"--transcript", "t.jsonl"},
      {"--daemon", "session"},
      {"--", "--verbose"},
      {"--max-turns", "3"},
      {"--experimental-daemon-centralized"},
  };
  for (const auto& words : chosen) {
    SCOPED_TRACE(words.front());
    const auto r = request(words);
    EXPECT_FALSE(pa::is_bare_launch(r, true, true, std::nullopt));
    EXPECT_FALSE(pa::can_auto_select_harness(r, std::nullopt));
  }
}

TEST(RouteRequest, TheSubcommandAndModeReachTheAutomaticChoice) {
  namespace pa = dorv::provider_auth;
  EXPECT_TRUE(pa::can_auto_select_harness(request({}), std::nullopt));
  EXPECT_FALSE(pa::can_auto_select_harness(request({}), HarnessChoice::Claude));
  EXPECT_TRUE(pa::can_auto_select_harness(request({"run"}), std::nullopt));
  EXPECT_FALSE(pa::can_auto_select_harness(request({"list"}), std::nullopt));
  EXPECT_FALSE(pa::is_bare_launch(request({"run"}), true, true, std::nullopt));
  EXPECT_FALSE(pa::can_auto_select_harness(request({"--unified"}), std::nullopt));
  EXPECT_FALSE(pa::can_auto_select_harness(request({"--mode", "unified"}), std::nullopt));

  const auto r = request({"--model", "a", "--allow-model", "b", "--allow-model", "c"});
  EXPECT_EQ(r.model, "a");
  EXPECT_EQ(r.allow_model, (Words{"b", "c"}));
}

TEST(AntigravityRequest, TheTypedOptionsReachTheAgyCommandLine) {
  namespace ag = dorv::antigravity_cli;
  auto typed = [](Words words) {
    words.insert(words.begin(), "dorv");
    auto a = dorv::args::parse_from_on_parser_thread(words);
    EXPECT_TRUE(a) << words.back();
    return dorv::main::antigravity_request(*a);
  };
  EXPECT_EQ(ag::build_agy_args(typed({"--agy", "--safe", "--model", "m", "--effort", "high", "-r",
                                      "s1", "-p", "go", "--add-dir", "x"}),
                               "agy"),
            (Words{"agy", "--model", "m", "--effort", "high", "--conversation", "s1", "--print",
                   "go", "--output-format", "stream-json", "--add-dir", "x"}));
  EXPECT_EQ(ag::validate_launch_options(typed({"--agy", "--harness", "codex"})),
            "--antigravity cannot be combined with a different --harness");
  EXPECT_EQ(ag::validate_launch_options(typed({"--agy", "--no-soul", "models"})),
            "use Antigravity subcommand options after the subcommand name");
  EXPECT_EQ(ag::validate_launch_options(typed({"--agy", "--last", "--", "-c"})),
            "dorv already selects the conversation; omit native resume flags");
  EXPECT_FALSE(ag::validate_launch_options(typed({"--agy", "plugin", "--model", "x"})));
}

}  // namespace
