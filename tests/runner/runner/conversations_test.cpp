#include <gtest/gtest.h>

#include "runner/runner/conversations.hpp"

using dorv::runner::ConversationRecord;

TEST(ConversationFilter, KeepsFirstWellFormedIds) {
  const std::string a = "0b1c2d3e-4f5a-6b7c-8d9e-0a1b2c3d4e5f";
  const std::string upper = "0B1C2D3E-4F5A-6B7C-8D9E-0A1B2C3D4E5F";
  std::vector<ConversationRecord> v{{a, "newest"},
                                    {a, "older copy"},
                                    {upper, "case differs"},
                                    {"0b1c2d3e4f5a6b7c8d9e0a1b2c3d4e5f", "no hyphens"},
                                    {"{" + a + "}", "braces"},
                                    {" " + a, "space"},
                                    {"0b1c2d3e-4f5a-6b7c-8d9e-0a1b2c3d4e5g", "not hex"}};
  dorv::runner::keep_unique_uuid_conversations(v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].title, "newest");
  EXPECT_EQ(v[1].title, "case differs");
  std::vector<ConversationRecord> empty;
  dorv::runner::keep_unique_uuid_conversations(empty);
  EXPECT_TRUE(empty.empty());
}
