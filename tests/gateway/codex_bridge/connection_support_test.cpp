#include "gateway/codex_bridge/connection_support.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::codex_bridge {
namespace {

TEST(CredentialHeaders, NamesOnly) {
  for (const char* yes :
       {"X-Api-Key", "X-API-KEY", "Authorization", "x-dorv-gateway-token", "X-Dorv-Gateway-Token"})
    EXPECT_TRUE(is_client_credential_header(yes)) << yes;
  for (const char* no : {"x-api-keys", "proxy-authorization", "x_api_key", "authorization ",
                         "X-Dorv-Gateway-Tokens"})
    EXPECT_FALSE(is_client_credential_header(no)) << no;
}

TEST(BridgeLogPath, FolderFollowsTheTestSwitch) {
  std::filesystem::path root = "/state";
  {
    test::ScopedEnv on("DORV_INTEGRATION_TESTS", "1");
    EXPECT_EQ(bridge_log_path(root, 812, 905),
              root / "test-sessions" / "812__905" / "bridge.jsonl");
  }
  for (std::optional<std::string> v :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("true"), std::optional<std::string>("1 ")}) {
    test::ScopedEnv off("DORV_INTEGRATION_TESTS", v);
    EXPECT_EQ(bridge_log_path(root, 812, 0), root / "sessions" / "812__0" / "bridge.jsonl");
  }
}

TEST(PruneConnections, ReleasesOnlyFinishedThreads) {
  std::vector<ConnectionHandle> list(4);
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    auto done = list[i].finished;
    bool quick = i % 2 == 1;
    list[i].thread = std::jthread([done, quick, &release] {
      while (!quick && !release) std::this_thread::yield();
      done->store(true);
    });
  }
  while (!list[1].finished->load() || !list[3].finished->load()) std::this_thread::yield();
  auto a = list[0].thread.get_id(), c = list[2].thread.get_id();
  prune_finished_connections(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].thread.get_id(), a);
  EXPECT_EQ(list[1].thread.get_id(), c);
  release = true;
  for (auto& h : list) h.thread.join();
  std::vector<ConnectionHandle> empty;
  prune_finished_connections(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(RouterState, FreshRandomBytes) {
  auto a = new_router_state({});
  auto b = new_router_state({"claude", "claude"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->upstream_names.empty());
  EXPECT_EQ(b->upstream_names.size(), 2u);
  EXPECT_NE(a->random_bytes, b->random_bytes);
  for (auto w : b->words) EXPECT_EQ(w, 0u);
}

}  // namespace
}  // namespace dorv::codex_bridge
