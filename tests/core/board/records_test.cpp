/*
 * Parses small JSON bodies into the board's reply and request records and checks what the strict
 * parser fills in, skips or rejects. The last check goes the other way and writes a card as JSON.
 */
#include <gtest/gtest.h>

#include "core/board/records.hpp"

TEST(BoardRecords, UnknownKeysAreSkipped) {
  auto r = strict_json::parse<dorv::board::AgentsResponse>(
      R"({"agents":[{"id":"a","parent":"","cwd":"/w","worktree":"/w","kind":"claude","repo":"r","branch":"main","working_on":"x","updated_ms":1,"last_active_ms":2,"lease_expires_ms":3,"state":"active","lease_remaining_ms":4,"idle_ms":5,"note":"extra"}],"active_count":1,"idle_count":0})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].state, "active");
  EXPECT_EQ(r->agents[0].idle_ms, 5u);
  // Every key of a reply but a card's id has a default.
  auto rows = strict_json::parse<dorv::board::ReposResponse>(R"({"repos":[{"repo":"r"}]})");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->repos[0].worktree, "");
  auto card = strict_json::parse<dorv::board::AgentCardView>(R"({"id":"a"})");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->state, "");
  // The id has no default to fall back on, so the parse itself fails.
  EXPECT_FALSE(strict_json::parse<dorv::board::AgentCardView>(R"({"state":"idle"})"));
}

TEST(BoardRecords, RequestBodies) {
  using dorv::board::AgentUpdate;
  using dorv::board::PostDto;
  auto only_id = strict_json::parse<AgentUpdate>(R"({"id":"a"})");
  ASSERT_TRUE(only_id);
  EXPECT_FALSE(only_id->active || only_id->cwd || only_id->lease_ttl_ms);
  // An explicit null parses and leaves the optional unset, just like a missing key.
  EXPECT_FALSE(strict_json::parse<AgentUpdate>(R"({"id":"a","active":null})")->active);
  auto dup = strict_json::parse<AgentUpdate>(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `id`"), std::string::npos);
  EXPECT_FALSE(strict_json::parse<AgentUpdate>("{}"));
  // An array is read in field order: the 5 in the ninth slot lands in lease_ttl_ms. Absent values
  // must be spelled as null, since the one-element array below fails.
  auto positional = strict_json::parse<AgentUpdate>(
      R"(["a",null,null,null,null,null,null,null,5,null,null,null])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->lease_ttl_ms, 5u);
  EXPECT_FALSE(strict_json::parse<AgentUpdate>(R"(["a"])"));
  auto post = strict_json::parse<PostDto>(R"({"to":"r","body":"b"})");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->from, "");
  // The default covers a missing sender, not a null one.
  EXPECT_FALSE(strict_json::parse<PostDto>(R"({"to":"r","body":"b","from":null})"));
  strict_json::Writer w;
  // An empty conflict list leaves the key out of the output altogether.
  dorv::board::write_card_with_conflicts(w, {.id = "a"}, {});
  EXPECT_EQ(w.str().find("conflicts"), std::string::npos);
}
