#include <gtest/gtest.h>

#include "settings/antigravity_cli/options.hpp"

using namespace dorv::antigravity_cli;

namespace {
dorv::launch_plan::AntigravityRequest with(std::vector<std::string> pass) {
  dorv::launch_plan::AntigravityRequest a;
  a.antigravity = true;
  a.backend_args = std::move(pass);
  return a;
}
}  // namespace

TEST(AntigravityOptions, Refusals) {
  auto a = with({});
  a.harness = "codex";
  EXPECT_EQ(validate_launch_options(a),
            "--antigravity cannot be combined with a different --harness");
  a.harness = "AGY";
  EXPECT_FALSE(validate_launch_options(a));
  a = with({"--resume"});
  a.continue_session = true;
  a.last = true;
  EXPECT_EQ(validate_launch_options(a), "choose one of --continue, --resume, or --last");
  a = with({"--dangerously-skip-permissions=yes"});
  a.safe = true;
  EXPECT_EQ(validate_launch_options(a), "--safe conflicts with --dangerously-skip-permissions");
  a = with({"-i", "x"});
  a.prompt = "go";
  EXPECT_EQ(validate_launch_options(a),
            "-p sets the prompt and stream-json output; omit native prompt and output flags");
  a = with({"-i", "value", "models"});
  EXPECT_FALSE(validate_launch_options(a));
  a = with({"--print-timeout", "5", "doctor"});
  a.model = "m";
  EXPECT_EQ(validate_launch_options(a),
            "use Antigravity subcommand options after the subcommand name");
  a = with({"plugin"});
  a.model = "m";
  EXPECT_EQ(validate_launch_options(a),
            "use Antigravity subcommand options after the subcommand name");
  a = with({"plugin", "--model", "x"});
  EXPECT_FALSE(validate_launch_options(a));
  a = with({"-r"});
  a.last = true;
  EXPECT_EQ(validate_launch_options(a),
            "dorv already selects the conversation; omit native resume flags");
}

TEST(AntigravityOptions, ArgumentList) {
  auto a = with({});
  EXPECT_EQ(build_agy_args(a, "/bin/agy"),
            (std::vector<std::string>{"/bin/agy", "--dangerously-skip-permissions"}));
  a = with({"help"});
  EXPECT_EQ(build_agy_args(a, "agy"), (std::vector<std::string>{"agy", "help"}));
  a = with({"--x", "help"});
  EXPECT_EQ(build_agy_args(a, "agy")[1], "--dangerously-skip-permissions");
  a = with({});
  a.resume = std::optional<std::string>{};
  EXPECT_EQ(build_agy_args(a, "agy").size(), 2u);
  a.resume = std::optional<std::string>{"s1"};
  a.model = "m";
  a.effort = "high";
  a.prompt = "do it";
  a.safe = true;
  EXPECT_EQ(build_agy_args(a, "agy"),
            (std::vector<std::string>{"agy", "--model", "m", "--effort", "high", "--conversation",
                                      "s1", "--print", "do it", "--output-format", "stream-json"}));
}
