// `dorv grind-facts` through the built binary: the facts path, recording a directive that the
// next tool call of a grind agent receives, the report, usage errors and clear.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;

TEST(GrindFactsCommand, PathDirectiveDeliveryAndClear) {
  dorv::test::HookRunner h;
  const std::map<std::string, std::string> env{{"CLAUDE_CODE_SESSION_ID", "run-1"}};
  auto gf = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "grind-facts");
    return h.run(args, "", env);
  };
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{}, {"nope"}, {"path", "x"}, {"owner"}}) {
    auto r = gf(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(
        r.err.rfind("usage: dorv grind-facts <path|clear|task|owner|directive|directives>\n", 0),
        0u);
  }
  auto no_session = h.run({"grind-facts", "path"}, "");
  EXPECT_EQ(no_session.code, 2);
  EXPECT_NE(no_session.err.find("CLAUDE_CODE_SESSION_ID is missing or invalid"), std::string::npos);

  const fs::path facts = h.home() / ".dorv" / "tmp" / "grind" / "run-1.json";
  auto path = gf({"path"});
  EXPECT_EQ(path.code, 0);
  EXPECT_EQ(path.out, facts.string() + "\n");
  auto no_run = gf({"directive", "--", "use", "the", "new", "api"});
  EXPECT_EQ(no_run.code, 2);
  EXPECT_NE(no_run.err.find("no grind run is active in this session"), std::string::npos);
  std::ofstream(facts) << "{}";
  auto recorded = gf({"directive", "--", "use", "the", "new", "api"});
  EXPECT_EQ(recorded.code, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "directive 1 recorded; delivered at each agent's next tool call\n");

  // A grind worker's next tool call is refused with the rule, once.
  const std::string call =
      R"({"hook_event_name":"PreToolUse","session_id":"run-1","agent_id":"w/1",)"
      R"("agent_type":"grind-worker","tool_name":"Read","tool_input":{"file_path":")" +
      (h.home() / "x").string() + R"("},"cwd":")" + h.home().string() + "\"}";
  auto first = h.hook(call);
  EXPECT_NE(first.out.find("Directive 1 (of 1): use the new api"), std::string::npos)
      << first.out << first.err;
  EXPECT_EQ(h.hook(call).out.find("Directive 1"), std::string::npos);
  auto report = nlohmann::json::parse(gf({"directives"}).out);
  EXPECT_EQ(report["directives"][0]["delivered_to"], nlohmann::json::array({"w-2f1"}));

  auto cleared = gf({"clear"});
  EXPECT_EQ(cleared.out, "removed " + facts.string() + "\n");
  EXPECT_EQ(gf({"clear"}).out, "no run facts at " + facts.string() + "\n");
}
