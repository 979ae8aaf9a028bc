#include "tools/tool_result_cap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.hpp"

using namespace dorv::tool_result_cap;

TEST(ToolResultCap, MaxBytesParsing) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {{"", 4096},   {"100", 100}, {"+7", 7},    {"0", 0},
               {"-1", 4096}, {"1k", 4096}, {" 5", 4096}, {"99999999999999999999999", 4096}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_bytes(c.text), c.bytes) << c.text;
  dorv::test::ScopedEnv unset("DORV_TOOL_RESULT_MAX_BYTES", std::nullopt);
  EXPECT_EQ(max_bytes(), 4096u);
}

TEST(ToolResultCap, SpillKeepsTheWholeTextInAFile) {
  dorv::test::TempDir tmp;
  EXPECT_EQ(*spill_into("short", 10, tmp.path()), "short");
  std::string big(10000, 'x');
  EXPECT_EQ(*spill_into(big, 0, tmp.path()), big);
  auto out = spill_into(big, 100, tmp.path());
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), 300u);
  auto at = out->find(tmp.path().string());
  ASSERT_NE(at, std::string::npos);
  std::string file = out->substr(at, out->find(']', at) - at);
  EXPECT_NE(file.find("dorv-tool-result-"), std::string::npos);
  EXPECT_TRUE(file.ends_with(".txt"));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), big);
  EXPECT_FALSE(spill_into(big, 100, tmp.path() / "missing"));
}
