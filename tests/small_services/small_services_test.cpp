#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "board_records.hpp"
#include "command/mcp_override.hpp"
#include "install/agent_products.hpp"
#include "small_services.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(AgentProducts, LookupNamesAndAddresses) {
  using namespace dorv::install::configure;
  EXPECT_EQ(find_agent_product("QUORIX")->edition, "quorix-slim");
  for (auto miss : {"", "quorix ", "quorix-slim"}) EXPECT_FALSE(find_agent_product(miss)) << miss;
  auto orbek = *find_agent_product("orbek");
  auto quorix = *find_agent_product("quorix");
  EXPECT_EQ(orbek.home_var, quorix.home_var);
  EXPECT_EQ(orbek.home_dir, quorix.home_dir);
  EXPECT_EQ(agent_product_names(), "quorix, orbek");
  EXPECT_EQ(agent_product_installer_url(orbek, "v1"),
            "https://raw.githubusercontent.com/orbek-hq/orbek/v1/scripts/install.sh");
  EXPECT_EQ(installer_command("/tmp/i.sh"), (std::vector<std::string>{"bash", "/tmp/i.sh"}));
  auto env = installer_environment_from(
      quorix, {{"A", "1"}, {"QUORIX_SLIM_DIR", "x"}, {"quorix_slim_dir", "y"}, {"B", "2"}});
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"A", "1"}, {"quorix_slim_dir", "y"}, {"B", "2"}}));
  EXPECT_EQ(openai_base_url("https://h/anthropic//"), "https://h/v1");
  EXPECT_EQ(openai_base_url("https://h/Anthropic"), "https://h/Anthropic/v1");
  EXPECT_EQ(openai_base_url("https://h/anthropic/"), "https://h/v1");
}

TEST(McpOverrides, FieldsRenderAsTomlWithoutAnyGreaterThan) {
  using dorv::command::builder::mcp_override_arg;
  auto entry = ordered_json::parse(
      R"({"command":"C:\\tools\\mcp.exe","args":["mcp","a>b",3],"env":{"A":"x","B":1},"n":1,"b":true,"z":null,"empty":[],"obj":{"k":2}})");
  auto args = mcp_override_arg(entry, "args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"-c", R"(mcp_servers.dorv.args=["mcp","a\u003Eb"])"}));
  EXPECT_EQ(mcp_override_arg(entry, "env")->at(1), R"(mcp_servers.dorv.env={A="x"})");
  EXPECT_EQ(mcp_override_arg(entry, "command")->at(1),
            R"(mcp_servers.dorv.command='C:\tools\mcp.exe')");
  EXPECT_EQ(mcp_override_arg(entry, "empty")->at(1), "mcp_servers.dorv.empty=[]");
  EXPECT_EQ(mcp_override_arg(entry, "obj")->at(1), "mcp_servers.dorv.obj={}");
  for (auto f : {"n", "b", "z", "missing"}) EXPECT_FALSE(mcp_override_arg(entry, f)) << f;
  EXPECT_FALSE(mcp_override_arg(json::array(), "args"));
}

TEST(McpOverrides, TomlStringForms) {
  using dorv::command::builder::toml_string;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b>c", "\"a\\\\b>c\""},  // the caller turns ">" into \u003E
      {"one\ntwo", "\"\"\"\none\ntwo\"\"\""},
      {"it's\n", "\"\"\"\nit's\n\"\"\""},
      {"tab\there\r", "\"tab\\there\\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
}

TEST(SmallServices, TextLinesAndWords) {
  EXPECT_EQ(dorv::transcript::clean_text("a\tb\x07"
                                         "c\xC2\xA0"
                                         "d\n\xC2\x85"),
            "a bc d  ");
  dorv::do_prompt::LineReader lines("\n  \r\n first \r\n\nlast");
  EXPECT_EQ(dorv::do_prompt::next_nonblank_line(lines), " first ");
  EXPECT_EQ(dorv::do_prompt::next_nonblank_line(lines), "last");
  EXPECT_FALSE(dorv::do_prompt::next_nonblank_line(lines));
  EXPECT_EQ(dorv::grind_scripts::split_words("a (b;`c'"),
            (std::vector<std::string_view>{"a", "", "b", "", "c", ""}));
}

TEST(SmallServices, GrindReconcilerHelpers) {
  using namespace dorv::grind_reconcile;
  std::vector<json> items{json{{"number", 12}},  json{{"number", 12}},  json{{"number", -3}},
                          json{{"number", 7.5}}, json{{"number", "4"}}, json::object()};
  EXPECT_EQ(issue_numbers(items), (std::set<std::uint64_t>{12}));
  EXPECT_EQ(flagged_numbers({{3, true}, {1, false}, {2, true}}), (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(parent_query_aliases({5}),
            std::vector<std::string>{"i5:issue(number:5){parent{number state}}"});
  EXPECT_EQ(issue_refs({9, 2}), (std::vector<std::string>{"#2", "#9"}));
  auto recs = comment_records({json{{"body", "x"}, {"createdAt", "t"}}, json{{"body", 3}}},
                              [](std::string_view) -> std::optional<std::int64_t> { return 7; });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, "x");
  EXPECT_EQ(recs[0].created_at_ms, 7);
  EXPECT_EQ(recs[1].body, "");
  EXPECT_FALSE(recs[1].created_at_ms);
}

TEST(SmallServices, RootsGuardrailsOriginsAndItems) {
  using dorv::rm_tool::root_unless_containing;
  EXPECT_TRUE(root_unless_containing(fs::path("/a/b"), fs::path("/a/b")).empty());
  EXPECT_TRUE(root_unless_containing(fs::path("/a/b"), fs::path("/a/b/c")).empty());
  EXPECT_EQ(root_unless_containing(fs::path("/a/b"), fs::path("/a/bc")).size(), 1u);
  EXPECT_EQ(root_unless_containing(fs::path("/a/b"), std::nullopt).size(), 1u);
  EXPECT_TRUE(root_unless_containing(std::nullopt, std::nullopt).empty());

  using dorv::openrouter_catalog::read_guardrail_error;
  EXPECT_EQ(read_guardrail_error(json{{"reason", "r"}, {"configure_url", 5}}),
            (dorv::openrouter_catalog::GuardrailError{"r", std::nullopt}));
  EXPECT_FALSE(read_guardrail_error(json{{"reason", 5}}));
  EXPECT_FALSE(read_guardrail_error(json("text")));

  using namespace dorv::daemon::api_session_lifecycle;
  EXPECT_EQ(session_origin_from_name("unknown"), SessionOrigin::Unknown);
  for (auto bad : {"CLI", ""}) {
    auto r = session_origin_from_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unknown variant `" + std::string(bad) +
                                    "`, expected one of `cli`, `mcp`, `daemon`, `test`, `unknown`");
  }
  EXPECT_EQ(dorv::gc_scan_queue::write_item({"/r", 2, {"a", "b"}}),
            R"({"repo_root":"/r","timeouts":2,"paths":["a","b"]})");
}

TEST(SmallServices, ConfigYamlDiscovery) {
  char tmpl[] = "/tmp/dorv-yaml-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  fs::create_directories(base / "a");
  fs::create_directories(base / "b" / "config.yaml");  // a folder, not a file
  std::ofstream(base / "a" / "config.yaml") << "x: 1";
  auto found = dorv::settings_change::existing_config_yaml_files(
      {{base / "a", true}, {base / "b", false}, {base / "a", false}, {base / "none", true}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], std::make_pair(base / "a" / "config.yaml", true));
  fs::remove_all(base);
}

TEST(BoardRecords, UnknownKeysAreSkipped) {
  auto r = strict_json::parse<dorv::board::AgentsResponse>(
      R"({"agents":[{"id":"a","parent":"","cwd":"/w","worktree":"/w","kind":"claude","repo":"r","branch":"main","working_on":"x","updated_ms":1,"last_active_ms":2,"lease_expires_ms":3,"state":"active","lease_remaining_ms":4,"idle_ms":5,"note":"extra"}],"active_count":1,"idle_count":0})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->agents.size(), 1u);
  EXPECT_EQ(r->agents[0].state, "active");
  EXPECT_EQ(r->agents[0].idle_ms, 5u);
  auto bad = strict_json::parse<dorv::board::ReposResponse>(R"({"repos":[{"repo":"r"}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing field `worktree`"), std::string::npos);
}

#include "client_lease_guard.hpp"

TEST(ClientLeaseGuard, ReleasesOnceWhenArmed) {
  using namespace dorv::daemon::client_leases;
  std::vector<std::uint32_t> released;
  set_release_sender([&](const fs::path& dir, const LeaseHolder& h) {
    EXPECT_EQ(dir, fs::path("/state"));
    released.push_back(h.pid);
  });
  { ClientLeaseGuard g("/state", {7, 99}); }
  {
    ClientLeaseGuard g("/state", {8, 99});
    g.disarm();
  }
  set_release_sender([](const fs::path&, const LeaseHolder&) { throw 1; });
  { ClientLeaseGuard g("/state", {9, 1}); }  // a failing sender is ignored
  set_release_sender(nullptr);
  EXPECT_EQ(released, std::vector<std::uint32_t>{7});
}

#include "secret_redaction/mask.hpp"

TEST(SecretMasking, KeysInTextAndArguments) {
  using dorv::secret_redaction::mask_api_keys;
  std::string key = "sk-ant-api03-" + std::string(30, 'x');
  EXPECT_EQ(mask_api_keys("key " + key + " end"), "key sk-ant-*** end");
  EXPECT_EQ(mask_api_keys("Bearer ghp_" + std::string(36, 'A')), "Bearer ghp_***");
  EXPECT_EQ(mask_api_keys("task-runner-abcdefghijklmnopq"), "task-runner-abcdefghijklmnopq");
  EXPECT_EQ(mask_api_keys("sk-short"), "sk-short");
  EXPECT_EQ(dorv::secret_redaction::redact_args({"--token=x", "--model", "x: " + key}),
            (std::vector<std::string>{"<redacted>", "--model", "x: sk-ant-***"}));
}
