#include <gtest/gtest.h>

#include "cli/args/parser_thread.hpp"
#include "main/main/prelaunch.hpp"

namespace {

using dorv::launch_plan::HarnessKind;
using dorv::launch_plan::ModelProvider;

dorv::main::LaunchChoice choice(HarnessKind h, ModelProvider p, bool unified = false) {
  dorv::main::LaunchChoice c;
  c.choice.harness = h;
  c.choice.provider = p;
  c.choice.unified = unified;
  return c;
}

bool enabled(std::vector<std::string> words, const dorv::main::LaunchChoice& c,
             bool offered = true) {
  words.insert(words.begin(), "dorv");
  return dorv::main::computer_use_enabled(dorv::args::parse_from_on_parser_thread(words).value(), c,
                                          offered);
}

// Computer use is offered, not switched on: without the setting only --computer-use brings it.
TEST(ComputerUseDecision, OffOnlyTheFlagTurnsItOn) {
  const auto claude = choice(HarnessKind::Claude, ModelProvider::Claude);
  EXPECT_FALSE(enabled({}, claude, false));
  EXPECT_FALSE(enabled({"-p", "x"}, claude, false));
  EXPECT_TRUE(enabled({"--computer-use"}, claude, false));
  EXPECT_TRUE(enabled({"--safe", "--computer-use"}, claude, false));
  EXPECT_FALSE(enabled({"--no-computer-use"}, claude, false));
}

TEST(ComputerUseDecision, WhoGetsItWithoutAskingOnceOffered) {
  const auto claude = choice(HarnessKind::Claude, ModelProvider::Claude);
  EXPECT_TRUE(enabled({}, claude));
  EXPECT_FALSE(enabled({"-p", "x"}, claude));
  EXPECT_TRUE(enabled({"-p", "x", "--computer-use"}, claude));
  EXPECT_FALSE(enabled({"--no-computer-use"}, claude));
  const auto unified = choice(HarnessKind::Claude, ModelProvider::Claude, true);
  EXPECT_FALSE(enabled({}, unified));
  EXPECT_TRUE(enabled({"--computer-use"}, unified));
  const auto codex = choice(HarnessKind::Codex, ModelProvider::Codex);
  EXPECT_FALSE(enabled({}, codex));
  EXPECT_TRUE(enabled({"--computer-use"}, codex));
  EXPECT_FALSE(enabled({"--computer-use"}, choice(HarnessKind::OpenCode, ModelProvider::Claude)));
}

}  // namespace
