// The model list against the real Codex CLI (pinned in scripts/npm-test-tools.txt, fetched by
// scripts/setup), run offline with its home in a throwaway folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "route/model_manifest/current.hpp"
#include "route/route_env.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::model_manifest {
namespace {

TEST(CodexCliPeer, ModelListPagesFromTheRealAppServer) {
  std::filesystem::path cli = std::filesystem::path(DORV_TEST_SOURCE_DIR) / "third_party" /
                              "test-tools" / "codex" / "codex";
  if (!std::filesystem::exists(cli)) GTEST_SKIP() << "scripts/setup has not fetched " << cli;
  test::TempDir home("dorv-codex-peer");
  std::filesystem::create_directories(home.path() / ".codex" / "bin");
  std::filesystem::create_symlink(cli, home.path() / ".codex" / "bin" / "codex");
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv c("CODEX_HOME", (home.path() / ".codex").string());
  test::ScopedEnv p("PATH", (home.path() / ".codex" / "bin").string() + ":/usr/bin:/bin");
  auto ids = list_codex_models();
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_FALSE(ids->empty());
  for (const auto& id : *ids) EXPECT_EQ(id.rfind("gpt-", 0), 0u) << id;
}

}  // namespace
}  // namespace dorv::model_manifest
