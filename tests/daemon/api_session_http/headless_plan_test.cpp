#include "daemon/api_session_http/headless_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/command/mcp_config.hpp"
#include "agents/command/texts.hpp"
#include "agents/computer_use/session_mcp.hpp"
#include "agents/soul/assemble.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::daemon::api_session_http {
namespace {

using Args = std::vector<std::string>;

// The index of the first `word`, or npos.
std::size_t at(const Args& a, std::string_view word) {
  auto it = std::find(a.begin(), a.end(), word);
  return it == a.end() ? std::string::npos : static_cast<std::size_t>(it - a.begin());
}

HeadlessSessionFacts session(std::string backend) {
  HeadlessSessionFacts s;
  s.backend = std::move(backend);
  s.cwd = "/tmp";
  return s;
}

TEST(HeadlessPlan, FirstAndLaterClaudeTurns) {
  test::TempHome home;
  auto first = prepare_headless_turn(session("claude"), "hello");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const auto& a = first->argv;
  auto p = at(a, "-p");
  ASSERT_NE(p, std::string::npos);
  ASSERT_GE(p, 7u);
  EXPECT_EQ(a[p - 7], "--settings");
  EXPECT_EQ(
      a[p - 6],
      R"({"hooks":{"SubagentStart":[{"hooks":[{"type":"command","command":"dorv-cmd-scan --event SubagentStart"}]}],)"
      R"("SubagentStop":[{"hooks":[{"type":"command","command":"dorv-cmd-scan --event SubagentStop"}]}]}})");
  EXPECT_EQ((Args{a[p - 5], a[p - 4], a[p - 3], a[p - 2]}),
            (Args{"--output-format", "stream-json", "--verbose", "--session-id"}));
  EXPECT_EQ(a[p - 1].size(), 36u);
  EXPECT_EQ(a[p - 1][14], '4');
  EXPECT_EQ(std::count(a.begin(), a.end(), "--output-format"), 1);
  EXPECT_EQ(first->backend, launch_plan::HarnessKind::Claude);
  EXPECT_EQ(first->cwd, "/tmp");

  auto later = session("claude");
  later.generation = 1;
  later.provider_session_id = "abc";
  auto second = prepare_headless_turn(later, "again");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  auto q = at(second->argv, "-p");
  EXPECT_EQ(second->argv[q - 2], "--resume");
  EXPECT_EQ(second->argv[q - 1], "abc");
  EXPECT_EQ(at(second->argv, "--session-id"), std::string::npos);
}

TEST(HeadlessPlan, CodexTurns) {
  test::TempHome home;
  auto first = prepare_headless_turn(session("codex"), "hello");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto e = at(first->argv, "exec");
  ASSERT_NE(e, std::string::npos);
  EXPECT_EQ(first->argv[e + 1], "--json");
  EXPECT_EQ(std::count(first->argv.begin(), first->argv.end(), "--json"), 1);
  auto later = session("codex");
  later.generation = 2;
  later.provider_session_id = "th-1";
  auto next = prepare_headless_turn(later, "again");
  ASSERT_TRUE(next.has_value()) << next.error().text;
  e = at(next->argv, "exec");
  EXPECT_EQ((Args{next->argv[e + 1], next->argv[e + 2], next->argv[e + 3]}),
            (Args{"resume", "--json", "th-1"}));
}

// A turn message that begins with a dash stays the user's text: last, after "--".
TEST(HeadlessPlan, DashMessageStandsAfterTheOptions) {
  test::TempHome home;
  for (std::string backend : {"claude", "codex"}) {
    SCOPED_TRACE(backend);
    for (int generation : {0, 1}) {
      auto s = session(backend);
      s.generation = generation;
      if (generation) s.provider_session_id = "id-1";
      auto turn = prepare_headless_turn(s, "--version");
      ASSERT_TRUE(turn.has_value()) << turn.error().text;
      const auto& a = turn->argv;
      ASSERT_GE(a.size(), 2u);
      EXPECT_EQ((Args{a[a.size() - 2], a.back()}), (Args{"--", "--version"}));
      EXPECT_EQ(std::count(a.begin(), a.end(), "--version"), 1);
      EXPECT_LT(at(a, backend == "claude" ? "-p" : "exec"), a.size() - 2);
    }
  }
}

// An Antigravity turn: print mode with stream-json, the conversation continued when there is one,
// permission prompts kept for a --safe session, and the overlay held as the plan's sidecar.
TEST(HeadlessPlan, AntigravityTurns) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").string());
  {
    test::ScopedEnv path("PATH", (home.path() / "empty").string());
    EXPECT_EQ(prepare_headless_turn(session("antigravity"), "hi").error().text,
              "Antigravity CLI (agy) is missing; use dorv --antigravity install");
  }
  const auto agy = home.path() / "bin" / "agy";
  auto first = antigravity_turn_plan(agy, session("antigravity"), "hello");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const auto& a = first->argv;
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], agy.string());
  auto p = at(a, "--print");
  ASSERT_NE(p, std::string::npos);
  EXPECT_EQ((Args{a[p + 1], a[p + 2], a[p + 3]}),
            (Args{"hello", "--output-format", "stream-json"}));
  EXPECT_EQ(at(a, "--conversation"), std::string::npos);
  EXPECT_NE(at(a, "--dangerously-skip-permissions"), std::string::npos);
  EXPECT_EQ(first->backend, launch_plan::HarnessKind::Antigravity);
  EXPECT_EQ(first->cwd, "/tmp");
  EXPECT_FALSE(first->unsafe_mode);
  auto d = at(a, "--add-dir");
  ASSERT_NE(d, std::string::npos);
  ASSERT_TRUE(first->sidecar);
  EXPECT_TRUE(std::filesystem::is_directory(a[d + 1]));

  auto later = session("antigravity");
  later.generation = 1;
  later.provider_session_id = "conv-9";
  later.safe = true;
  later.model = "gemini-3-pro";
  auto next = antigravity_turn_plan(agy, later, "again");
  ASSERT_TRUE(next.has_value()) << next.error().text;
  const auto& b = next->argv;
  EXPECT_EQ(b[at(b, "--conversation") + 1], "conv-9");
  EXPECT_EQ(b[at(b, "--model") + 1], "gemini-3-pro");
  EXPECT_EQ(at(b, "--dangerously-skip-permissions"), std::string::npos);

  // A turn after a failed one starts afresh without a conversation.
  auto reopened = session("antigravity");
  reopened.generation = 2;
  reopened.last_turn_state = "failed";
  auto fresh = antigravity_turn_plan(agy, reopened, "retry");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
  EXPECT_EQ(at(fresh->argv, "--conversation"), std::string::npos);
}

// The turn's MCP servers and instructions are the API-session configuration: the board server of
// this launch's bridge, the builder's instructions, then the soul resolved for the working
// directory; the launch builder adds no board server or board text of its own.
TEST(HeadlessPlan, TurnsGetTheApiSessionMcpConfiguration) {
  using json = nlohmann::ordered_json;
  test::TempHome home;
  const auto bin = home.path() / "bin", work = home.path() / "work", soul = home.path() / "soul";
  std::filesystem::create_directories(work);
  // A `uv` on PATH gives the launch its board bridge; it is never run here.
  home.write(bin / "uv", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "uv", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  auto bridge_entry = command::mcp_config::prepare_mcp_bridge();
  ASSERT_TRUE(bridge_entry);
  const computer_use::McpBridge bridge{
      bridge_entry->first, std::make_shared<const json>(bridge_entry->second)};
  auto facts = session("claude");
  facts.cwd = work.string();

  auto check = [&](const soul::ActiveSoulBundle* bundle) {
    const auto want = computer_use::api_session_mcp_config(bridge, work, false, bundle);
    ASSERT_TRUE(want.mcp_servers && want.mcp_servers->contains("dorv"));
    EXPECT_EQ(want.instructions.find(std::string(command::builder::text::board())), std::string::npos);
    auto claude = prepare_headless_turn(facts, "hello");
    ASSERT_TRUE(claude.has_value()) << claude.error().text;
    const auto& a = claude->argv;
    std::vector<std::string> configs;
    for (const auto& w : a)
      if (w.starts_with("--mcp-config")) configs.push_back(w);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(json::parse(configs[0].substr(13)), json({{"mcpServers", *want.mcp_servers}}));
    const auto sp = at(a, "--append-system-prompt");
    ASSERT_NE(sp, std::string::npos);
    const std::string& prompt = a[sp + 1];
    EXPECT_TRUE(prompt.ends_with("\n\n" + want.instructions)) << prompt;
    EXPECT_EQ(prompt.find(std::string(command::builder::text::board())), std::string::npos);

    auto codex_facts = facts;
    codex_facts.backend = "codex";
    auto codex = prepare_headless_turn(codex_facts, "hello");
    ASSERT_TRUE(codex.has_value()) << codex.error().text;
    std::vector<std::string> overrides;
    std::string instructions;
    for (std::size_t i = 0; i + 1 < codex->argv.size(); ++i) {
      if (codex->argv[i] != "-c") continue;
      const auto& o = codex->argv[i + 1];
      if (o.starts_with("mcp_servers.")) overrides.push_back(o.substr(0, o.find('=')));
      if (o.starts_with("developer_instructions=")) instructions = o;
    }
    EXPECT_EQ(overrides, (std::vector<std::string>{
                             "mcp_servers.dorv.command", "mcp_servers.dorv.args",
                             "mcp_servers.dorv.env", "mcp_servers.dorv.cwd",
                             "mcp_servers.dorv.tool_timeout_sec", "mcp_servers.dorv.env_vars"}));
    EXPECT_EQ(instructions.find(std::string(command::builder::text::board())), std::string::npos);
    // The pinned Codex CLI reads the overrides as the same server.
    const auto codex_cli =
        std::filesystem::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/codex/codex";
    if (std::filesystem::exists(codex_cli)) {
      std::filesystem::create_directories(home.path() / ".codex");
      std::string cmd = "env CODEX_HOME='" + (home.path() / ".codex").string() + "' '" +
                        codex_cli.string() + "'";
      for (std::size_t i = 0; i + 1 < codex->argv.size(); ++i)
        if (codex->argv[i] == "-c" && codex->argv[i + 1].starts_with("mcp_servers."))
          cmd += " -c '" + codex->argv[i + 1] + "'";
      std::string listed;
      if (FILE* p = ::popen((cmd + " mcp list --json 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) listed.append(buf, n);
        ::pclose(p);
      }
      auto servers = json::parse(listed, nullptr, false);
      ASSERT_TRUE(servers.is_array() && servers.size() == 1u) << listed;
      const json& dorv = servers[0];
      const json& entry = (*want.mcp_servers)["dorv"];
      EXPECT_EQ(dorv["name"], "dorv");
      EXPECT_EQ(dorv["transport"]["command"], entry["command"]);
      EXPECT_EQ(dorv["transport"]["args"], entry["args"]);
      EXPECT_EQ(nlohmann::json::parse(dorv["transport"]["env"].dump()),
                nlohmann::json::parse(entry["env"].dump()));
      EXPECT_EQ(dorv["transport"]["cwd"], work.string());
      EXPECT_EQ(dorv["tool_timeout_sec"], 600.0);
    }
    // The paragraphs are in the TOML text in order (the soul's last when there is one).
    auto last = instructions.find("Passwords and sudo:");
    EXPECT_NE(instructions.find("agent bulletin board through the `dorv` MCP server"),
              std::string::npos);
    EXPECT_NE(last, std::string::npos);
    if (bundle) {
      EXPECT_GT(instructions.find("Active soul: read "), last) << instructions;
      EXPECT_FALSE(claude->extra_env.empty());
    } else {
      EXPECT_EQ(instructions.find("Active soul:"), std::string::npos);
    }
  };
  {
    SCOPED_TRACE("without a soul");
    check(nullptr);
  }
  home.write(soul / "SOUL.md", "# the soul\n");
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && " DORV_EXE " set-soul '" + soul.string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  auto resolved = soul::resolve_launch_soul(home.path(), work, false);
  ASSERT_TRUE(resolved.bundle);
  SCOPED_TRACE("with a soul");
  check(&*resolved.bundle);
}

TEST(HeadlessPlan, Refusals) {
  test::TempHome home;
  auto resume = session("claude");
  resume.generation = 1;
  auto agy_done = session("antigravity");
  agy_done.generation = 1;
  agy_done.last_turn_state = "completed";
  auto relative = session("codex");
  relative.cwd = "rel";
  auto other = session("claude");
  other.harness = "opencode";
  const std::pair<HeadlessSessionFacts, std::string> cases[] = {
      {resume, "provider identity is required to resume"},
      {agy_done, "provider identity is required to resume"},
      {relative, "headless turn cwd must be absolute"},
      {other, "headless sessions support only Claude or Codex, not opencode"},
  };
  for (const auto& [s, text] : cases) {
    auto r = prepare_headless_turn(s, "hi");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, text);
  }
  for (std::string m : {std::string(" \n\t"), std::string(65537, 'a')})
    EXPECT_EQ(prepare_headless_turn(session("claude"), m).error().text,
              "message must be non-empty and at most 64 KiB");
  EXPECT_TRUE(prepare_headless_turn(session("codex"), std::string(65536, 'a')).has_value());
  launch_plan::LaunchPlan p;
  p.backend = launch_plan::HarnessKind::DeepSeek;
  EXPECT_EQ(headless_plan_from_command(p).error().text, "unsupported API turn backend");
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
