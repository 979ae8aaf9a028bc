#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../command/assembly_support.hpp"
#include "agents/codex_bridge/model_choice.hpp"
#include "agents/scanner_hook_migration/prune.hpp"

namespace {

using namespace dorv;
using scanner_hook_migration::Json;

TEST(ScannerHookPruning, KeepsTheRestInOrderAndRecordsOnce) {
  auto scanner = [](const Json& e) {
    return e.is_object() && e.value("command", "").starts_with("dorv-cmd-scan");
  };
  std::vector<Json> list = {Json{{"command", "a"}}, Json{{"command", "dorv-cmd-scan --event X"}},
                            Json{{"command", "b"}}};
  scanner_hook_migration::prune_scanner_hooks(list, scanner);
  EXPECT_EQ(Json(list).dump(), R"([{"command":"a"},{"command":"b"}])");

  scanner_hook_migration::PruneState state;
  std::vector<Json> more = {Json{{"command", "dorv-cmd-scan; exit $LASTEXITCODE"}},
                            Json{{"command", "dorv-cmd-scan"}}, Json{{"command", "keep"}}};
  std::vector<Json> kept;
  for (const auto& e : more)
    if (scanner_hook_migration::keep_hook_entry(e, scanner, state, "PreToolUse")) kept.push_back(e);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(state.removed);
  EXPECT_TRUE(state.powershell_form);
  EXPECT_EQ(state.recorded, std::vector<std::string>{"PreToolUse"});
}

TEST(GatewayModelChoice, ClaudeNamesKeepTheLaunchDefault) {
  codex_model::CodexModelChoice fallback{"gpt-6-sol", std::nullopt};
  EXPECT_EQ(
      codex_bridge::choice_for_requested_model(std::string("Claude-Opus-5"), fallback).value(),
      fallback);
  EXPECT_EQ(codex_bridge::choice_for_requested_model(std::string("  "), fallback).value(),
            fallback);
  EXPECT_EQ(codex_bridge::choice_for_requested_model(std::nullopt, fallback).value(), fallback);
  auto luna = codex_bridge::choice_for_requested_model(std::string("luna@high"), fallback);
  ASSERT_TRUE(luna);
  EXPECT_EQ(luna->effort, launch_plan::EffortLevel::High);
  EXPECT_TRUE(codex_bridge::choice_for_requested_model(std::string("opus"), fallback)
                  .error()
                  .message()
                  .starts_with("unknown Codex model 'opus'"));
}

}  // namespace
