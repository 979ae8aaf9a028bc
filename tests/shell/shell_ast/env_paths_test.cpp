#include <gtest/gtest.h>

#include "helpers.hpp"
#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/paths.hpp"

using namespace shell_test;
using dorv::shell_ast::ExportMode;
using dorv::shell_ast::ShellEnv;
namespace paths = dorv::shell_ast::paths;

TEST(ShellEnv, KeysLookupAndExport) {
  ShellEnv ci = ShellEnv::from_seed(seed("C:\\w"), ShellDialect::PowerShell);
  ci.set("Path", ShellWord::literal("x"), ExportMode::No);
  ASSERT_NE(ci.lookup("PATH"), nullptr);
  EXPECT_EQ(ci.lookup("pwd"), &ci.pwd);
  ShellEnv cs = ShellEnv::from_seed(seed("/w"), ShellDialect::Bash);
  cs.set("Path", ShellWord::literal("x"), ExportMode::No);
  EXPECT_EQ(cs.lookup("PATH"), nullptr);
  EXPECT_EQ(cs.lookup("pwd"), nullptr);
  EXPECT_EQ(cs.lookup("PWD"), &cs.pwd);

  cs.set("n", ShellWord::literal("1"), ExportMode::Keep);
  EXPECT_FALSE(cs.vars.at("n").exported);
  cs.set("e", ShellWord::literal("1"), ExportMode::Yes);
  cs.set("e", ShellWord::literal("2"), ExportMode::Keep);
  EXPECT_TRUE(cs.vars.at("e").exported);
  cs.mark_exported("absent");
  EXPECT_EQ(cs.vars.count("absent"), 0u);
}

TEST(ShellEnv, HomeDir) {
  EXPECT_EQ(ShellEnv::from_seed(seed("", {{"USERPROFILE", "C:\\Users\\me"}}), ShellDialect::Cmd)
                .home_dir(),
            std::optional<std::string>("C:\\Users\\me"));
  ShellEnv e;
  e.set("HOME", ShellWord::dynamic("$HOME", DynamicReason::UnknownValue), ExportMode::No);
  EXPECT_EQ(e.home_dir(), std::nullopt);
}

TEST(ShellEnv, Merge) {
  auto with = [](std::optional<std::string> x, std::string pwd = "/w") {
    ShellEnv e;
    e.pwd = ShellWord::literal(pwd);
    if (x) e.set("x", ShellWord::literal(*x), ExportMode::No);
    return e;
  };
  const ShellWord unknown = ShellWord::dynamic("$x", DynamicReason::UnknownValue);
  ShellEnv m;
  m.merge({with("a"), with("a")});
  EXPECT_EQ(*m.lookup("x"), ShellWord::literal("a"));
  m.merge({with("a"), with("b")});
  EXPECT_EQ(*m.lookup("x"), unknown);
  m.merge({with(std::nullopt), with("a")});
  EXPECT_EQ(*m.lookup("x"), unknown);
  m.merge({with("a", "/p"), with("a", "/q")});
  EXPECT_EQ(m.pwd, ShellWord::dynamic("$PWD", DynamicReason::UnknownValue));
  ShellEnv ps;
  ps.case_insensitive = true;
  ShellEnv a = ps, b = ps;
  a.set("ps:X", ShellWord::literal("1"), ExportMode::No);
  ps.merge({a, b});
  EXPECT_EQ(ps.vars.at("ps:x").value.text, "$ps:x");
}

TEST(ShellEnv, DirectoryStack) {
  ShellEnv e;
  e.pop_dir();
  EXPECT_EQ(e.pwd, ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue));
  e.pwd = ShellWord::dynamic("$PWD", DynamicReason::UnknownValue);
  e.change_dir(ShellWord::literal("rel"));
  EXPECT_EQ(e.pwd, ShellWord::dynamic("rel", DynamicReason::UnknownValue));
  e.change_dir(ShellWord::literal("/a/./b/../c"));
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c"));
  e.push_dir(ShellWord::literal("d"));
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c/d"));
  e.pop_dir();
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c"));
}

TEST(Paths, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/./b//c/", "a/b/c"},
      {"C:/x/../y", "C:\\y"},
      {"C:", "C:"},
      {"\\\\server\\share\\..\\x", "\\server\\x"},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"", "."},
      {"/home/me\\x", "/home\\me\\x"},
      {"/tmp/a/../b", "/tmp/b"},
      {"C:\\a/b", "C:\\a\\b"},
      {"C:x\\..\\..\\y", "C:y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(paths::normalize_path(in), out) << in;
}

TEST(Paths, ExpandTilde) {
  const std::optional<std::string> win = "C:\\Users\\me";
  EXPECT_EQ(paths::expand_tilde("~", win), win);
  EXPECT_EQ(paths::expand_tilde("~/src/x", win), "C:\\Users\\me\\src\\x");
  EXPECT_EQ(paths::expand_tilde("~/../other", win), "C:\\Users\\other");
  EXPECT_EQ(paths::expand_tilde("~\\", win), "C:\\Users\\me");
  EXPECT_EQ(paths::expand_tilde("~/C:/x", win), "C:\\x");
  EXPECT_EQ(paths::expand_tilde("~me", win), std::nullopt);
  EXPECT_EQ(paths::expand_tilde("~/a", std::optional<std::string>("/home/me")), "/home/me/a");
  EXPECT_EQ(paths::expand_tilde("~/a", std::nullopt), std::nullopt);
}
