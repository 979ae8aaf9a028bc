#include <gtest/gtest.h>

#include "core/board/records.hpp"

TEST(BoardRecords, UnknownKeysAreSkipped) {
  auto r = strict_json::parse<dorv::board::AgentsResponse>(
      R"({"agents":[{"id":"a","parent":"","cwd":"/w","worktree":"/w","kind":"claude","repo":"r","branch":"main","working_on":"x","updated_ms":1,"last_active_ms":2,"lease_expires_ms":3,"state":"active","lease_remaining_ms":4,"idle_ms":5,"note":"extra"}],"active_count":1,"idle_count":0})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].state, "active");
  EXPECT_EQ(r->agents[0].idle_ms, 5u);
  auto bad = strict_json::parse<dorv::board::ReposResponse>(R"({"repos":[{"repo":"r"}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing field `worktree`"), std::string::npos);
}
