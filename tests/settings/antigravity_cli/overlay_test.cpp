#include "settings/antigravity_cli/overlay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "settings/antigravity_cli/hooks.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::antigravity_cli::mcp;
using OJson = nlohmann::ordered_json;
using Args = std::vector<std::string>;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AntigravityOverlay, NothingAskedNothingMade) {
  Args args{"--x"};
  auto r = prepare_antigravity_overlay({}, args);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(AntigravityOverlay, FilesOfTheOverlayAndTheirLifetime) {
  OverlayInputs in;
  in.mcp_servers = std::make_shared<const OJson>(OJson::parse(R"({"b":{"command":"x"},"a":{}})"));
  in.instructions = "rules\n";
  in.hooks = std::make_shared<const OJson>(dorv::antigravity_cli::hooks::build_hook_table(false));
  in.skills = {"dorv-secret"};
  Args args;
  fs::path dir, other;
  {
    auto a = prepare_antigravity_overlay(in, args);
    auto b = prepare_antigravity_overlay(in, args);
    ASSERT_TRUE(a && *a && b && *b);
    dir = (*a)->dir();
    other = (*b)->dir();
    EXPECT_NE(dir, other) << "each launch has its own folder";
    EXPECT_EQ(read(dir / ".agents/mcp_config.json"),
              "{\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"x\"\n    },\n    \"a\": "
              "{}\n  }\n}");
    EXPECT_EQ(read(dir / ".agents/rules/AGENTS.md"), "rules\n");
    const auto hooks = OJson::parse(read(dir / ".agents/hooks.json"));
    std::vector<std::string> events;
    for (const auto& [k, v] : hooks["dorv-cmd-scan"].items()) events.push_back(k);
    EXPECT_EQ(events,
              (std::vector<std::string>{"PreToolUse", "PostToolUse", "PreInvocation", "Stop"}));
    EXPECT_EQ(hooks["dorv-cmd-scan"]["Stop"][0]["command"],
              "dorv-cmd-scan --format antigravity --event Stop");
    EXPECT_EQ(hooks["dorv-cmd-scan"]["PostToolUse"][0]["matcher"], "run_command");
    EXPECT_TRUE(hooks["dorv-cmd-scan"]["PreInvocation"][0]["timeout"].is_number());
    EXPECT_TRUE(fs::exists(dir / ".agents/skills/dorv-secret"));
    EXPECT_FALSE((*a)->settings());
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(other));
  const auto reduced = dorv::antigravity_cli::hooks::build_hook_table(true);
  EXPECT_EQ(
      reduced.dump(),
      R"({"dorv-cmd-scan":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"dorv-cmd-scan --format antigravity --event PreToolUse","timeout":30}]}]}})");
}

TEST(AntigravitySettings, PermissionsMergeIntoTheUserSettings) {
  dorv::test::TempDir dir("dorv-agy-settings");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".gemini/antigravity-cli");
  std::ofstream(home / ".gemini/antigravity-cli/settings.json")
      << "\xEF\xBB\xBF{\"permissions\":{\"deny\":[\"x\"],\"allow\":[\"mcp(zeto/*)\"]}}";
  std::ofstream(dir.path() / "one.json") << R"({"a":1})";
  std::ofstream(dir.path() / "two.json") << R"({"b":2,"permissions":{"allow":"oops"}})";
  const Args tools{"mcp(zeto/*)", "mcp(board/*)"};
  struct Case {
    Args args;
    std::optional<std::string> written;  // nothing: no file
    Args left;
  };
  const std::string one = (dir.path() / "one.json").string(),
                    two = (dir.path() / "two.json").string();
  const std::string merged =
      R"J({"permissions":{"deny":["x"],"allow":["mcp(zeto/*)","mcp(board/*)"]}})J";
  const Case cases[] = {
      {{}, merged, {}},
      {{"--settings={}", "-v"}, merged, {"-v"}},
      {{"--settings", one, "--settings", two},
       R"J({"b":2,"permissions":{"allow":["mcp(zeto/*)","mcp(board/*)"]}})J",
       {}},
      {{"-v", "--settings"}, merged, {"-v", "--settings"}},
      {{"--settings={broken"}, std::nullopt, {"--settings={broken"}},
      {{"--settings", (dir.path() / "missing.json").string()},
       std::nullopt,
       {"--settings", (dir.path() / "missing.json").string()}},
  };
  for (const auto& c : cases) {
    dorv::test::TempDir root("dorv-agy-root");
    Args args = c.args;
    auto r = write_antigravity_settings(root.path(), tools, args, home);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value(), c.written.has_value()) << c.args.size();
    if (c.written) {
      EXPECT_EQ(OJson::parse(read(**r)).dump(), *c.written);
    }
    EXPECT_EQ(args, c.left);
  }
}

}  // namespace
