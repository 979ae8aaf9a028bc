/*
 * Checks the advisory given before an edit when other active agents sit in the same worktree. The
 * fixture lays out a repository and a state folder, and each edit goes through
 * board_stomp_advisory with a query that answers from board_ and counts its calls, so a test can
 * tell a fresh question from a cached answer. Peers are changed by assigning board_ between edits,
 * which has an effect once the cache folder is removed. The last test takes identity and peer
 * filtering by themselves, without the fixture.
 */
#include "guards/block_bad_cmd_stomp/stomp.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_stomp {
namespace {

namespace fs = std::filesystem;
using block_bad_cmd::Json;

class StompAdvisory : public ::testing::Test {
 protected:
  // The advisory depends on daemon.json in the state folder: with it removed, the board is not
  // even asked. Its content here is an empty object.
  void SetUp() override {
    fs::create_directories(s_.state());
    std::ofstream(s_.state() / "daemon.json") << "{}";
    repo_ = Path(s_.cwd()) / "repo";
    fs::create_directories(repo_ / ".git");
    fs::create_directories(repo_ / "src");
  }
  std::optional<std::string> edit(const std::string& file, const std::string& session = "A") {
    block_bad_cmd::HookToolCall call;
    call.tool_name = "Edit";
    call.tool_input = Json{{"file_path", file}};
    call.cwd = repo_.string();
    call.session_id = session;
    // The query records the directory it is given, so a test can see that the canonical worktree
    // root is asked about and not the edited file's folder.
    return board_stomp_advisory(Json::object(), call, [this](const Path&, const Path& cwd) {
      ++queries_;
      asked_ = cwd;
      return std::optional<Json>(board_);
    });
  }
  test::GuardSession s_;
  test::ScopedEnv board_id_{"DORV_BOARD_ID", std::nullopt};
  test::ScopedEnv session_env_{"DORV_SESSION_ID", std::nullopt};
  Path repo_;
  Json board_ = Json{{"agents", Json::array()}};
  int queries_ = 0;
  Path asked_;
};

TEST_F(StompAdvisory, AnnouncesPeersOnceAndAgainAfterTheyLeave) {
  // B alone is to be named: C is idle, and A is the session making the edit.
  board_ = Json{{"agents", Json::array({Json{{"id", "B"}, {"working_on", "tests"}},
                                        Json{{"id", "C"}, {"state", "idle"}}, Json{{"id", "A"}}})}};
  auto first = edit("src/a.rs");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "[dorv board] advisory: active agent(s) already occupy worktree `" +
                        fs::canonical(repo_).string() +
                        "`: `B` (tests). Coordinate via `board_post` or use another worktree "
                        "before editing.");
  EXPECT_EQ(asked_, fs::canonical(repo_));
  EXPECT_EQ(edit("src/b.rs"), std::nullopt);  // told already
  EXPECT_EQ(queries_, 1);                     // the cached answer served the second edit
  // B leaves: the dedup record goes, and B's return is announced again.
  fs::remove_all(s_.state() / "board-stomp-cache");
  board_ = Json{{"agents", Json::array()}};
  EXPECT_EQ(edit("src/a.rs"), std::nullopt);
  // Without this second removal the next edit could be served the cached empty board and B would
  // go unseen.
  fs::remove_all(s_.state() / "board-stomp-cache");
  board_ = Json{{"agents", Json::array({Json{{"id", "B"}}})}};
  EXPECT_TRUE(edit("src/a.rs"));
}

TEST_F(StompAdvisory, OnlyEditToolsAndOnlyWithADaemon) {
  block_bad_cmd::HookToolCall call;
  call.tool_name = "Read";
  call.cwd = repo_.string();
  // The query is null here because a Read has to return before the board is needed.
  EXPECT_EQ(board_stomp_advisory(Json::object(), call, nullptr), std::nullopt);
  fs::remove(s_.state() / "daemon.json");
  board_ = Json{{"agents", Json::array({Json{{"id", "B"}}})}};
  EXPECT_EQ(edit("src/a.rs"), std::nullopt);
  EXPECT_EQ(queries_, 0);
}

TEST(StompIdentityTest, SubAgentsAndTheirPeers) {
  test::ScopedEnv board("DORV_BOARD_ID", "s1");
  block_bad_cmd::HookToolCall call;
  // The id joins the board id and the short agent id: s1 and 4f1c9a77-0b give s1/agent-4f1c9a77.
  // The board id alone stays as the parent.
  auto who = stomp_identity(Json{{"agent_id", "4f1c9a77-0b"}}, call);
  EXPECT_EQ(who.id, "s1/agent-4f1c9a77");
  EXPECT_EQ(who.parent, "s1");
  EXPECT_EQ(who.agent_suffix, "-4f1c9a77");
  // The same suffix under the same parent is the caller under another role name, and the parent is
  // not a rival either. For a stranger such as s2, an empty state counts as active.
  EXPECT_FALSE(is_other_active_peer(who, {"s1/reviewer-4f1c9a77", "", "active"}));
  EXPECT_FALSE(is_other_active_peer(who, {"s1", "", "active"}));
  EXPECT_TRUE(is_other_active_peer(who, {"s2", "", ""}));
  EXPECT_FALSE(is_other_active_peer(who, {"s2", "", "idle"}));
  EXPECT_EQ(peer_from_agent_json(Json{{"id", " x "}})->state, "active");
  EXPECT_EQ(peer_from_agent_json(Json{{"id", "  "}}), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_stomp
