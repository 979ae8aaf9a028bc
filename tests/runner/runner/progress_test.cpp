// Progress lines and the iteration box of a non-interactive Claude Code run, over a recorded
// stream and the rules' edge cases.
#include "runner/runner/progress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::runner {
namespace {

namespace fs = std::filesystem;

using dorv::test::slurp;

// Every recorded line is rendered alone, as it would arrive, while the box is made from the whole
// stream. Both go into one text that is compared with the golden file.
TEST(ProgressLines, RecordedClaudeRunGivesGoldenLinesAndBox) {
  const fs::path dir = fs::path(DORV_TEST_SOURCE_DIR) / "tests/runner/prompt_output";
  const std::string stream = slurp(dir / "recordings/claude_edits.jsonl");
  std::string out;
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);)
    if (auto text = render_progress_line(line, false)) out += *text + "\n";
  const auto stats = collect_iteration_stats(stream);
  ASSERT_TRUE(has_iteration_stats(stats));
  out += format_iteration_box(stats, 1) + "\n";
  const auto golden = dir / "golden/claude_edits.progress.txt";
  // With the variable set to 1 the golden file is rewritten and nothing is compared, so the new
  // file has to be read by a person.
  if (common::env::is_one("DORV_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << out;
    return;
  }
  EXPECT_EQ(slurp(golden), out);
}

TEST(ProgressLines, EventsByType) {
  struct Case {
    const char* line;
    bool full;
    std::optional<std::string> want;
  };
  // Long enough to pass the limit on a tool's argument, which the last check measures.
  const std::string long_arg(200, 'a');
  const std::string long_line =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"pattern":")" +
      long_arg + R"("}}]}})";
  // An error given as a plain string shows "no detail", and one without the field shows nothing. A
  // turn count of 2.5 is dropped. An empty command falls back to the description, whose runs of
  // spaces shrink to one. Without full, a text shows its first nonblank line; with it, the whole
  // trimmed text.
  const std::vector<Case> cases = {
      {"   ", false, std::nullopt},
      {"not json at all", false, "not json at all"},
      {R"({"type":"error","error":"boom"})", false, "[claude] api_error · no detail"},
      {R"({"type":"error","error":{"type":"overloaded_error","message":" busy "}})", false,
       "[claude] overloaded_error · busy"},
      {R"({"type":"error"})", false, std::nullopt},
      {R"({"type":"system","subtype":"init"})", false, "[claude] session start · model=unknown"},
      {R"({"type":"system","subtype":"status"})", false, std::nullopt},
      {R"({"type":"result"})", false, "[claude] done"},
      {R"({"type":"result","is_error":true,"duration_ms":1234,"total_cost_usd":0.1,"num_turns":5})",
       false, "[claude] error · 1.2s · $0.10 · 5 turns"},
      {R"({"type":"result","num_turns":2.5})", false, "[claude] done"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"","description":"List   files"}}]}})",
       false, "[tool] Bash: List files"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{}}]}})",
       false, "[tool] Read"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", false,
       "[tool] (tool)"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\n\n first \nsecond"}]}})",
       false, "[claude] first"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\n\n first \nsecond"},{"type":"tool_use","name":"X","input":{"description":"d"}}]}})",
       true, "[claude] first \nsecond\n[tool] X: d"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})", true,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_progress_line(c.line, c.full), c.want) << c.line;
  // The limit of 160 characters includes the ellipsis: 159 letters and the sign.
  EXPECT_EQ(render_progress_line(long_line, false), "[tool] Grep: " + std::string(159, 'a') + "…");
}

TEST(ProgressLines, BoxLinesAreCutAndPadded) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // The ellipsis takes one of the three places, so just two letters remain.
  EXPECT_EQ(truncate_chars("abcd", 3), "ab…");
  workflow::cli::AgentStreamSummary s;
  // A summary with nothing collected yields no statistics.
  EXPECT_FALSE(has_iteration_stats(s));
  s.is_error = true;
  s.model = std::string(47, 'm');  // "model: " + 47 = 54
  s.tools = {{"Bash", 4}, {"Edit", 1}};
  // "result: " has 8 characters, so the line comes to 57, one more than the box holds.
  s.result_line = std::string(57 - 8, 'r');  // "result: " + 49 = 57
  // Half a tenth is left over on purpose: 1250 ms must show as 1.2s.
  s.duration_ms = 1250;
  s.total_cost_usd = 1;
  const auto box = format_iteration_box(s, 2);
  std::vector<std::string> lines;
  std::istringstream in(box);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two borders and five rows: status, model, time with cost, tools, result. The turn count is
  // unset and simply left out of its row.
  ASSERT_EQ(lines.size(), 7u) << box;
  auto row = [](const std::string& ascii) {
    // Pads to 56 by counting bytes, which suits ASCII alone. The row with the ellipsis, several
    // bytes long, is therefore written out below.
    return "| " + ascii + std::string(56 - ascii.size(), ' ') + " |";
  };
  EXPECT_EQ(lines[0], "+" + std::string(58, '-') + "+");
  EXPECT_EQ(lines[1], row("iteration 2  status: ERROR"));
  EXPECT_EQ(lines[2], row("model: " + std::string(47, 'm')));
  EXPECT_EQ(lines[3], row("1.2s | $1.00"));
  EXPECT_EQ(lines[4], row("tools: Bash x4, Edit x1"));
  // The cut keeps 55 characters, 8 of the label and 47 of the text, and the ellipsis fills place
  // 56.
  EXPECT_EQ(lines[5], "| result: " + std::string(47, 'r') + "… |");
  EXPECT_EQ(lines[6], lines[0]);
}

TEST(ProgressLines, StatisticsFollowTheLastResult) {
  // The input mixes a CRLF ending, a line that is not JSON, a tool without a name and two results,
  // the second with an invalid turn count and no cost.
  const auto s = collect_iteration_stats(
      "{\"type\":\"system\",\"model\":\"m1\"}\r\n"
      "warning: not json\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Read\"},"
      "{\"type\":\"tool_use\",\"name\":\"Read\"},{\"type\":\"tool_use\"},{\"type\":\"text\"}]}}\n"
      "{\"type\":\"result\",\"num_turns\":3,\"total_cost_usd\":1,\"result\":\"\\n\\n  Done.  "
      "\\nmore\"}\n"
      "{\"type\":\"result\",\"num_turns\":-1,\"is_error\":true}\n");
  EXPECT_EQ(s.model, "m1");
  // The second result replaces the numbers even where it has none to give: the 3 turns and the
  // cost of 1 do not survive.
  EXPECT_EQ(s.num_turns, std::nullopt);
  EXPECT_EQ(s.total_cost_usd, std::nullopt);
  EXPECT_TRUE(s.is_error);
  // The result text is the exception. The second result brings none, so the first nonblank line of
  // the earlier one stays, trimmed.
  EXPECT_EQ(s.result_line, "Done.");
  EXPECT_EQ(s.text_blocks, 1u);
  // Tools are counted by name in order of first use, and a nameless one is listed as "?".
  EXPECT_EQ(s.tools, (std::vector<std::pair<std::string, std::uint32_t>>{{"Read", 2}, {"?", 1}}));
}

}  // namespace
}  // namespace dorv::runner
