#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/mcp_override/mcp_override.hpp"

using nlohmann::json;
using nlohmann::ordered_json;

TEST(McpOverrides, FieldsRenderAsTomlWithoutAnyGreaterThan) {
  using dorv::mcp_override::mcp_override_arg;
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
  using dorv::mcp_override::toml_string;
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
