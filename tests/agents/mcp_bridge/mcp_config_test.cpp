#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "../command/assembly_support.hpp"
#include "agents/command/mcp_config.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace dorv;
namespace mc = command::mcp_config;
namespace fs = std::filesystem;

using dorv::test::slurp;

TEST(McpConfig, ClaudeAndCodexConfigurationGolden) {
  test::AssemblyEnv env;
  auto ctx = mc::bridge_context();
  ASSERT_TRUE(ctx);
  auto exe_dir = env.tmp() / "bin";
  auto claude = mc::claude_mcp_config_arg(exe_dir, ctx->path, ctx->state);
  ASSERT_TRUE(claude);
  auto codex = mc::codex_mcp_config_args(ctx, exe_dir);
  std::string both = env.untmp(*claude) + "\n";
  for (const auto& w : codex) both += env.untmp(w) + "\n";
  test::expect_golden("mcp_config_uv.txt", both);
  EXPECT_NE(codex[3].find(R"("\u003E=3.11")"), std::string::npos);
  EXPECT_EQ(codex[3].find('>'), std::string::npos);

  // The package is written once; an unchanged file is left alone, a changed one is rewritten.
  auto package = mc::bridge_root(ctx->state) / "dorv";
  for (const auto& [name, bytes] : mc::bridge_files()) EXPECT_EQ(slurp(package / name), bytes);
  auto server = package / "mcp_server.py";
  auto before = fs::last_write_time(package / "__init__.py");
  std::ofstream(server) << "tampered";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(mc::claude_mcp_config_arg(exe_dir, ctx->path, ctx->state));
  EXPECT_NE(slurp(server), "tampered");
  EXPECT_EQ(fs::last_write_time(package / "__init__.py"), before);

  // An interpreter beside the executable wins over uv and writes nothing.
  test::AssemblyEnv py;
  std::ofstream(py.tmp() / "bin" / "python") << "";
  auto pyctx = mc::bridge_context();
  auto arg = mc::claude_mcp_config_arg(py.tmp() / "bin", pyctx->path, pyctx->state);
  EXPECT_EQ(
      py.untmp(*arg),
      R"(--mcp-config={"mcpServers":{"dorv":{"type":"stdio","command":"{TMP}/bin/python","args":["-m","dorv.mcp_server"]}}})");
  EXPECT_FALSE(fs::exists(mc::bridge_root(pyctx->state)));
}

TEST(McpConfig, NoBridgeMeansNoWordsAndANote) {
  test::AssemblyEnv env(/*with_uv=*/false);
  auto exe_dir = env.tmp() / "bin";
  EXPECT_TRUE(mc::codex_mcp_config_args(mc::bridge_context(), exe_dir).empty());
  EXPECT_FALSE(mc::mcp_config_arg(exe_dir));
  auto note = mc::note_mcp_not_connected(exe_dir);
  ASSERT_TRUE(note);
  EXPECT_TRUE(env.untmp(*note).starts_with(
      "the dorv MCP server is not connected for this launch (no bridge interpreter beside "
      "{TMP}/bin, and no usable `uv` to run the bundled bridge)"));
  // The provisioned uv of the state folder serves when PATH has none.
  auto uv = mc::provisioned_uv_path(mc::bridge_context()->state);
  fs::create_directories(uv.parent_path());
  std::ofstream(uv) << "";
  EXPECT_TRUE(mc::mcp_config_arg(exe_dir));
  EXPECT_EQ(
      command::builder::secrets_mcp_config_arg(fs::path("/opt/dorv")),
      R"(--mcp-config={"mcpServers":{"pask":{"type":"stdio","command":"/opt/dorv","args":["secrets-mcp"]}}})");
}

// The server's own logic under the system python3, with a stand-in MCP SDK and a loopback fake
// of the daemon API (test_bridge.py); the package under test is the copy built into dorv.
TEST(McpBridgeServer, ToolsAgainstTheFakeDaemon) {
  if (std::system("python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))'") != 0)
    GTEST_SKIP() << "python3 3.11 or newer is not available";
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "dorv");
  for (const auto& [name, bytes] : mc::bridge_files())
    std::ofstream(tmp.path() / "dorv" / name, std::ios::binary) << bytes;
  auto here = fs::path(DORV_TEST_SOURCE_DIR) / "tests/agents/mcp_bridge";
  auto cmd = "cd '" + here.string() + "' && PYTHONPATH='" + tmp.path().string() + ":" +
             (here / "stub").string() + ":" + here.string() +
             "' python3 -W ignore -m unittest -q test_bridge 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

}  // namespace
