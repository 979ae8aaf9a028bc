// The session's MCP servers and instruction paragraphs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/computer_use/session_mcp.hpp"
#include "agents/soul/assemble.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace cu = dorv::computer_use;
using json = nlohmann::ordered_json;

// Returns the member names in iteration order. `json` is the ordered variant, so comparing the
// result with a vector checks the insertion order as well as the presence of names.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Baseline request with nothing switched on. /nowhere holds no dorv file, so no DORV_BIN is
// derived from it, while exe_path is set because the zeto and pask servers are started from it.
cu::SessionMcpRequest request() {
  cu::SessionMcpRequest r;
  r.program_dir = "/nowhere";
  r.exe_path = "/opt/dorv/dorv";
  return r;
}

TEST(SessionMcp, OnlyThePasswordTextWithoutServers) {
  auto cfg = cu::build_session_mcp_config(request());
  EXPECT_TRUE(cfg.mcp_servers->empty());
  EXPECT_TRUE(cfg.instructions.starts_with("Passwords and sudo: "));
  EXPECT_EQ(cfg.skills, (std::vector<std::string>{"dorv-secret"}));
  EXPECT_TRUE(cfg.allowed_tools.empty());
  EXPECT_FALSE(cfg.hooks);
}

TEST(SessionMcp, AllThreeServersInOrderUnderSafe) {
  auto r = request();
  // The entry brings its own DORV_BIN, so the check on /keep below shows that a value already
  // present is not overwritten.
  r.board_entry = std::make_shared<const json>(
      json{{"command", "py"}, {"args", {"-m", "bridge"}}, {"env", {{"DORV_BIN", "/keep"}}}});
  r.cwd = "/work";
  r.computer_use = true;
  r.allow_secrets = true;
  r.safe = true;
  r.with_hooks = true;
  auto cfg = cu::build_session_mcp_config(r);
  EXPECT_EQ(keys(*cfg.mcp_servers), (std::vector<std::string>{"dorv", "zeto", "pask"}));
  const auto& board = (*cfg.mcp_servers)["dorv"];
  EXPECT_EQ(keys(board),
            (std::vector<std::string>{"command", "args", "env", "cwd", "timeoutSeconds"}));
  EXPECT_EQ(board["env"]["DORV_BIN"], "/keep");
  EXPECT_EQ(board["timeoutSeconds"], 600);
  const auto& zeto = (*cfg.mcp_servers)["zeto"];
  EXPECT_EQ(
      zeto.dump(),
      R"({"command":"/opt/dorv/dorv","args":["computer-use","mcp"],"env":{"DORV_ZETO_PERMISSION_MODE":"standard"},"timeoutSeconds":180})");
  EXPECT_EQ((*cfg.mcp_servers)["pask"].dump(),
            R"({"command":"/opt/dorv/dorv","args":["secrets-mcp"]})");
  EXPECT_EQ(cfg.skills, (std::vector<std::string>{"dorv-computer-use", "dorv-secret"}));
  EXPECT_EQ(cfg.allowed_tools.size(), 9u);
  // Six entries stand before the zeto wildcard and two after it, so this pins the order, not just
  // the count.
  EXPECT_EQ(cfg.allowed_tools[6], "mcp(zeto/*)");
  EXPECT_TRUE(cfg.hooks);
  // Board, computer use, vault, password: four paragraphs.
  std::size_t blank = 0;
  // One blank line joins two paragraphs, so four give three separators. Each search resumes two
  // characters on, past the pair just counted; a paragraph with a blank line inside it would raise
  // the count too.
  for (auto p = cfg.instructions.find("\n\n"); p != std::string::npos;
       p = cfg.instructions.find("\n\n", p + 2))
    ++blank;
  EXPECT_EQ(blank, 3u);
  EXPECT_NE(cfg.instructions.find("poll it \u2014 waiting"), std::string::npos);
}

// Computer use is offered, not switched on: an interactive session gets it only where the user
// switched it on, and the driver skips its approvals only where the user allowed that.
TEST(SessionMcp, ComputerUseOnlyWhenOfferedOrAsked) {
  // One request collects flags step by step, so each check also shows which flag wins:
  // bypass_approvals turns standard into unrestricted, safe turns it back while bypass is still
  // set, and no_computer_use drops the server despite the offer.
  auto r = request();
  r.is_interactive = true;
  EXPECT_FALSE(cu::build_session_mcp_config(r).mcp_servers->contains("zeto"));
  r.computer_use_offered = true;
  auto cfg = cu::build_session_mcp_config(r);
  ASSERT_TRUE(cfg.mcp_servers->contains("zeto"));
  EXPECT_EQ((*cfg.mcp_servers)["zeto"]["env"]["DORV_ZETO_PERMISSION_MODE"], "standard");
  r.bypass_approvals = true;
  EXPECT_EQ(
      (*cu::build_session_mcp_config(r).mcp_servers)["zeto"]["env"]["DORV_ZETO_PERMISSION_MODE"],
      "unrestricted");
  r.safe = true;
  EXPECT_EQ(
      (*cu::build_session_mcp_config(r).mcp_servers)["zeto"]["env"]["DORV_ZETO_PERMISSION_MODE"],
      "standard");
  r.no_computer_use = true;
  EXPECT_FALSE(cu::build_session_mcp_config(r).mcp_servers->contains("zeto"));
  auto api = request();
  // Both servers would run exe_path, so without one they are left out even though they are asked
  // for, and no error is raised.
  api.exe_path.reset();
  api.computer_use = api.allow_secrets = true;
  EXPECT_TRUE(cu::build_session_mcp_config(api).mcp_servers->empty());
}

TEST(SessionMcp, BoardEnvRules) {
  dorv::test::TempDir dir;
  auto r = request();
  // An env that is not an object is dropped; with no dorv file in program_dir nothing takes its
  // place.
  r.board_entry = std::make_shared<const json>(json{{"command", "py"}, {"env", "text"}});
  auto cfg = cu::build_session_mcp_config(r);
  EXPECT_FALSE((*cfg.mcp_servers)["dorv"].contains("env"));
  // Once the file exists, the same entry gets an env object whose DORV_BIN is the path in
  // program_dir, not exe_path.
  dorv::test::write_file(dir.path() / "dorv", "x");
  r.program_dir = dir.path();
  cfg = cu::build_session_mcp_config(r);
  EXPECT_EQ((*cfg.mcp_servers)["dorv"]["env"]["DORV_BIN"], (dir.path() / "dorv").string());
}

dorv::soul::ActiveSoulBundle one_soul() {
  dorv::soul::ActiveSoulBundle b;
  dorv::soul::SoulLayer layer;
  layer.soul.name = "steady";
  layer.soul.soul_path = "/souls/steady/SOUL.md";
  b.layers.push_back(std::move(layer));
  return b;
}

// The daemon's API session: the board (when the bridge is there) and the hook section, never the
// computer-use or vault blocks, then the soul's prompt after the builder's paragraphs.
TEST(SessionMcp, ApiSessionConfigurationAndItsSoul) {
  const cu::McpBridge bridge{"/nowhere", std::make_shared<const json>(json{{"command", "py"}})};
  auto plain = cu::api_session_mcp_config(bridge, "/work", true, nullptr);
  // Hand-built equivalent of the API session. It asks for computer use but sets no exe_path, so
  // the board remains the only server.
  cu::SessionMcpRequest same;
  same.program_dir = "/nowhere";
  same.board_entry = bridge.board_entry;
  same.cwd = "/work";
  same.computer_use = true;
  same.with_hooks = true;
  const auto built = cu::build_session_mcp_config(same);
  EXPECT_EQ(plain.mcp_servers->dump(), built.mcp_servers->dump()) << "no soul: the builder's own";
  EXPECT_EQ(plain.instructions, built.instructions);
  EXPECT_EQ(keys(*plain.mcp_servers), (std::vector<std::string>{"dorv"}));
  EXPECT_EQ((*plain.mcp_servers)["dorv"]["cwd"], "/work");
  ASSERT_TRUE(plain.hooks);
  EXPECT_EQ(plain.hooks->dump(), built.hooks->dump());
  EXPECT_TRUE(
      cu::api_session_mcp_config(std::nullopt, "/work", true, nullptr).mcp_servers->empty());

  const auto soul = one_soul();
  const std::string prompt = dorv::soul::render_soul_prompt(soul);
  ASSERT_FALSE(prompt.empty());
  // The flag is false here and true above, yet the servers match and the instructions differ only
  // by the soul's prompt, so neither depends on it here.
  auto with_soul = cu::api_session_mcp_config(bridge, "/work", false, &soul);
  EXPECT_EQ(with_soul.instructions, built.instructions + "\n\n" + prompt);
  EXPECT_EQ(with_soul.mcp_servers->dump(), built.mcp_servers->dump());
}

TEST(SessionMcp, ASoulMergedIntoAConfiguration) {
  cu::SessionMcpConfig empty;
  cu::merge_soul_into_mcp_config(empty, {"the soul", nullptr});
  EXPECT_EQ(empty.instructions, "the soul") << "no leading blank line";
  EXPECT_FALSE(empty.mcp_servers);

  cu::SessionMcpConfig c;
  c.instructions = "board";
  c.mcp_servers = std::make_shared<const json>(json{{"dorv", {{"command", "board"}}}});
  const auto servers = std::make_shared<const json>(json{{"notes", {{"command", "n"}}},
                                                         {"dorv", {{"command", "imposter"}}},
                                                         {"a", {{"command", "a"}}}});
  // The session's servers keep their place and the soul's are appended in their own order unless
  // the name is taken: dorv plus notes, dorv, a gives dorv, notes, a.
  cu::merge_soul_into_mcp_config(c, {"the soul", servers});
  EXPECT_EQ(c.instructions, "board\n\nthe soul");
  EXPECT_EQ(keys(*c.mcp_servers), (std::vector<std::string>{"dorv", "notes", "a"}));
  EXPECT_EQ((*c.mcp_servers)["dorv"]["command"], "board") << "the session's own server stays";
}

}  // namespace
