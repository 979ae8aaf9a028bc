/*
 * Tests the shell environment model and the path functions. The first tests set, merge and move
 * through ShellEnv objects directly, where a value is either a literal or a dynamic word carrying
 * the reason it is unknown. Two later tests are comparisons: one analyses each script with process
 * variables read on demand and again with a full copy, the other checks normalize_path against a
 * plain reference version kept here. Both need the two sides to agree on every case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/env_find.hpp"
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
  // The working directory lives in its own field, and lookup returns the address of that field, so
  // a change to pwd shows at once. The name follows the dialect's case rule: pwd matches in
  // PowerShell, while bash needs PWD.
  EXPECT_EQ(ci.lookup("pwd"), &ci.pwd);
  ShellEnv cs = ShellEnv::from_seed(seed("/w"), ShellDialect::Bash);
  cs.set("Path", ShellWord::literal("x"), ExportMode::No);
  EXPECT_EQ(cs.lookup("PATH"), nullptr);
  EXPECT_EQ(cs.lookup("pwd"), nullptr);
  EXPECT_EQ(cs.lookup("PWD"), &cs.pwd);

  cs.set("n", ShellWord::literal("1"), ExportMode::Keep);
  // Keep leaves the export mark as it was, and a variable that didn't exist starts unexported.
  EXPECT_FALSE(cs.vars.at("n").exported);
  cs.set("e", ShellWord::literal("1"), ExportMode::Yes);
  cs.set("e", ShellWord::literal("2"), ExportMode::Keep);
  // The second set changes the value to 2 but leaves the mark from the first.
  EXPECT_TRUE(cs.vars.at("e").exported);
  cs.mark_exported("absent");
  // Marking an unset name must not create an entry, or the variable would look set.
  EXPECT_EQ(cs.vars.count("absent"), 0u);
}

TEST(ShellEnv, HomeDir) {
  EXPECT_EQ(ShellEnv::from_seed(seed("", {{"USERPROFILE", "C:\\Users\\me"}}), ShellDialect::Cmd)
                .home_dir(),
            std::optional<std::string>("C:\\Users\\me"));
  ShellEnv e;
  e.set("HOME", ShellWord::dynamic("$HOME", DynamicReason::UnknownValue), ExportMode::No);
  // A home that is set but not literal can't be used to build paths, so it counts as no home.
  EXPECT_EQ(e.home_dir(), std::nullopt);
}

TEST(ShellEnv, Merge) {
  // Builds one branch's environment; nullopt leaves x unset, which differs from an empty value.
  auto with = [](std::optional<std::string> x, std::string pwd = "/w") {
    ShellEnv e;
    e.pwd = ShellWord::literal(pwd);
    if (x) e.set("x", ShellWord::literal(*x), ExportMode::No);
    return e;
  };
  const ShellWord unknown = ShellWord::dynamic("$x", DynamicReason::UnknownValue);
  ShellEnv m;
  // merge replaces the contents of m with what the branches agree on, so m can be reused for each
  // case below.
  m.merge({with("a"), with("a")});
  EXPECT_EQ(*m.lookup("x"), ShellWord::literal("a"));
  m.merge({with("a"), with("b")});
  EXPECT_EQ(*m.lookup("x"), unknown);
  m.merge({with(std::nullopt), with("a")});
  // Set in one branch and unset in the other is a disagreement too, so the value becomes unknown
  // instead of a.
  EXPECT_EQ(*m.lookup("x"), unknown);
  m.merge({with("a", "/p"), with("a", "/q")});
  EXPECT_EQ(m.pwd, ShellWord::dynamic("$PWD", DynamicReason::UnknownValue));
  ShellEnv ps;
  ps.case_insensitive = true;
  ShellEnv a = ps, b = ps;
  a.set("ps:X", ShellWord::literal("1"), ExportMode::No);
  ps.merge({a, b});
  // Names are folded to lower case when stored, and the text of the unknown value is built from
  // the folded key, so ps:X shows as $ps:x.
  EXPECT_EQ(ps.vars.at("ps:x").value.text, "$ps:x");
}

TEST(ShellEnv, DirectoryStack) {
  ShellEnv e;
  // With nothing on the stack, the directory becomes unknown instead of keeping its old value.
  e.pop_dir();
  EXPECT_EQ(e.pwd, ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue));
  e.pwd = ShellWord::dynamic("$PWD", DynamicReason::UnknownValue);
  e.change_dir(ShellWord::literal("rel"));
  // A relative path can't be joined to an unknown base, so it stays dynamic. The absolute path
  // that follows needs no base and makes the directory known again.
  EXPECT_EQ(e.pwd, ShellWord::dynamic("rel", DynamicReason::UnknownValue));
  e.change_dir(ShellWord::literal("/a/./b/../c"));
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c"));
  e.push_dir(ShellWord::literal("d"));
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c/d"));
  e.pop_dir();
  // push_dir saved /a/c before moving to /a/c/d, and pop_dir brings it back.
  EXPECT_EQ(e.pwd, ShellWord::literal("/a/c"));
}

TEST(Paths, NormalizePath) {
  // A drive or any backslash makes the joining separator a backslash, while a leading slash is
  // kept as written: /home/me\x becomes /home\me\x. A .. at the root is dropped, but at the start
  // of a relative path it is kept, since its parent isn't known.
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
  // The result is normalised after joining, so .. climbs out of the home directory.
  EXPECT_EQ(paths::expand_tilde("~/../other", win), "C:\\Users\\other");
  EXPECT_EQ(paths::expand_tilde("~\\", win), "C:\\Users\\me");
  // A rest that starts with a drive is absolute and replaces the home directory.
  EXPECT_EQ(paths::expand_tilde("~/C:/x", win), "C:\\x");
  // Another user's home can't be derived from this one, so there is no result.
  EXPECT_EQ(paths::expand_tilde("~me", win), std::nullopt);
  EXPECT_EQ(paths::expand_tilde("~/a", std::optional<std::string>("/home/me")), "/home/me/a");
  EXPECT_EQ(paths::expand_tilde("~/a", std::nullopt), std::nullopt);
}

namespace {

// Flattens the words, directories, assignments and modified variables into one string, so two
// analyses can be compared at once and a mismatch is readable.
std::string rendered(const ParsedShellCommand& p) {
  std::string out;
  for (const auto& c : p.commands) {
    out += show(c.words) + " @" + show(c.cwd);
    for (const auto& a : c.assignments) out += " " + a.name + "=" + show(a.value);
    out += "\n";
  }
  for (const auto& v : p.modified_variables) out += "modified " + v + "\n";
  return out;
}

}  // namespace

// The process's variables, read when the text names one, give the analysis that a copy of all of
// them gives: case folding of alike names, unset and re-set variables, branches that join, and
// scripts of inner shells of the same and of another dialect.
TEST(ShellEnv, ProcessVariablesReadOnDemandAsACopyWouldGive) {
  ::setenv("DORVT_X", "/x dir", 1);
  ::setenv("DORVT_Path", "lower", 1);
  ::setenv("DORVT_PATH", "upper", 1);
  ::setenv("DORVT_Y", "y", 1);
  // Both seeds get the same overrides for HOME and DORVT_Y, so seeded values must win over the
  // process's y on either road. The copy has to be taken after the setenv calls, or it would miss
  // them.
  ShellEnvSeed lazy = ShellEnvSeed::from_process("/w");
  lazy.vars["HOME"] = "/h";
  lazy.vars["DORVT_Y"] = "seeded";
  ShellEnvSeed copied = seed("/w", common::env::snapshot());
  copied.vars["HOME"] = "/h";
  copied.vars["DORVT_Y"] = "seeded";
  struct Case {
    ShellDialect dialect;
    const char* text;
    const char* shows;  // a piece the analysis must hold, so both roads did see the variables
  };
  // DORVT_Path and DORVT_PATH differ in case alone. Dialects that ignore case must settle on one
  // of them, and the expected value is lower on both roads.
  const Case cases[] = {
      {ShellDialect::Bash, "echo $DORVT_X ${DORVT_Y} ~/a ${DORVT_NONE:-d}", "echo /x dir seeded /h/a d"},
      {ShellDialect::Bash, "unset DORVT_X; echo $DORVT_X; DORVT_X=2; echo $DORVT_X", "echo 2"},
      {ShellDialect::Bash, "unset DORVT_X; bash -c 'echo $DORVT_X'", "{$DORVT_X|unknownvar}"},
      {ShellDialect::Bash, "declare +x DORVT_X=v; bash -c 'echo $DORVT_X $DORVT_Y'", "seeded"},
      {ShellDialect::Bash, "if a; then unset DORVT_X; else DORVT_Y=2; fi; echo $DORVT_X $DORVT_Y",
       "{$DORVT_X|unknownvalue} {$DORVT_Y|unknownvalue}"},
      {ShellDialect::Bash, "if a; then unset DORVT_X; fi; echo $DORVT_X", "{$DORVT_X|unknownvalue}"},
      {ShellDialect::Bash, "export Q=1; pwsh -c 'echo $env:dorvt_path $env:Q $env:DORVT_X'",
       "echo lower 1 /x dir"},
      {ShellDialect::Bash, "cd $DORVT_X && ls", "ls @/x\n"},
      {ShellDialect::PowerShell, "echo $env:DorvT_PATH $env:dorvt_y $env:HOME ~", "echo lower seeded"},
      {ShellDialect::PowerShell, "$env:DORVT_X = 'n'; bash -c 'echo $dorvt_x $DORVT_X $HOME'",
       "echo n"},
      {ShellDialect::PowerShell, "Remove-Item env:DORVT_X; echo $env:DORVT_X", "echo"},
      {ShellDialect::Cmd, "echo %DORVT_X% %dorvt_path% & set DORVT_X=3 & echo %DORVT_X%",
       "echo /x dir lower"},
  };
  for (const auto& c : cases) {
    const std::string a = rendered(words::analyze_command(c.text, c.dialect, lazy));
    const std::string b = rendered(words::analyze_command(c.text, c.dialect, copied));
    EXPECT_EQ(a, b) << c.text;
    // Equality alone would also hold if both roads found no variables, so a known piece must be
    // present.
    EXPECT_NE(a.find(c.shows), std::string::npos) << c.text << "\n" << a;
  }
  // Environment changes outlive the test, so they are undone for later tests in the same process.
  // A failed EXPECT doesn't return early, so this line is still reached.
  for (const char* n : {"DORVT_X", "DORVT_Path", "DORVT_PATH", "DORVT_Y"}) ::unsetenv(n);
}

namespace {

bool has_drive_before(std::string_view p) {
  return p.size() >= 2 && common::ascii::is_alpha(p[0]) && p[1] == ':';
}
bool is_sep_before(char c) {
  return c == '/' || c == '\\';
}

// The clean-up as it was before paths already clean were given back as written.
std::string normalize_path_before(std::string_view p) {
  // One backslash anywhere decides the separator for the whole output, so a/b\c comes out as
  // a\b\c.
  const char sep = (has_drive_before(p) || p.find('\\') != std::string_view::npos) ? '\\' : '/';
  std::string prefix;
  std::string_view rest;
  if (has_drive_before(p)) {
    if (p.size() == 2) {
      // A bare drive has no third character to look at, so it is returned before p[2] is read.
      return std::string(p);
    } else if (is_sep_before(p[2])) {
      prefix = std::string(p.substr(0, 2)) + "\\";
      rest = p.substr(3);
    } else {
      // Without a separator after the colon the path is relative to the drive, and the prefix must
      // not gain one: C:a/b gives C:a\b.
      prefix = std::string(p.substr(0, 2));
      rest = p.substr(2);
    }
  } else if (!p.empty() && is_sep_before(p[0])) {
    prefix = std::string(1, p[0]);
    rest = p.substr(1);
  } else {
    rest = p;
  }
  // The pieces are views into p, so nothing is copied until the output is built.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // The bound is inclusive because i may equal the size after a trailing separator. That last
  // pass, like the single pass over an empty rest, yields an empty piece, which is dropped.
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep_before(rest[j])) ++j;
    const std::string_view piece = rest.substr(i, j - i);
    if (piece.empty() || piece == ".") {
      // dropped
    } else if (piece == "..") {
      // A .. removes the piece before it unless that is itself a kept ..; with nothing to remove
      // it is kept only when there is no prefix. So a/../../b gives ../b, while /../b gives /b.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (prefix.empty()) {
        kept.push_back(piece);
      }
    } else {
      kept.push_back(piece);
    }
    i = j + 1;
  }
  // A relative path that cancels out, such as a/.., still has to name a directory.
  if (prefix.empty() && kept.empty()) return ".";
  std::string out = prefix;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The prefix already ends as it should, so separators go between pieces only, which also drops
    // a trailing one.
    if (k > 0) out.push_back(sep);
    out.append(kept[k]);
  }
  return out;
}

}  // namespace

TEST(ShellPaths, CleanPathsComeBackAsTheFullCleanUpGivesThem) {
  std::vector<std::string> ps = {"", "/", "\\", "C:", "C:\\", "C:/", "c:x", "/a/b", "a/b", "a\\b",
                                 "/a\\b", "\\a/b", "C:\\a\\b", "C:/a/b", "C:a/b", "..", "../a",
                                 "a/..", "./a", "a/./b", "a//b", "a/", "/a/b/", "~/x", "-", "a.b/..c"};
  // The empty step produces doubled, leading and trailing separators, and C: places a drive both
  // at the start and in the middle of a path.
  const char* steps[] = {"a", ".", "..", "", "b.c", "C:"};
  const char* seps[] = {"/", "\\"};
  for (const char* x : steps)
    for (const char* s1 : seps)
      for (const char* y : steps)
        for (const char* s2 : seps) {
          // The loops make 6 * 2 * 6 * 2 = 144 combinations with two paths each. The first form
          // ends in a plain name; the second starts with a separator and can end in a dot piece or
          // a separator.
          ps.push_back(std::string(x) + s1 + y + s2 + "z");
          ps.push_back(std::string(s1) + x + s2 + y);
        }
  for (const auto& p : ps) EXPECT_EQ(paths::normalize_path(p), normalize_path_before(p)) << p;
}
