// The `who_all` reply as the daemon writes it and the list command reads it back.
#include <gtest/gtest.h>

#include "daemon/checkout_claims/checkout_claims.hpp"

namespace cc = dorv::daemon::checkout_claims;

namespace {
// Accepts whatever session id it is given, so the speaker check can't decide the outcome of the
// tests below.
const cc::SpeaksFor kAnyone = [](std::string_view) { return true; };
}

// Feeds the handler's own line to the parser, so a change to the format on one side alone fails
// here. The entry stored under key 2 must come back first: the reply doesn't follow the presence
// keys. Worktree and session id both sort that way round in this data, so the test doesn't tell
// which of them sets the order.
TEST(WhoAllReply, TheDaemonsReplyReadsBack) {
  cc::CheckoutClaims claims;
  cc::CheckoutOccupant a;
  a.session_id = "s-b";
  a.pid = 42;
  a.claimed = true;
  cc::CheckoutOccupant b;
  b.session_id = "s-a";
  claims.presences[1] = {cc::CheckoutKey{"/w/two", "/w/two/.git"}, a};
  claims.presences[2] = {cc::CheckoutKey{"/w/one", "/w/one/.git"}, b};
  const std::string line = cc::handle_checkout_request(claims, cc::req::WhoAll{}, 0, kAnyone).line;

  auto all = cc::parse_who_all_reply(line);
  ASSERT_TRUE(all) << all.error().message() << "\n" << line;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first.worktree, "/w/one");
  EXPECT_EQ((*all)[0].second.session_id, "s-a");
  EXPECT_EQ((*all)[1].first.common_git_dir, "/w/two/.git");
  EXPECT_EQ((*all)[1].second.pid, 42u);
  EXPECT_TRUE((*all)[1].second.claimed);

  // With no presences the reply still parses, giving an empty list and not an error.
  cc::CheckoutClaims empty;
  auto none = cc::parse_who_all_reply(
      cc::handle_checkout_request(empty, cc::req::WhoAll{}, 0, kAnyone).line);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// The column counts characters up to where parsing stopped. In the first case the closing quote of
// `who` is character 20; an empty line stops at column 0.
TEST(WhoAllReply, OtherRepliesAreErrors) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {R"({"checkout_op":"who","occupants":[]})", "unexpected reply `who` at line 1 column 20"},
      {R"({"checkout_op":"who_all"})", "missing field `occupants` at line 1 column 25"},
      {R"({"checkout_op":"who_all","occupants":[[{"worktree":"/w"}]]})",
       "missing field `common_git_dir` at line 1 column 56"},
      {R"({"checkout_op":"who_all","occupants":[[{"worktree":"/w","common_git_dir":"/g"}]]})",
       "invalid length 1, expected a checkout and its occupant at line 1 column 79"},
      {R"({"checkout_op":"who_all","occupants":[)", "EOF while parsing a list at line 1 column 38"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = cc::parse_who_all_reply(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message(), c.message) << c.line;
  }
}
