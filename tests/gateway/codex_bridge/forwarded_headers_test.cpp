#include "gateway/codex_bridge/forwarded_headers.hpp"

#include <gtest/gtest.h>

namespace dorv::codex_bridge {
namespace {

TEST(ForwardedHeaderFilter, BetaListLosesAdvisorToolEntries) {
  struct Case {
    ForwardedHeader in;
    std::optional<ForwardedHeader> out;
  };
  const Case cases[] = {
      {{"anthropic-beta", "a-1, advisor-tool-2025 ,b-2"},
       ForwardedHeader{"anthropic-beta", "a-1,b-2"}},
      {{"anthropic-beta", "advisor-tool-x,advisor-tool-y"}, std::nullopt},
      {{"anthropic-beta", " , ,"}, std::nullopt},
      {{"Anthropic-Beta", "advisor-tool-x, c"}, ForwardedHeader{"Anthropic-Beta", "c"}},
      {{"anthropic-beta", "ADVISOR-TOOL-x"}, ForwardedHeader{"anthropic-beta", "ADVISOR-TOOL-x"}},
      {{"x-other", "advisor-tool-x, ,y"}, ForwardedHeader{"x-other", "advisor-tool-x, ,y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_forwarded_header(c.in), c.out) << c.in.second;
}

}  // namespace
}  // namespace dorv::codex_bridge
