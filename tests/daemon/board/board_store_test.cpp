// The board's cards, leases and messages in process, with the clock given by each call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/board/cards.hpp"
#include "daemon/board/messages.hpp"
#include "daemon/board/query.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::board {
namespace {

namespace fs = std::filesystem;
// A fixed time in milliseconds. Expiry, idle and pruning times can thus be compared exactly, as
// sums from this base, without sleeping.
constexpr std::uint64_t T0 = 1'700'000'000'000;

// Leaves each field but the id unset. The board tells an unset field from a blank one: unset keeps
// the card's value, blank clears it.
AgentUpdate upd(std::string id) {
  AgentUpdate u;
  u.id = std::move(id);
  return u;
}

// Asks for a lease without a length, so the default length applies.
AgentUpdate active(std::string id, std::optional<std::string> cwd = std::nullopt) {
  auto u = upd(std::move(id));
  u.active = true;
  u.cwd = std::move(cwd);
  return u;
}

// A checkout with a GitHub origin and a branch, made of its files alone.
fs::path make_checkout(const fs::path& root, std::string_view slug, std::string_view branch) {
  // The nested folder lets a test start from below the root and see whether the checkout is still
  // found.
  fs::create_directories(root / ".git");
  fs::create_directories(root / "sub" / "deeper");
  // The branch is found through this reference; no git program or commit is needed.
  std::ofstream(root / ".git" / "HEAD") << "ref: refs/heads/" << branch << "\n";
  std::ofstream(root / ".git" / "config")
      << "[remote \"origin\"]\n\turl = https://github.com/" << slug << ".git\n";
  return root;
}

TEST(BoardQuery, ParamsFlagsAndDecoding) {
  // When a name is repeated, the first value counts.
  EXPECT_EQ(query_param("/x?a=1&a=2", "a"), "1");
  // A name without an equals sign is present with an empty value, which is not the same as
  // missing. As a flag it still reads as false.
  EXPECT_EQ(query_param("/x?a&b=2", "a"), "");
  EXPECT_FALSE(query_flag("/x?a&b=2", "a"));
  // Names must match exactly: neither another case nor an escaped letter is accepted, though
  // values are decoded.
  EXPECT_FALSE(query_param("/x?State=idle", "state"));
  EXPECT_FALSE(query_param("/x?st%61te=idle", "state"));
  EXPECT_FALSE(query_param("/x", "a"));
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{{"yes", true},
                                                                  {"TRUE", true},
                                                                  {"1", true},
                                                                  {"on", false},
                                                                  {"0", false},
                                                                  {"false", false},
                                                                  {"", false}})
    EXPECT_EQ(query_flag("/x?f=" + v, "f"), want) << v;
  // The second argument says whether a plus becomes a space, as in a query, or stays, as in a
  // path.
  EXPECT_EQ(percent_decode("%41", true), "A");
  EXPECT_EQ(percent_decode("%4a%4A", true), "JJ");
  // Escapes that are broken or cut short are kept as they stand instead of failing the request.
  EXPECT_EQ(percent_decode("%zz", true), "%zz");
  EXPECT_EQ(percent_decode("a%", true), "a%");
  EXPECT_EQ(percent_decode("a%4", true), "a%4");
  // Decoding is a single pass: the plus that comes out of %2B is not turned into a space, while
  // the literal one is.
  EXPECT_EQ(percent_decode("%2B+", true), "+ ");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("%C3%A9", true), "\xC3\xA9");
  // A lone 0xFF is not valid UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(percent_decode("%FF", true), "\xEF\xBF\xBD");
  // A leading plus is allowed, but a minus or an empty text is not a number.
  EXPECT_EQ(parse_query_u64("+12"), 12u);
  EXPECT_FALSE(parse_query_u64(""));
  EXPECT_FALSE(parse_query_u64("-1"));
  // This is 2 to the 64th, one more than fits, and it must be refused and not wrap to 0.
  EXPECT_FALSE(parse_query_u64("18446744073709551616"));
}

TEST(BoardQuery, StateFilter) {
  using F = AgentStateFilter;
  // The star takes the value out of the result, and that value is itself optional: nullopt means
  // that no filter was asked for, which is a success.
  EXPECT_EQ(*parse_state_filter("/a?state="), std::nullopt);
  EXPECT_EQ(*parse_state_filter("/a"), std::nullopt);
  // A value that is blank after decoding means all, whereas an empty one counts as not given.
  EXPECT_EQ(*parse_state_filter("/a?state=%20"), F::all);
  EXPECT_EQ(*parse_state_filter("/a?state=IDLE"), F::idle);
  EXPECT_EQ(*parse_state_filter("/a?state=idle&state=bogus"), F::idle);
  EXPECT_EQ(*parse_state_filter("/a?state=idle&active_only=1"), F::active);
  // The active_only flag decides before the state is checked, so a bad state next to it goes
  // unnoticed.
  EXPECT_EQ(*parse_state_filter("/a?state=bogus&active_only=true"), F::active);
  auto bad = parse_state_filter("/a?state=bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(`state` must be "active", "idle", or "all")");
}

TEST(BoardCards, ValidationTable) {
  struct Case {
    AgentUpdate u;
    std::string error;  // empty: accepted
  };
  // Builds an update of card "a" and lets the given function change it, so a row shows just the
  // fields that matter to its rule.
  auto with = [](auto f) {
    auto u = upd("a");
    f(u);
    return u;
  };
  const std::string id_err = R"(`id` must be a non-empty agent id other than "all")";
  // The rows come in pairs around the limits: 256 characters of id pass and 257 fail, and 2048
  // characters of text pass while 2049 fail. The reserved id is compared with its case, so "ALL"
  // is an ordinary id.
  std::vector<Case> cases = {
      {upd("  a  "), ""},
      {upd("ALL"), ""},
      {upd("all"), id_err},
      {upd("   "), id_err},
      {upd(std::string(257, 'x')), id_err},
      {upd(std::string(256, 'x')), ""},
      {with([](auto& u) { u.active = true, u.release = true; }),
       "cannot set both `active` and `release`"},
      {with([](auto& u) { u.lease_ttl_ms = 5, u.release = true; }),
       "cannot combine `lease_ttl_ms` with `release` or `active: false`"},
      {with([](auto& u) { u.lease_ttl_ms = 5, u.active = false; }),
       "cannot combine `lease_ttl_ms` with `release` or `active: false`"},
      {with([](auto& u) { u.working_on = " ", u.active = true; }),
       "cannot acquire a lease while clearing `working_on`"},
      {with([](auto& u) { u.working_on = "", u.lease_ttl_ms = 1; }),
       "cannot acquire a lease while clearing `working_on`"},
      {with([](auto& u) { u.working_on = std::string(2049, 'w'); }), "a card field is too long"},
      // Characters, not bytes: 2048 two-byte letters fit.
      {with([](auto& u) {
         // These 2048 letters take 4096 bytes, so a limit counted in bytes would refuse them.
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "\xC3\xA9";
         u.working_on = s;
       }),
       ""},
      {with([](auto& u) { u.kind = std::string(257, 'k'); }), "a card field is too long"},
  };
  // If a row that should fail is accepted, the comparison shows the word "accepted" in place of an
  // error, so error() is not called on a success.
  for (const auto& c : cases) {
    auto r = validate_agent_update(c.u);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.u.id;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.error) << c.u.id;
  }
  AgentBoard b;
  // Validation passes the padded id, and the card is then stored under the trimmed one.
  ASSERT_TRUE(upsert_agent(b, upd("  a  "), T0));
  EXPECT_TRUE(b.cards.contains("a"));
  // A refusal changes nothing, not even by pruning.
  auto old = upd("old");
  old.kind = "x";
  ASSERT_TRUE(upsert_agent(b, old, T0));
  // By this time "old" is far past the idle limit and an accepted update would prune it. Finding
  // it afterwards shows that validation comes before any change.
  EXPECT_FALSE(upsert_agent(b, upd("all"), T0 + 5 * kIdleRemovalMs));
  EXPECT_TRUE(b.cards.contains("old"));
}

TEST(BoardCards, LeaseLengthsAndEnds) {
  AgentBoard b;
  // Lengths are kept between 1,000 and 900,000 ms: 0 is raised, 10,000,000 is cut, 5,000 is used
  // as it is, and no length gives the default of 300,000. The rounds renew the same card at the
  // same time, so they also show that a shorter lease replaces a longer one.
  for (auto [ttl, want] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {0, 1000}, {10'000'000, 900'000}, {std::nullopt, 300'000}, {5000, 5000}}) {
    // A length by itself asks for a lease; the active flag is needed only when no length is given.
    auto u = upd("a");
    if (ttl)
      u.lease_ttl_ms = ttl;
    else
      u.active = true;
    auto r = upsert_agent(b, u, T0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->card.lease_expires_ms, T0 + want);
    EXPECT_EQ(r->card.state, "active");
    EXPECT_EQ(r->card.lease_remaining_ms, want);
  }
  // Blank working_on ends the lease, clears the text and the holder.
  b.cards["a"].lease_holder = "turn";
  auto clear = upd("a");
  clear.working_on = "  ";
  auto r = upsert_agent(b, clear, T0 + 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->card.state, "idle");
  EXPECT_EQ(r->card.lease_expires_ms, 0u);
  // Ending the lease by hand makes the moment of release the last active time, not the former end
  // of the lease.
  EXPECT_EQ(r->card.last_active_ms, T0 + 10);
  EXPECT_EQ(r->card.working_on, "");
  EXPECT_FALSE(b.cards["a"].lease_holder);
  // Idle time counts from the release.
  EXPECT_EQ(card_view(b.cards["a"], T0 + 110).idle_ms, 100u);
  // An expired lease counts idle time from its end.
  ASSERT_TRUE(upsert_agent(
      b,
      [] {
        auto u = upd("e");
        u.lease_ttl_ms = 1000;
        return u;
      }(),
      T0));
  // The lease ended at T0 + 1000, so 2000 ms of idling have passed. No call was made at the end:
  // state and times are worked out from the clock handed to card_view.
  const auto v = card_view(b.cards["e"], T0 + 3000);
  EXPECT_EQ(v.state, "idle");
  EXPECT_EQ(v.idle_ms, 2000u);
  EXPECT_EQ(v.lease_remaining_ms, 0u);
}

TEST(BoardCards, BareReleasesAndSuffixRelease) {
  AgentBoard b;
  // Releasing an unknown id is not an error. The answer describes an idle card, but nothing is
  // stored.
  auto rel = upd("ghost");
  rel.release = true;
  auto r = upsert_agent(b, rel, T0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->card.state, "idle");
  EXPECT_EQ(r->card.updated_ms, T0);
  EXPECT_EQ(r->card.idle_ms, 0u);
  EXPECT_TRUE(b.cards.empty());
  // With a kind the update has something to record, so the same release now creates the card.
  rel.kind = "k";
  ASSERT_TRUE(upsert_agent(b, rel, T0));
  EXPECT_EQ(b.cards.size(), 1u);

  ASSERT_TRUE(upsert_agent(b, active("sess-1:task-7"), T0));
  // The agent is known under a longer id that ends with the task's name. The release gives that
  // ending, trimmed first, and the board finds the card it belongs to.
  auto by_suffix = upd("task-7");
  by_suffix.release = true;
  by_suffix.release_match_suffix = " task-7 ";
  r = upsert_agent(b, by_suffix, T0 + 5);
  ASSERT_TRUE(r);
  // The answer names the card that was released, not the id in the request, and no card is made
  // for the latter.
  EXPECT_EQ(r->card.id, "sess-1:task-7");
  EXPECT_EQ(r->card.state, "idle");
  EXPECT_FALSE(b.cards.contains("task-7"));
  // Two candidates: neither goes, the update is a bare release of its own id.
  ASSERT_TRUE(upsert_agent(b, active("x:t"), T0));
  ASSERT_TRUE(upsert_agent(b, active("y:t"), T0));
  by_suffix.id = "t";
  by_suffix.release_match_suffix = "t";
  r = upsert_agent(b, by_suffix, T0 + 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->card.id, "t");
  // An ending that fits more than one active card must not end somebody else's lease, so both keep
  // theirs.
  EXPECT_EQ(card_view(b.cards["x:t"], T0 + 6).state, "active");
  EXPECT_EQ(card_view(b.cards["y:t"], T0 + 6).state, "active");
}

TEST(BoardCards, RenewThrottleClearingAndHolders) {
  AgentBoard b;
  // Creates the card with a default lease and records "turn-1" as its holder; the calls below are
  // checked against that name.
  touch_api_session_card(b, "s", "/tmp", "claude", "turn-1", T0);
  ASSERT_EQ(b.cards["s"].lease_expires_ms, T0 + kDefaultLeaseMs);
  EXPECT_EQ(b.cards["s"].kind, "claude");
  // Ten seconds after the last renewal nothing is written; thirty seconds after it the lease is
  // extended from the current time. Frequent calls thus do not change the card each time.
  renew_agent_lease(b, "s", "turn-1", T0 + 10'000);
  EXPECT_EQ(b.cards["s"].lease_expires_ms, T0 + kDefaultLeaseMs);
  renew_agent_lease(b, "s", "turn-1", T0 + 30'000);
  EXPECT_EQ(b.cards["s"].lease_expires_ms, T0 + 30'000 + kDefaultLeaseMs);
  // Kept to show that the calls made under another holder's name leave even the update time alone.
  const auto before = b.cards["s"].updated_ms;
  // Late enough to pass the throttle, so the wrong holder is the one reason for the refusal. A
  // turn that is over can therefore neither extend nor clear the lease of another.
  renew_agent_lease(b, "s", "turn-2", T0 + 90'000);
  clear_agent_work(b, "s", "turn-2", T0 + 90'000);
  EXPECT_EQ(b.cards["s"].lease_expires_ms, T0 + 30'000 + kDefaultLeaseMs);
  EXPECT_EQ(b.cards["s"].updated_ms, before);
  // The matching holder ends the lease, and the holder's name is cleared with it.
  clear_agent_work(b, "s", "turn-1", T0 + 91'000);
  EXPECT_EQ(b.cards["s"].lease_expires_ms, 0u);
  EXPECT_FALSE(b.cards["s"].lease_holder);
}

TEST(BoardCards, PruneAtTheIdleBound) {
  AgentBoard b;
  auto u = upd("a");
  u.kind = "k";
  ASSERT_TRUE(upsert_agent(b, u, T0));
  // The limit itself still counts as allowed: the card stays at exactly kIdleRemovalMs and goes
  // one millisecond later.
  prune_idle_cards(b, T0 + kIdleRemovalMs);
  EXPECT_TRUE(b.cards.contains("a"));
  prune_idle_cards(b, T0 + kIdleRemovalMs + 1);
  EXPECT_FALSE(b.cards.contains("a"));
}

TEST(BoardCards, MakeRoomAtCapacity) {
  AgentBoard b;
  // Each card is made one millisecond after the one before, so their ages are distinct and c1000
  // is the oldest.
  for (std::size_t i = 0; i < kBoardCapacity; ++i) {
    auto u = active("c" + std::to_string(1000 + i));
    ASSERT_TRUE(upsert_agent(b, u, T0 + 10 + i));
  }
  // All active: the oldest card goes.
  ASSERT_TRUE(upsert_agent(b, active("new1"), T0 + 5000));
  EXPECT_EQ(b.cards.size(), kBoardCapacity);
  EXPECT_FALSE(b.cards.contains("c1000"));
  // An idle card goes before any active one, even a newer one.
  auto rel = upd("c1300");
  rel.release = true;
  // The leases run for 300,000 ms, so at this time the released card is the single idle one on the
  // board.
  ASSERT_TRUE(upsert_agent(b, rel, T0 + 6000));
  ASSERT_TRUE(upsert_agent(b, active("new2"), T0 + 7000));
  EXPECT_FALSE(b.cards.contains("c1300"));
  // After c1000 left, c1001 is the oldest card, but being active it stays as long as an idle one
  // can go.
  EXPECT_TRUE(b.cards.contains("c1001"));
  // An update of a card already there removes nothing.
  ASSERT_TRUE(upsert_agent(b, active("c1001"), T0 + 8000));
  EXPECT_EQ(b.cards.size(), kBoardCapacity);
  EXPECT_TRUE(b.cards.contains("c1002"));
}

TEST(BoardCards, GitFactsConflictsAndOccupancy) {
  test::TempDir tmp{"dorv-board-cards"};
  // The temporary folder may be reached through a symbolic link. Resolving it first makes the
  // expected paths equal to the ones the board reports.
  const auto root = fs::canonical(tmp.path());
  const auto one = make_checkout(root / "one", "Owner/One", "main");
  const auto two = make_checkout(root / "two", "owner/two", "dev");
  AgentBoard b;
  auto a = upsert_agent(b, active("a", one.string()), T0);
  ASSERT_TRUE(a);
  // The slug is taken from the origin's address without the .git ending and keeps its upper and
  // lower case.
  EXPECT_EQ(a->card.repo, "Owner/One");
  EXPECT_EQ(a->card.branch, "main");
  EXPECT_EQ(a->card.worktree, one.string());
  EXPECT_TRUE(a->conflicts.empty());
  // From a subdirectory of the same checkout: a conflict.
  auto c = upsert_agent(b, active("c", (one / "sub" / "deeper").string()), T0 + 1);
  ASSERT_TRUE(c);
  // The cwd stays as the agent gave it, while the worktree is the checkout's root, found by going
  // up from there. Conflicts are judged by the worktree, so different subfolders still meet.
  EXPECT_EQ(c->card.cwd, (one / "sub" / "deeper").string());
  EXPECT_EQ(c->card.worktree, one.string());
  ASSERT_EQ(c->conflicts.size(), 1u);
  EXPECT_EQ(c->conflicts[0].id, "a");
  // An idle agent there is no conflict; a kind-only update keeps the lease and reports them.
  auto idle = upd("i");
  idle.cwd = one.string();
  ASSERT_TRUE(upsert_agent(b, idle, T0 + 2));
  auto kind_only = upd("a");
  kind_only.kind = "claude";
  auto k = upsert_agent(b, kind_only, T0 + 3);
  ASSERT_TRUE(k);
  // The expiry still counts from T0, not from this update at T0 + 3: changing other fields does
  // not renew a lease.
  EXPECT_EQ(k->card.lease_expires_ms, T0 + kDefaultLeaseMs);
  ASSERT_EQ(k->conflicts.size(), 1u);
  // The agent itself and the idle "i" are left out, so of the three cards in this checkout just
  // "c" remains.
  EXPECT_EQ(k->conflicts[0].id, "c");
  ASSERT_TRUE(upsert_agent(b, active("t", two.string()), T0 + 4));

  // From here to the end of the test the board's mutex is held for the direct calls to
  // list_agents, list_repos and apply_agent_update. The upsert_agent calls above are made without
  // it, and none may be added below this point without looking at its locking.
  std::lock_guard lock(b.mu);
  AgentFilter f;
  // The filter names a subfolder where no agent sits, yet the three cards of that checkout match:
  // the path is resolved to its worktree before comparing.
  f.cwd = (one / "sub").string();
  auto list = list_agents(b, f, T0 + 10);
  ASSERT_EQ(list.agents.size(), 3u);
  EXPECT_EQ(list.active_count, 2u);
  EXPECT_EQ(list.idle_count, 1u);
  // Card "a" was updated later, at T0 + 3, but without a new lease, so it does not count as more
  // recently active.
  EXPECT_EQ(list.agents[0].id, "c");  // most recently active first
  EXPECT_EQ(list.agents[2].id, "i");
  f = {};
  // Repo names are compared without regard to case, although they are stored as found.
  f.repo = "OWNER/TWO";
  EXPECT_EQ(list_agents(b, f, T0 + 10).agents.size(), 1u);
  f = {};
  // A blank path is a filter that matches nothing; it is not the same as leaving the filter out.
  f.cwd = "  ";
  EXPECT_TRUE(list_agents(b, f, T0 + 10).agents.empty());
  f = {};
  f.state = AgentStateFilter::idle;
  EXPECT_EQ(list_agents(b, f, T0 + 10).agents.size(), 1u);

  // Cards are grouped by worktree, so the four cards give two rows, and the counts in a row cover
  // the agents of that checkout.
  auto rows = list_repos(b, {}, T0 + 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].worktree, one.string());
  EXPECT_EQ(rows[0].repo, "Owner/One");
  EXPECT_TRUE(rows[0].occupied);
  EXPECT_EQ(rows[0].active_count, 2u);
  EXPECT_EQ(rows[0].idle_count, 1u);
  EXPECT_EQ(rows[1].repo, "owner/two");

  // A blank cwd empties the place and, since the card had one, its repo and branch.
  auto blank = upd("t");
  blank.cwd = " ";
  auto r = apply_agent_update(b, blank, T0 + 11);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->card.cwd, "");
  EXPECT_EQ(r->card.worktree, "");
  EXPECT_EQ(r->card.repo, "");
  EXPECT_EQ(r->card.branch, "");
  // The key used to compare places must be emptied together with the visible fields, or the card
  // would still count as being in the old checkout.
  EXPECT_EQ(b.cards["t"].worktree_key, "");
}

// Posting trims the names, checks the limits and gives out the next cursor only to accepted
// messages. The queue keeps a fixed number of messages and drops the oldest to take a new one.
TEST(BoardMessages, PostingLimitsAndCursors) {
  MessageStore s;
  EXPECT_EQ(post_message(s, "", "  ", "x", T0).error().message(),
            R"(`to` must be a non-empty session id or "all")");
  EXPECT_EQ(post_message(s, "", "r", "  \n", T0).error().message(),
            "`body` must be non-empty and at most 16384 characters");
  EXPECT_EQ(post_message(s, std::string(257, 'f'), "r", "x", T0).error().message(),
            "`from` is too long");
  std::string long_body;
  // Two bytes per letter: 16384 characters are 32768 bytes, and the limit counts characters.
  for (int i = 0; i < 16384; ++i) long_body += "\xC3\xA9";
  auto ok = post_message(s, " me ", " all ", long_body, T0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cursor, 1u);  // refusals used no cursor
  EXPECT_EQ(ok->to, "all");
  EXPECT_EQ(ok->from, "me");
  EXPECT_FALSE(post_message(s, "", "r", long_body + "x", T0));
  // With the long message these are 1025 posts for a queue of 1024, so the message with cursor 1
  // is dropped. Cursors go on rising and are not given out again.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(post_message(s, "a", "r", "m", T0));
  EXPECT_EQ(s.queue.size(), 1024u);
  EXPECT_EQ(s.queue.front().cursor, 2u);
  EXPECT_EQ(s.queue.back().cursor, 1025u);
  // The given cursor is the last one already seen, so reading starts at 1001.
  auto late = read_messages(s, "r", 1000, 2, {});
  ASSERT_EQ(late.messages.size(), 2u);
  EXPECT_EQ(late.messages[0].cursor, 1001u);
  // A reader whose cursor is older than the queue starts at the oldest message kept and gets no
  // error for the gap.
  EXPECT_EQ(read_messages(s, "r", 0, 1, {}).messages[0].cursor, 2u);
  // The daemon's own messages go to one reader. A broadcast is dropped without using a cursor, and
  // the address is trimmed before that check.
  post_daemon_message(s, " all ", "ignored");
  EXPECT_EQ(s.last_cursor, 1025u);
  post_daemon_message(s, "r", "notice");
  EXPECT_EQ(s.queue.back().from, "dorv");
}

TEST(BoardMessages, ReadModes) {
  MessageStore s;
  ASSERT_TRUE(post_message(s, "peer", "R", "d1", T0));   // 1 direct from a peer
  ASSERT_TRUE(post_message(s, "peer", "all", "b", T0));  // 2 broadcast
  ASSERT_TRUE(post_message(s, "", "R", "anon", T0));     // 3 direct without sender
  ASSERT_TRUE(post_message(s, "R", "R", "self", T0));    // 4 to itself
  ASSERT_TRUE(post_message(s, "peer", "Q", "q", T0));    // 5 for another reader
  // Reduces a page to its cursors, so each read below can be compared with the numbers noted
  // beside the posts.
  auto cursors = [](const MessagePage& p) {
    std::vector<std::uint64_t> v;
    for (const auto& m : p.messages) v.push_back(m.cursor);
    return v;
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, {})), (V{1, 2, 3, 4}));
  // An empty reader name sets no filter by address, so even the message for Q is shown.
  EXPECT_EQ(cursors(read_messages(s, "", 0, 128, {})), (V{1, 2, 3, 4, 5}));
  MessageReadOptions direct;
  direct.direct_only = true;
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, direct)), (V{1, 3, 4}));
  // With direct_only an empty reader has no messages of its own. The page is empty, but the cursor
  // still moves past what was looked at.
  auto empty_reader = read_messages(s, "", 0, 128, direct);
  EXPECT_TRUE(empty_reader.messages.empty());
  EXPECT_EQ(empty_reader.next_cursor, 5u);
  MessageReadOptions allow;
  // The list is compared with the sender, so only the message R sent to itself passes, and the one
  // without a sender does not.
  allow.allow_from = std::vector<std::string>{"R"};
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, allow)), (V{4}));
  // A list that is set but empty lets no sender through, unlike an unset one, which does not
  // filter.
  allow.allow_from = std::vector<std::string>{};
  EXPECT_TRUE(read_messages(s, "R", 0, 128, allow).messages.empty());

  MessageReadOptions peek;
  // A peek answers what a claim would take but records nothing, so the real claim below still
  // finds message 1.
  peek.claim = peek.peek = true;
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, peek)), (V{1}));
  EXPECT_TRUE(s.claimed.empty());
  MessageReadOptions claim;
  claim.claim = true;
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, claim)), (V{1}));  // no anon, no self
  EXPECT_TRUE(read_messages(s, "R", 0, 128, claim).messages.empty());
  // Claims affect the reads that ask about them; a plain read still returns claimed messages.
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, {})), (V{1, 2, 3, 4}));
  MessageReadOptions dedup;
  // The first such read leaves out message 1, already claimed, and records the direct messages 3
  // and 4. On the second read the broadcast remains, as broadcasts are not recorded.
  dedup.dedup_direct = true;
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, dedup)), (V{2, 3, 4}));
  EXPECT_EQ(cursors(read_messages(s, "R", 0, 128, dedup)), (V{2}));

  auto beyond = read_messages(s, "R", 99, 128, {});
  EXPECT_TRUE(beyond.messages.empty());
  // A cursor ahead of the last message is given back unchanged and not pulled back to 5.
  EXPECT_EQ(beyond.next_cursor, 99u);
}

TEST(BoardMessages, PagesAndCursors) {
  MessageStore s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post_message(s, "p", "R", "m", T0));
  ASSERT_TRUE(post_message(s, "p", "Q", "other", T0));
  auto first = read_messages(s, "R", 0, 2, {});
  ASSERT_EQ(first.messages.size(), 2u);
  // The page was full, so the cursor stops at the last message returned and the third is left for
  // the next page.
  EXPECT_EQ(first.next_cursor, 2u);
  auto second = read_messages(s, "R", first.next_cursor, 2, {});
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].cursor, 3u);
  EXPECT_EQ(second.next_cursor, 4u);  // skipped messages are not offered again
  // A limit of 0 is raised to 1, and below, a limit of 500 is cut to 128.
  EXPECT_EQ(read_messages(s, "R", 0, 0, {}).messages.size(), 1u);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(post_message(s, "p", "R", "m", T0));
  EXPECT_EQ(read_messages(s, "R", 0, 500, {}).messages.size(), 128u);
}

TEST(BoardMessages, ClaimedSetsForgetDroppedMessagesAndStayBounded) {
  MessageStore s;
  MessageReadOptions claim;
  claim.claim = true;
  ASSERT_TRUE(post_message(s, "p", "R", "m", T0));
  ASSERT_EQ(read_messages(s, "R", 0, 128, claim).messages.size(), 1u);
  // The entries in claimed are per reader, so this is one reader and not one message.
  ASSERT_EQ(s.claimed.size(), 1u);
  // Fills the queue with messages nobody claims, which pushes the claimed one out. Its record has
  // to go with it, and R's entry, now empty, is removed too.
  for (std::size_t i = 0; i < kQueueCapacity; ++i)
    ASSERT_TRUE(post_message(s, "p", "all", "b", T0));
  EXPECT_TRUE(s.claimed.empty());
  // Five more readers than the store keeps records for, each with a claim on a message of its own.
  for (std::size_t i = 0; i < kClaimReaders + 5; ++i) {
    const auto r = "r" + std::to_string(i);
    ASSERT_TRUE(post_message(s, "p", r, "m", T0));
    // Starting just before the newest cursor leaves only the message posted in this round to look
    // at.
    ASSERT_EQ(read_messages(s, r, s.last_cursor - 1, 128, claim).messages.size(), 1u);
  }
  EXPECT_LE(s.claimed.size(), kClaimReaders);
  // Making room must not cost the reader who has just claimed, or that message could be claimed a
  // second time.
  EXPECT_TRUE(s.claimed.contains("r" + std::to_string(kClaimReaders + 4)));
}

TEST(BoardMessages, WaiterWokenByAPost) {
  MessageStore s;
  MessagePage page;
  const auto start = std::chrono::steady_clock::now();
  // The waiter writes page from its own thread, so the test may read it only after the join.
  std::jthread waiter([&] { page = wait_for_page(s, "R", 0, 128, {}, 10'000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // The post is made under the store's mutex and the waiters are notified after it is released,
    // so a woken waiter can take the lock at once.
    std::lock_guard lock(s.mu);
    // This wakes the waiter without giving it anything. It must look again and go on waiting;
    // returning here would leave the page empty.
    ASSERT_TRUE(post_message(s, "p", "Q", "not for R", T0));
  }
  s.cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(s.mu);
    ASSERT_TRUE(post_message(s, "p", "R", "for R", T0));
  }
  s.cv.notify_all();
  waiter.join();
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].body, "for R");
  // Far less than the wait of 10 seconds, so the second post ended it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nothing for the reader: the wait runs out and answers the empty page.
  auto empty = wait_for_page(s, "Z", 0, 128, {}, 50);
  EXPECT_TRUE(empty.messages.empty());
  // Both messages were looked at and skipped, so the cursor moves to 2 even though the page is
  // empty.
  EXPECT_EQ(empty.next_cursor, 2u);
}

}  // namespace
}  // namespace dorv::daemon::board
