/*
 * Checks how cmd text is cut into commands, and which variables, redirects, directories and nested
 * scripts the analyser derives from it. Each text goes through parse_cmd, and most checks compare
 * the commands rendered as strings in recorded order. Several cases turn on cmd reading and
 * expanding a whole line before running it, so a newline and an & can give different results.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace shell_test;
using V = std::vector<std::string>;

TEST(CmdAnalyser, Tokenising) {
  struct Case {
    const char* text;
    V commands;
  } cases[] = {
      {"echo a^&b", {"echo a&b"}},
      {"echo \"a & b\"", {"echo a & b"}},
      {"echo \"\"", {"echo "}},
      {"@echo off", {"echo off"}},
      {"call call build.cmd", {"build.cmd"}},
      {"@", {}},
      {"a | b | c", {"a", "b", "c"}},
      {"a || b && c", {"a", "b", "c"}},
      {"echo 100% sure", {"echo 100% sure"}},
      {"for %i in (*.txt) do del %i", {"for %i in", "*.txt", "do del %i"}},
      {"echo x ^", {"echo x"}},
      {"  \r\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(parse_cmd(c.text)), c.commands) << c.text;
  const auto p = parse_cmd("a | b | c");
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Positions count from 0 and carry the pipeline's length: b in a | b | c has index 1 of 3. The
    // first number is the same for all three members.
    EXPECT_EQ(*p.commands[i].pipeline, (PipelinePosition{1, i, 3}));
  }
  // Only | makes a pipeline; commands joined by || carry no position.
  EXPECT_FALSE(parse_cmd("a || b").commands[0].pipeline);
  EXPECT_EQ(parse_cmd("for %i in (*.txt) do del %i").constructs,
            std::vector<ShellConstruct>{ShellConstruct::of(ConstructKind::Subshell)});
}

TEST(CmdAnalyser, PercentExpansionAndSet) {
  // The set on the first line has taken effect by the time the second line is expanded.
  EXPECT_EQ(commands(parse_cmd("set X=C:\\tmp\nrd /s /q %X%")),
            (V{"set X=C:\\tmp", "rd /s /q C:\\tmp"}));
  // With & both commands sit on one line, and %X% is expanded before set runs, so X is still
  // unknown there.
  EXPECT_EQ(commands(parse_cmd("set X=C:\\tmp & rd /s /q %X%")).back(),
            "rd /s /q {%X%|unknownvar}");
  // The first percent sign has no name before the next one and stays literal, then %PATH% expands
  // to p.
  EXPECT_EQ(commands(parse_cmd("echo %%PATH%", seed("", {{"PATH", "p"}}))), (V{"echo %p"}));
  EXPECT_EQ(commands(parse_cmd("echo %path%", seed("", {{"PATH", "p"}}))), (V{"echo p"}));
  // A value holding an operator splits the command, as cmd does.
  EXPECT_EQ(commands(parse_cmd("%C%", seed("", {{"C", "a&b"}}))), (V{"a", "b"}));
  const auto s = parse_cmd("set /p X=prompt\necho %X%");
  // set /p reads its value from input, so X counts as set with an unknown value, not as an unknown
  // variable.
  EXPECT_EQ(commands(s).back(), "echo {%X%|unknownvalue}");
  EXPECT_EQ(s.modified_variables, (std::vector<std::string>{"X"}));
  // The name runs up to the equals sign, so the space before it belongs to the variable.
  EXPECT_EQ(parse_cmd("set X = 1").modified_variables, (std::vector<std::string>{"X "}));
}

TEST(CmdAnalyser, Redirects) {
  EXPECT_EQ(parse_cmd("dir 2>nul").commands.at(0).redirects,
            (std::vector<ShellRedirect>{{"2>", ShellWord::literal("nul")}}));
  EXPECT_EQ(parse_cmd("dir>>log 2>&1").commands.at(0).redirects,
            (std::vector<ShellRedirect>{{">>", ShellWord::literal("log")},
                                        {"2>&1", ShellWord::literal("1")}}));
  EXPECT_EQ(commands(parse_cmd("dir>>log 2>&1")), (V{"dir"}));
  // An operator with no target after it records no redirect.
  EXPECT_EQ(parse_cmd("echo x >").commands.at(0).redirects.size(), 0u);
}

TEST(CmdAnalyser, DirectoriesLoopsAndErrors) {
  const auto p = parse_cmd("cd /d D:\\work & del out.txt", seed("C:\\x"));
  ASSERT_EQ(p.commands.size(), 2u);
  // Unlike %X%, the directory is followed from command to command, so a cd before & already
  // applies to del.
  EXPECT_EQ(p.commands[1].cwd, ShellWord::literal("D:\\work"));
  EXPECT_EQ(parse_cmd("cd sub\ndel x", seed("C:\\x")).commands[1].cwd,
            ShellWord::literal("C:\\x\\sub"));
  // A cd inside a pipeline doesn't move the commands that follow. Index 2 is del, after cd and
  // rem.
  EXPECT_EQ(parse_cmd("cd a | rem\ndel x", seed("C:\\x")).commands[2].cwd,
            ShellWord::literal("C:\\x"));

  const auto loop = parse_cmd("for %i in %LIST% do del %i");
  // The loop header isn't recorded as a command; just the body is, with the loop kind in its
  // context.
  EXPECT_EQ(commands(loop), (V{"del %i"}));
  EXPECT_EQ(loop.loop_kinds, std::vector<LoopKind>{LoopKind::ForEach});
  EXPECT_EQ(loop.constructs, std::vector<ShellConstruct>{ShellConstruct::keyword_of("for")});
  EXPECT_EQ(loop.commands[0].context.loop_kind, LoopKind::ForEach);

  const auto bad = parse_cmd("echo \"unterminated");
  EXPECT_TRUE(bad.parse_error);
  EXPECT_EQ(bad.quote_error, QuoteError::UnclosedDoubleQuote);
  // The unterminated command is still recorded, marked as being in error, so callers can see what
  // was read.
  EXPECT_TRUE(bad.commands.at(0).context.in_error);

  const auto nested = parse_cmd("cmd /c \"del x\"");
  // The text given to cmd /c is analysed as a script of its own, and its commands follow the outer
  // one.
  EXPECT_EQ(commands(nested), (V{"cmd /c del x", "del x"}));
  // The inner shell is recognised despite the quotes, the directory, the capitals and the
  // extension.
  EXPECT_EQ(commands(parse_cmd("\"C:\\Windows\\System32\\CMD.EXE\" /c rd /s q")).back(), "rd /s q");
}
