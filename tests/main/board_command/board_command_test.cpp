// The board command: its views and query in process, and the built binary against a real daemon.
#include <gtest/gtest.h>

#include "core/board/client.hpp"
#include "main/main/board_command.hpp"
#include "test_support/live_daemon.hpp"

namespace dorv::main {
namespace {

namespace fs = std::filesystem;
using board::AgentCardView;

// Only an active card gets a lease, 61 s here; an idle one keeps the default for that field. A
// parent id is stored as given, whether or not a card with that id exists, and the forest cases
// below depend on this.
AgentCardView card(std::string id, std::string parent, std::string state) {
  AgentCardView c;
  c.id = std::move(id);
  c.parent = std::move(parent);
  c.state = std::move(state);
  if (c.state == "active") c.lease_remaining_ms = 61'000;
  return c;
}

TEST(BoardCommandViews, LeaseAndIdleCells) {
  struct Case {
    std::string state;
    std::uint64_t remaining, idle;
    std::string want;
  };
  // Remaining lease time rounds up to whole seconds and never shows less than 1s: 125'500 ms is
  // 125.5 s, so it prints as 126 s, or "2m 06s", and both 1 ms and 0 ms print as "1s left". Idle
  // time may show 0s. From one hour up, the seconds are dropped.
  for (const auto& c : std::vector<Case>{{"idle", 0, 0, "idle 0s"},
                                         {"idle", 0, 61'000, "idle 1m 01s"},
                                         {"idle", 0, 7'500'000, "idle 2h 05m"},
                                         {"active", 1, 0, "1s left"},
                                         {"active", 0, 0, "1s left"},
                                         {"active", 3'600'000, 0, "1h 00m left"},
                                         {"active", 125'500, 0, "2m 06s left"}}) {
    AgentCardView v;
    v.state = c.state;
    v.lease_remaining_ms = c.remaining;
    v.idle_ms = c.idle;
    EXPECT_EQ(format_lease_or_idle(v), c.want);
  }
}

TEST(BoardCommandViews, QueryPathAndCwdFilter) {
  // A parameter with an empty value is left out, and the rest keep their order. In values, the
  // slash becomes %2F and the space %20.
  EXPECT_EQ(build_board_query_path("/v1/board/agents",
                                   {{"parent", ""}, {"repo", "o/r x"}, {"active_only", "true"}}),
            "/v1/board/agents?repo=o%2Fr%20x&active_only=true");
  // When every parameter is dropped, no bare question mark is left behind.
  EXPECT_EQ(build_board_query_path("/p", {{"a", ""}}), "/p");
  // The filter is trimmed first, so a blank one means no filter; a relative path is then resolved
  // against the current directory.
  EXPECT_EQ(normalize_board_cwd_filter("  "), "");
  EXPECT_EQ(normalize_board_cwd_filter(" /abs/x "), "/abs/x");
  EXPECT_EQ(normalize_board_cwd_filter("rel"), (fs::current_path() / "rel").string());
}

TEST(BoardCommandViews, TablesAlignByCharacters) {
  // Each é takes two bytes, so the first cell is four bytes but two characters. The column must be
  // two wide, with a two-space gap; padding by bytes would push B too far right. The last column
  // gets no trailing spaces.
  EXPECT_EQ(render_text_table({"A", "B"}, {{"\xC3\xA9\xC3\xA9", "x"}, {"c", "yy"}}),
            "A   B\n\xC3\xA9\xC3\xA9  x\nc   yy\n");
}

TEST(BoardCommandViews, ConflictsAndForests) {
  board::ReposResponse r;
  board::RepoOccupancy family;
  family.repo = "o/r";
  family.worktree = "/w";
  family.occupied = true;
  family.active_count = 2;
  // Two active agents are no conflict when one is the other's parent: they form a single tree, so
  // the plain count is expected.
  family.agents = {card("p", "", "active"), card("p/c", "p", "active")};
  board::RepoOccupancy rivals = family;
  // The parent "outside" is not among these cards, so b becomes a second root with its parent
  // named beside it. Two unrelated active roots in one worktree are what makes the CONFLICT label.
  rivals.agents = {card("a", "", "active"), card("b", "outside", "active")};
  board::RepoOccupancy cycle;
  cycle.worktree = " ";
  cycle.idle_count = 2;
  // Each card names the other as parent, so neither is a natural root. The view must still print
  // both and stop: x is taken as the root and y is nested under it.
  cycle.agents = {card("x", "y", "idle"), card("y", "x", "idle")};
  r.repos = {family, rivals, cycle};
  const auto text = render_repos_view(r);
  EXPECT_NE(text.find("o/r  /w  [2 active, 0 idle]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  p  "), std::string::npos);
  EXPECT_NE(text.find("    -> p/c"), std::string::npos) << text;
  EXPECT_NE(text.find("o/r  /w  [CONFLICT (2 active, 0 idle)]"), std::string::npos);
  EXPECT_NE(text.find("  b (parent: outside)"), std::string::npos);
  EXPECT_NE(text.find("(no git repo)  -  [idle (2)]"), std::string::npos);
  EXPECT_NE(text.find("  x (parent: y)"), std::string::npos) << text;
  EXPECT_NE(text.find("    -> y"), std::string::npos) << text;
  EXPECT_EQ(render_repos_view({}), "No repos on the board.\n");
  EXPECT_EQ(render_agents_view({}), "No agents on the board.\n");
}

using test::run_shell;

TEST(BoardCommandLive, AgentsReposAndReleaseAgainstARealDaemon) {
  test::LiveDaemon daemon;
  const auto home = daemon.home(), state = daemon.state();
  const std::string env = daemon.env();
  // Run before the daemon starts, to get the unavailable message and exit code 1.
  auto none = run_shell(env + DORV_EXE " board agents");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("[dorv] board unavailable: daemon is not running"), std::string::npos)
      << none.out;
  // A blank id gives 2, not the 1 of an unreachable daemon, although the daemon is still down
  // here.
  EXPECT_EQ(run_shell(env + DORV_EXE " board release '  '").code, 2);
  ASSERT_TRUE(daemon.start());
  // The endpoint is read from the state directory, so this has to follow a successful start.
  auto endpoint = board::read_api_endpoint(state);
  ASSERT_TRUE(endpoint);
  auto post = board::api_request(
      *endpoint, "/v1/board/agents",
      R"({"id":"agent-1","cwd":")" + home.string() + R"(","working_on":"tests"})",
      std::chrono::seconds(2), std::chrono::seconds(5));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->status, 200);
  auto agents = run_shell(env + DORV_EXE " board agents");
  EXPECT_EQ(agents.code, 0) << agents.out;
  EXPECT_NE(agents.out.find("Board agents: 1 total (1 active, 0 idle)"), std::string::npos)
      << agents.out;
  EXPECT_NE(agents.out.find("tests"), std::string::npos);
  auto repos = run_shell(env + DORV_EXE " board repos --json");
  EXPECT_EQ(repos.code, 0);
  EXPECT_NE(repos.out.find("\"repos\": ["), std::string::npos) << repos.out;
  // Release ends the lease but keeps the agent on the board, now idle.
  auto rel = run_shell(env + DORV_EXE " board release agent-1");
  EXPECT_EQ(rel.code, 0) << rel.out;
  EXPECT_NE(
      rel.out.find("[dorv] released board lease for agent-1 (" + home.string() + ", state: idle)"),
      std::string::npos)
      << rel.out;
  // The release above left agent-1 idle, so --active already excludes it. An empty listing is
  // still a success with exit code 0.
  auto bad = run_shell(env + DORV_EXE " board agents --active --repo x");
  EXPECT_EQ(bad.code, 0) << bad.out;
  EXPECT_NE(bad.out.find("No agents on the board."), std::string::npos);
}

}  // namespace
}  // namespace dorv::main
