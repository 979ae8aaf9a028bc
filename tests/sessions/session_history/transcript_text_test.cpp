// The text of one transcript content block.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/session_history/transcript_text.hpp"

using dorv::session_history::transcript::content_block_text;
using nlohmann::json;

TEST(TranscriptText, OneBlock) {
  struct Case {
    json block;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {json{{"type", "text"}, {"text", "hi"}}, "hi"},
      {json{{"type", "text"}, {"text", 5}}, std::nullopt},
      {json{{"type", "tool_use"}, {"name", "Bash"}}, "[used tool Bash]"},
      {json{{"type", "tool_use"}}, "[used tool tool]"},
      {json{{"type", "tool_result"}, {"content", "secret output"}}, "[tool result omitted]"},
      {json{{"type", "image"}}, std::nullopt},
      {json{{"type", 1}, {"text", "x"}}, std::nullopt},
      {json("text"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_block_text(c.block), c.text) << c.block.dump();
}
