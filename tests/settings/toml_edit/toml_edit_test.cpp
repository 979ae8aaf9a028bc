// The line-preserving TOML editor over real Codex config layouts: every byte outside the edited
// line stays, and an edit it cannot make in place is refused rather than rewriting the file.
#include <gtest/gtest.h>

#include "settings/toml_edit.hpp"

namespace te = dorv::toml_edit;

namespace {

const std::string kConfig =
    "# my Codex settings\n"
    "model = \"gpt-5\"   # the default model\n"
    "\n"
    "[features]\n"
    "codex_hooks = true # old name\n"
    "web_search = false\n"
    "\n"
    "# trusted checkouts\n"
    "[projects.\"/work/one\"]\n"
    "trust_level = \"untrusted\"\n"
    "\n"
    "[mcp_servers.x]\n"
    "args = [\n"
    "  \"a\", # first\n"
    "  \"[not a table]\",\n"
    "]\n"
    "doc = \"\"\"\n"
    "[also not a table]\n"
    "\"\"\"\n";

}  // namespace

TEST(TomlEdit, ReplacingAValueKeepsEveryOtherByte) {
  auto out = te::set_string(kConfig, {"projects", "/work/one", "trust_level"}, "trusted");
  ASSERT_TRUE(out) << out.error().message();
  std::string want = kConfig;
  want.replace(want.find("\"untrusted\""), 11, "\"trusted\"");
  EXPECT_EQ(*out, want);
}

TEST(TomlEdit, AddingKeysAndTables) {
  // A key missing from an existing table goes after its last key, before the blank line.
  auto hooks = te::set_raw(kConfig, {"features", "hooks"}, "true");
  ASSERT_TRUE(hooks) << hooks.error().message();
  EXPECT_NE(hooks->find("web_search = false\nhooks = true\n\n# trusted"), std::string::npos);
  // A missing table is appended, its key quoted since a path holds "/" and ":".
  auto added = te::set_string(kConfig, {"projects", "C:\\work\\two", "trust_level"}, "trusted");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->substr(0, kConfig.size()), kConfig);
  EXPECT_EQ(added->substr(kConfig.size()),
            "\n[projects.\"C:\\\\work\\\\two\"]\ntrust_level = \"trusted\"\n");
  // Into an empty document, and into one without a final line feed.
  auto empty = te::set_string("", {"projects", "/r", "trust_level"}, "trusted");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[projects.\"/r\"]\ntrust_level = \"trusted\"\n");
  auto root = te::set_string("a = 1", {"b"}, "x");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "a = 1\nb = \"x\"\n");
  // A dotted key in the root stands for the table and is edited where it is.
  auto dotted = te::set_string("projects.\"/r\".trust_level = \"no\" # keep\n",
                               {"projects", "/r", "trust_level"}, "trusted");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, "projects.\"/r\".trust_level = \"trusted\" # keep\n");
}

TEST(TomlEdit, RemovingAndCopyingValues) {
  EXPECT_EQ(te::raw_value(kConfig, {"features", "codex_hooks"}), "true");
  EXPECT_EQ(te::raw_value(kConfig, {"mcp_servers", "x", "args"}),
            "[\n  \"a\", # first\n  \"[not a table]\",\n]");
  auto removed = te::remove_key(kConfig, {"features", "codex_hooks"});
  ASSERT_TRUE(removed) << removed.error().message();
  std::string want = kConfig;
  want.erase(want.find("codex_hooks = true # old name\n"), 30);
  EXPECT_EQ(*removed, want);
  auto absent = te::remove_key(kConfig, {"features", "nothing"});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, kConfig);
}

TEST(TomlEdit, WhatCannotBeEditedInPlaceIsRefused) {
  // A table written as an inline value cannot take a line of its own.
  const std::string inline_table = "features = { codex_hooks = true }\n";
  EXPECT_FALSE(te::remove_key(inline_table, {"features", "codex_hooks"}));
  EXPECT_FALSE(te::raw_value(inline_table, {"features", "codex_hooks"}));
  EXPECT_FALSE(te::set_string("projects = { a = 1 }\n", {"projects", "/r", "trust_level"}, "t"));
  // Text that is not TOML: the parser's message, and nothing written.
  auto bad = te::set_string("[projects\n", {"projects", "/r", "trust_level"}, "trusted");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("line 1"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(te::parse_error("a = ").has_value());
  EXPECT_FALSE(te::parse_error(kConfig).has_value());
}
