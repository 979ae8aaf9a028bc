#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "helpers.hpp"
#include "shell/shell_ast/bash.hpp"
#include "shell/shell_ast/ts.hpp"

using namespace shell_test;
using V = std::vector<std::string>;

TEST(BashAnalyser, EmptyTextRecordsNothing) {
  const auto p = parse_bash("");
  EXPECT_TRUE(p.commands.empty());
  EXPECT_TRUE(p.constructs.empty());
  EXPECT_FALSE(p.parse_error);
  EXPECT_EQ(p.quote_error, QuoteError::None);
  EXPECT_EQ(p.dialect, ShellDialect::Bash);
}

TEST(BashAnalyser, SubstitutionIsRecordedBeforeItsCommand) {
  const auto p = parse_bash("echo $(rm -rf x)");
  ASSERT_EQ(commands(p), (V{"rm -rf x", "echo {$(rm -rf x)|subst}"}));
  EXPECT_EQ(p.commands[0].substitution_depth, 1u);
  EXPECT_EQ(p.commands[0].context.scope, ExecScope::Substitution);
  EXPECT_EQ(p.commands[1].substitution_depth, 0u);
  ASSERT_EQ(p.constructs.size(), 1u);
  EXPECT_EQ(p.constructs[0].kind, ConstructKind::CommandSubstitution);
  EXPECT_EQ(parse_bash("echo `date`").constructs.at(0).kind, ConstructKind::BacktickSubstitution);
  EXPECT_EQ(parse_bash("diff <(ls a) b").constructs.at(0).kind, ConstructKind::ProcessSubstitution);
}

TEST(BashAnalyser, PipelinePositions) {
  const auto p = parse_bash("a | b | c; d");
  ASSERT_EQ(p.commands.size(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.commands[i].pipeline);
    EXPECT_EQ(*p.commands[i].pipeline, (PipelinePosition{1, i, 3}));
  }
  EXPECT_FALSE(p.commands[3].pipeline);
  // A second pipeline gets the next id; `&&` lists are no pipeline.
  const auto q = parse_bash("a | b && c | d");
  EXPECT_EQ(q.commands[2].pipeline->id, 2u);
  EXPECT_FALSE(parse_bash("a && b").commands[0].pipeline);
}

TEST(BashAnalyser, GroupRedirectsReachGroupCommandsButNotSubstitutions) {
  const auto p = parse_bash("{ a; b $(c); } > out");
  ASSERT_EQ(commands(p), (V{"a", "c", "b {$(c)|subst}"}));
  const ShellRedirect out{">", ShellWord::literal("out")};
  EXPECT_EQ(p.commands[0].redirects, std::vector<ShellRedirect>{out});
  EXPECT_TRUE(p.commands[1].redirects.empty());
  EXPECT_EQ(p.commands[2].redirects, std::vector<ShellRedirect>{out});
  // Own redirects first, then the statement's.
  const auto q = parse_bash("{ x 2>/dev/null; } >> log");
  ASSERT_EQ(q.commands[0].redirects.size(), 2u);
  EXPECT_EQ(q.commands[0].redirects[0].op, "2>");
  EXPECT_EQ(q.commands[0].redirects[1].op, ">>");
  EXPECT_EQ(parse_bash("ls 2>&1").commands[0].redirects.at(0),
            (ShellRedirect{"2>&", ShellWord::literal("1")}));
}

TEST(BashAnalyser, WorkingDirectoryTracking) {
  EXPECT_EQ(parse_bash("ls").commands[0].cwd,
            ShellWord::dynamic("$PWD", DynamicReason::UnknownValue));
  const auto p = parse_bash("cd /tmp/a; ls; cd ../b; ls; cd -; ls; (cd /x); ls", seed("/home/u"));
  ASSERT_EQ(p.commands.size(), 8u);
  EXPECT_EQ(p.commands[1].cwd, ShellWord::literal("/tmp/a"));
  EXPECT_EQ(p.commands[3].cwd, ShellWord::literal("/tmp/b"));
  EXPECT_EQ(p.commands[5].cwd, ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue));
  // A subshell's cd does not outlive it.
  EXPECT_EQ(p.commands[7].cwd, ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue));
  const auto q = parse_bash("pushd /a; pushd b; popd; ls; popd; popd; ls", seed("/w"));
  EXPECT_EQ(q.commands[3].cwd, ShellWord::literal("/a"));
  EXPECT_EQ(q.commands[6].cwd, ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue));
  EXPECT_EQ(parse_bash("cd; ls", seed("/w", {{"HOME", "/h"}})).commands[1].cwd,
            ShellWord::literal("/h"));
  EXPECT_EQ(parse_bash("cd $X; ls", seed("/w")).commands[1].cwd,
            ShellWord::dynamic("$X", DynamicReason::UnknownVariable));
}

TEST(BashAnalyser, QuoteErrorsAndErrorRegions) {
  const auto p = parse_bash("echo 'abc");
  EXPECT_TRUE(p.parse_error);
  EXPECT_EQ(p.quote_error, QuoteError::UnclosedSingleQuote);
  const auto q = parse_bash("echo \"abc");
  EXPECT_TRUE(q.parse_error);
  EXPECT_EQ(q.quote_error, QuoteError::UnclosedDoubleQuote);
  const auto r = parse_bash("rm -rf x; if then fi )");
  EXPECT_TRUE(r.parse_error);
  EXPECT_EQ(r.quote_error, QuoteError::OtherSyntax);
  ASSERT_FALSE(r.commands.empty());
  EXPECT_EQ(show(r.commands[0].words), "rm -rf x");
  bool any_in_error = false;
  for (const auto& c : parse_bash("if x; then rm -rf /tmp/x").commands) {
    any_in_error |= c.context.in_error && show(c.words) == "rm -rf /tmp/x";
  }
  EXPECT_TRUE(any_in_error);
}

TEST(BashAnalyser, CarriageReturnsStayInRecordedText) {
  const auto p = parse_bash("echo a\r\nrm b\r\n");
  ASSERT_GE(p.commands.size(), 2u);
  bool cr_kept = false;
  for (const auto& c : p.commands) {
    for (const auto& w : c.words) cr_kept |= w.text.find('\r') != std::string::npos;
    cr_kept |= c.text.find('\r') != std::string::npos;
  }
  EXPECT_TRUE(cr_kept);
  EXPECT_EQ(p.commands[1].words[0].text, "rm");
}

TEST(BashAnalyser, BranchesMergeVariables) {
  EXPECT_EQ(commands(parse_bash("x=1; if a; then x=2; fi; echo $x")).back(),
            "echo {$x|unknownvalue}");
  EXPECT_EQ(commands(parse_bash("x=1; if a; then x=2; else x=2; fi; echo $x")).back(), "echo 2");
  EXPECT_EQ(commands(parse_bash("case $v in a) x=1;; b) x=1;; esac; echo $x")).back(),
            "echo {$x|unknownvalue}");
  EXPECT_EQ(commands(parse_bash("x=1; while c; do x=2; done; echo $x")).back(),
            "echo {$x|unknownvalue}");
  const auto p = parse_bash("if a; then cd /x; else cd /y; fi; ls", seed("/w"));
  EXPECT_EQ(p.commands.back().cwd, ShellWord::dynamic("$PWD", DynamicReason::UnknownValue));
  EXPECT_EQ(p.constructs.at(0), ShellConstruct::keyword_of("if"));
}

TEST(BashAnalyser, ForLoopsUnrollUpToSixteenLiteralItems) {
  EXPECT_EQ(commands(parse_bash("for f in a b; do rm $f; done")), (V{"rm a", "rm b"}));
  std::string seventeen = "for f in";
  for (int i = 0; i < 17; ++i) seventeen += " i" + std::to_string(i);
  seventeen += "; do rm $f; done";
  EXPECT_EQ(commands(parse_bash(seventeen)), (V{"rm {$f|unknownvalue}"}));
  EXPECT_EQ(commands(parse_bash("for f in a $(ls); do rm $f; done")),
            (V{"ls", "rm {$f|unknownvalue}"}));
  const auto p = parse_bash("for f in a; do rm $f; done");
  EXPECT_EQ(p.loop_kinds, (std::vector<LoopKind>{LoopKind::ForEach}));
  EXPECT_EQ(p.commands[0].context.loop_kind, LoopKind::ForEach);
}

TEST(BashAnalyser, LoopKinds) {
  struct Case {
    const char* text;
    LoopKind kind;
    const char* keyword;
  } cases[] = {
      {"while read l; do x; done", LoopKind::ForEach, "while"},
      {"while true; do x; done", LoopKind::While, "while"},
      {"until x; do y; done", LoopKind::Until, "until"},
      {"select a in x y; do z; done", LoopKind::While, "select"},
      {"for ((;;)); do x; done", LoopKind::CStyleForever, "for"},
      {"for ((i=0;i<3;i++)); do x; done", LoopKind::CStyleFor, "for"},
  };
  for (const auto& c : cases) {
    const auto p = parse_bash(c.text);
    EXPECT_EQ(p.loop_kinds, std::vector<LoopKind>{c.kind}) << c.text;
    ASSERT_FALSE(p.constructs.empty()) << c.text;
    EXPECT_EQ(p.constructs[0], ShellConstruct::keyword_of(c.keyword)) << c.text;
  }
}

TEST(BashAnalyser, BackgroundMarksOnlyTheBackgroundedStatement) {
  const auto p = parse_bash("a & b");
  ASSERT_EQ(p.commands.size(), 2u);
  EXPECT_TRUE(p.commands[0].context.background);
  EXPECT_FALSE(p.commands[1].context.background);
}

TEST(BashAnalyser, HereDocuments) {
  // Fed to a shell: the body is re-analysed as a nested script.
  const auto p = parse_bash("bash <<EOF\nrm -rf /tmp/x\nEOF");
  ASSERT_EQ(commands(p), (V{"bash", "rm -rf /tmp/x"}));
  EXPECT_EQ(p.commands[0].heredoc, std::optional<std::string>("rm -rf /tmp/x\n"));
  EXPECT_EQ(p.commands[1].substitution_depth, 1u);
  EXPECT_EQ(p.commands[1].context.scope, ExecScope::NestedScript);
  EXPECT_EQ(p.commands[0].redirects.at(0), (ShellRedirect{"<<", ShellWord::literal("EOF")}));
  // Quoted delimiter fed to cat: neither re-analysed nor scanned.
  EXPECT_EQ(commands(parse_bash("cat <<'EOF'\n$(date)\nEOF")), (V{"cat"}));
  // Unquoted delimiter: substitutions of the body run.
  EXPECT_EQ(commands(parse_bash("cat <<EOF\nnow $(date)\nEOF")), (V{"cat", "date"}));
  // The pipeline on the operator's line: stages 0 and 1, body attached to sort.
  const auto q = parse_bash("sort <<EOF | uniq\nb\na\nEOF");
  ASSERT_EQ(commands(q), (V{"sort", "uniq"}));
  EXPECT_EQ(*q.commands[0].pipeline, (PipelinePosition{1, 0, 2}));
  EXPECT_EQ(*q.commands[1].pipeline, (PipelinePosition{1, 1, 2}));
  EXPECT_EQ(q.commands[0].heredoc, std::optional<std::string>("b\na\n"));
  // A shell in that pipeline still has the body looked at.
  EXPECT_EQ(commands(parse_bash("bash <<EOF | tee log\nrm -rf /x\nEOF")),
            (V{"bash", "tee log", "rm -rf /x"}));
  // Here-strings fed to a shell that reads stdin.
  EXPECT_EQ(commands(parse_bash("bash <<< 'rm -rf /y'")), (V{"bash", "rm -rf /y"}));
  EXPECT_EQ(commands(parse_bash("cat <<< 'rm -rf /y'")), (V{"cat"}));
  // An unterminated here-document is re-parsed from its start.
  const auto r = parse_bash("bash <<EOF\nrm -rf /z");
  bool saw = false;
  for (const auto& c : r.commands) saw |= show(c.words) == "rm -rf /z";
  EXPECT_TRUE(saw);
}

TEST(BashAnalyser, NestingCaps) {
  std::string braces;
  for (int i = 0; i < 200; ++i) braces += "{ ";
  braces += "ls; ";
  for (int i = 0; i < 200; ++i) braces += "}; ";
  EXPECT_TRUE(parse_bash(braces).nesting_capped);

  std::string subst = "echo x";
  for (int i = 0; i < 9; ++i) subst = "echo $(" + subst + ")";
  const auto p = parse_bash(subst);
  EXPECT_TRUE(p.nesting_capped);
  std::uint64_t deepest = 0;
  for (const auto& c : p.commands) deepest = std::max(deepest, c.substitution_depth);
  EXPECT_EQ(deepest, 8u);
  EXPECT_EQ(p.constructs.size(), 1u);
}

TEST(BashAnalyser, FunctionBodiesDoNotLeakAssignments) {
  const auto p = parse_bash("f() { x=1; rm a; }; echo $x");
  ASSERT_EQ(commands(p), (V{"rm a", "echo {$x|unknownvar}"}));
  EXPECT_EQ(p.commands[0].context.scope, ExecScope::FunctionBody);
  EXPECT_EQ(p.constructs.at(0).kind, ConstructKind::FunctionDefinition);
}

TEST(BashAnalyser, VariablesAndBuiltins) {
  EXPECT_EQ(commands(parse_bash("x=/tmp; rm -rf $x/y")), (V{"rm -rf /tmp/y"}));
  // A prefix assignment is recorded but does not change the environment.
  const auto p = parse_bash("X=1 make; echo $X");
  EXPECT_EQ(p.commands[0].assignments,
            (std::vector<ShellAssignment>{{"X", ShellWord::literal("1")}}));
  EXPECT_EQ(commands(p)[1], "echo {$X|unknownvar}");
  EXPECT_EQ(commands(parse_bash("read x; echo $x")).back(), "echo {$x|unknownvalue}");
  EXPECT_EQ(commands(parse_bash("x=a; unset x; echo $x")).back(), "echo {$x|unknownvar}");
  EXPECT_EQ(commands(parse_bash("x=a; x+=b; echo $x")).back(), "echo {$x|unknownvalue}");
  EXPECT_EQ(commands(parse_bash("a[1]=x; echo $a")).back(), "echo {$a|unknownvalue}");
  EXPECT_EQ(parse_bash("x=1; export Y=2; declare -x Z; unset W").modified_variables,
            (std::vector<std::string>{"x", "Y", "Z", "W"}));
  // Only exported variables reach an inner shell.
  const auto q = parse_bash("A=1; export B=2; bash -c 'echo $A $B'");
  EXPECT_EQ(commands(q).back(), "echo {$A|unknownvar} 2");
}

// Hostile nesting far past every cap must come back flagged, never overflow the stack.
TEST(AnalyserLimits, DeepNestingInEveryDialectReturns) {
  const int n = 5000;
  auto repeat = [](std::string_view s, int k) {
    std::string out;
    for (int i = 0; i < k; ++i) out += s;
    return out;
  };
  const std::string bash_cases[] = {
      repeat("(", n) + "ls" + repeat(")", n),
      repeat("$(", n) + "ls" + repeat(")", n),
      repeat("\"${x:-", n) + "y" + repeat("}\"", n),
      repeat("{ ", n) + "ls; " + repeat("}; ", n),
      repeat("cat <<A\n", 200),
  };
  for (const auto& t : bash_cases) {
    const auto p = parse_bash(t);
    EXPECT_TRUE(p.nesting_capped || p.parse_error) << t.substr(0, 20);
  }
  EXPECT_TRUE(parse_pwsh(repeat("$(", n) + "ls" + repeat(")", n)).nesting_capped);
  EXPECT_TRUE(parse_pwsh(repeat("@(", n) + "1" + repeat(")", n)).nesting_capped);
  const auto c = parse_cmd(repeat("(", n) + "del x" + repeat(")", n));
  EXPECT_EQ(commands(c), std::vector<std::string>{"del x"});
}

TEST(BashAnalyser, ListBeforeRedirectedPipelineRunsInTheShell) {
  const auto p = parse_bash("cd /repo/sub && npm test 2>&1 | tail -20", seed("/repo"));
  ASSERT_EQ(commands(p), (std::vector<std::string>{"cd /repo/sub", "npm test", "tail -20"}));
  EXPECT_FALSE(p.commands[0].pipeline);
  EXPECT_TRUE(p.commands[0].redirects.empty());
  EXPECT_EQ(*p.commands[1].pipeline, (PipelinePosition{1, 0, 2}));
  EXPECT_EQ(p.commands[1].cwd, ShellWord::literal("/repo/sub"));
  EXPECT_EQ(p.commands[1].redirects.at(0).op, "2>&");
  EXPECT_EQ(p.commands[2].cwd, ShellWord::literal("/repo/sub"));
}

TEST(BashAnalyser, ListAfterAPipelineRunsAfterTheWholePipeline) {
  // `a | b | c && d` is `(a | b | c) && d`, however many stages and list items there are.
  struct Case {
    const char* text;
    V commands;
    std::vector<std::optional<PipelinePosition>> positions;
  } cases[] = {
      {"a | b | c && d",
       {"a", "b", "c", "d"},
       {PipelinePosition{1, 0, 3}, PipelinePosition{1, 1, 3}, PipelinePosition{1, 2, 3},
        std::nullopt}},
      {"a | b | c && d && e",
       {"a", "b", "c", "d", "e"},
       {PipelinePosition{1, 0, 3}, PipelinePosition{1, 1, 3}, PipelinePosition{1, 2, 3},
        std::nullopt, std::nullopt}},
      {"a | b | c || d && e",
       {"a", "b", "c", "d", "e"},
       {PipelinePosition{1, 0, 3}, PipelinePosition{1, 1, 3}, PipelinePosition{1, 2, 3},
        std::nullopt, std::nullopt}},
      {"a | b | c && d | e",
       {"a", "b", "c", "d", "e"},
       {PipelinePosition{1, 0, 3}, PipelinePosition{1, 1, 3}, PipelinePosition{1, 2, 3},
        PipelinePosition{2, 0, 2}, PipelinePosition{2, 1, 2}}},
  };
  for (const auto& c : cases) {
    const auto p = parse_bash(c.text);
    ASSERT_EQ(commands(p), c.commands) << c.text;
    for (std::size_t i = 0; i < c.positions.size(); ++i)
      EXPECT_EQ(p.commands[i].pipeline, c.positions[i]) << c.text << " #" << i;
  }
  // A `cd` inside the pipeline runs in a subshell: the command after the list keeps the cwd.
  const auto q = parse_bash("x | cd /other && npm test", seed("/repo"));
  ASSERT_EQ(commands(q), (V{"x", "cd /other", "npm test"}));
  EXPECT_FALSE(q.commands[2].pipeline);
  EXPECT_EQ(q.commands[2].cwd, ShellWord::literal("/repo"));
}

TEST(AnalyserLimits, NestedUnrolledLoopsStayLinear) {
  std::string items;
  for (int i = 0; i < 16; ++i) items += " i" + std::to_string(i);
  std::string bash_text = "rm -rf /x/$v0/$v7";
  std::string ps_text = "Remove-Item $v0";
  for (int d = 7; d >= 0; --d) {
    const std::string v = "v" + std::to_string(d);
    bash_text = "for " + v + " in" + items + "; do " + bash_text + "; done";
    ps_text = "foreach ($" + v + " in 'a','b','c','d','e','f','g','h') { " + ps_text + " }";
  }
  const auto p = parse_bash(bash_text);
  ASSERT_FALSE(p.commands.empty());
  EXPECT_LE(p.commands.size(), 300u);
  EXPECT_LE(p.loop_kinds.size(), 600u);
  // The innermost command is still seen, with what could not be unrolled left unknown.
  EXPECT_NE(p.commands.back().words[2].text.find("/x/"), std::string::npos);
  const auto q = parse_pwsh(ps_text);
  ASSERT_FALSE(q.commands.empty());
  EXPECT_LE(q.commands.size(), 300u);
}

// A well-formed pipeline leaves the grammar with a second, failed reading at the end of the text;
// once the good reading has finished, repairing the failed one cannot change the tree, so the
// parser must not spend error recovery on it (it was a quarter of a hook decision).
TEST(BashGrammar, WellFormedPipelinesNeedNoErrorRecovery) {
  struct Log {
    int recoveries = 0;
    static void on(void* self, TSLogType, const char* m) {
      if (std::string_view(m).starts_with("recover") || std::string_view(m).starts_with("resume"))
        ++static_cast<Log*>(self)->recoveries;
    }
  };
  std::string long_pipe = "cat a";
  for (int i = 0; i < 200; ++i) long_pipe += " | grep -v x" + std::to_string(i);
  for (const std::string text :
       {"a | b -c | c",
        "find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c | awk '{print $1}' | "
        "head -50 > /tmp/out.txt",
        long_pipe.c_str()}) {
    SCOPED_TRACE(text.substr(0, 60));
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_bash()));
    Log log;
    ts_parser_set_logger(parser, TSLogger{&log, &Log::on});
    TSTree* tree =
        ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree)));
    EXPECT_EQ(log.recoveries, 0);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  // A broken text still recovers, and its tree says so.
  EXPECT_TRUE(parse_bash("a | b -c | ( c").parse_error);
}

// The stages of one pipeline form one reading: the parser never runs a second one beside it (it
// lexed and parsed every later token twice), and a list after the pipeline holds the whole
// pipeline, as the shell groups it.
TEST(BashGrammar, PipelineStagesAreOneReading) {
  struct Log {
    int second_readings = 0;
    static void on(void* self, TSLogType, const char* m) {
      if (std::string_view(m).find("version_count:2") != std::string_view::npos)
        ++static_cast<Log*>(self)->second_readings;
    }
  };
  const struct {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a | b | c && d",
       "(program (list (pipeline (command name: (command_name (word))) (command name: "
       "(command_name (word))) (command name: (command_name (word)))) (command name: "
       "(command_name (word)))))"},
      {"a | b | c |& d || e",
       "(program (list (pipeline (command name: (command_name (word))) (command name: "
       "(command_name (word))) (command name: (command_name (word))) (command name: "
       "(command_name (word)))) (command name: (command_name (word)))))"},
      {"a | b | c > f",
       "(program (redirected_statement body: (pipeline (command name: (command_name (word))) "
       "(command name: (command_name (word))) (command name: (command_name (word)))) redirect: "
       "(file_redirect destination: (word))))"},
      {"x && a | b | c; d",
       "(program (list (command name: (command_name (word))) (pipeline (command name: "
       "(command_name (word))) (command name: (command_name (word))) (command name: "
       "(command_name (word))))) (command name: (command_name (word))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_bash()));
    Log log;
    ts_parser_set_logger(parser, TSLogger{&log, &Log::on});
    TSTree* tree = ts_parser_parse_string(parser, nullptr, c.text,
                                          static_cast<uint32_t>(std::strlen(c.text)));
    ASSERT_NE(tree, nullptr);
    char* sexp = ts_node_string(ts_tree_root_node(tree));
    EXPECT_EQ(std::string(sexp), c.tree);
    std::free(sexp);
    EXPECT_EQ(log.second_readings, 0);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

// Error recovery over a long text with mistakes is bounded: past its work budget the parser gives
// up with no tree instead of taking seconds, the analysis says so wherever the text sits (a nested
// script too), and the same parser then reads the next text normally. A short text with the same
// mistakes is an ordinary syntax error, still analysed.
TEST(BashGrammar, ParserGivesUpOnLongMistakenPipelines) {
  std::string mistaken;
  for (int i = 0; i < 2000; ++i) mistaken += "cat | ;| ";
  mistaken += "cat";

  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_bash()));
  EXPECT_EQ(ts_parser_parse_string(parser, nullptr, mistaken.data(),
                                   static_cast<uint32_t>(mistaken.size())),
            nullptr);
  ts_parser_reset(parser);
  TSTree* next = ts_parser_parse_string(parser, nullptr, "a | b", 5);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(next)));
  ts_tree_delete(next);
  ts_parser_delete(parser);

  for (const std::string& text :
       {mistaken, "echo ok; bash -c '" + mistaken + "'", "cat <<EOF\n$(" + mistaken + ")\nEOF\n"}) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto p = parse_bash(text);
    EXPECT_TRUE(p.parser_gave_up);
    EXPECT_TRUE(p.parse_error);
  }
  const auto plain = parse_bash(mistaken);
  EXPECT_TRUE(plain.commands.empty());
  // The analysis after a give-up is whole again.
  EXPECT_EQ(commands(parse_bash("a | b")), (V{"a", "b"}));

  const auto small = parse_bash("cat | ;| cat | ;| rm -rf x");
  EXPECT_TRUE(small.parse_error);
  EXPECT_FALSE(small.parser_gave_up);
  EXPECT_FALSE(small.commands.empty());

  // Empty stages recover in one reading each, but each recovery takes in every child of the error
  // before it: a hundred are read whole, down to the last command, and 2000 spend the budget.
  auto empty_stages = [](int stages) {
    std::string text;
    for (int i = 0; i < stages; ++i) text += i % 25 == 12 ? "cat | | | " : "cat | | ";
    return text + "rm -rf x";
  };
  EXPECT_TRUE(parse_bash(empty_stages(2000)).parser_gave_up);
  const auto whole = parse_bash(empty_stages(100));
  EXPECT_TRUE(whole.parse_error);
  EXPECT_FALSE(whole.parser_gave_up);
  ASSERT_FALSE(whole.commands.empty());
  EXPECT_EQ(whole.commands.back().words.front().text, "rm");
}

// Children asked of a node by index (small nodes) or through a cursor (large ones) are the nodes a
// cursor walk of the node meets, in order, for every node of trees of both grammars.
TEST(TreeSitterHelpers, ChildListsAreTheCursorWalksChildren) {
  std::string wide = "echo";
  for (int i = 0; i < 30; ++i) wide += " a" + std::to_string(i) + " \"$x\" 'q'";
  struct Text {
    dorv::shell_ast::ts::Grammar g;
    std::string text;
  };
  using dorv::shell_ast::ts::Grammar;
  const Text texts[] = {
      {Grammar::Bash, "find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c > /tmp/o"},
      {Grammar::Bash, "if a; then b=$(c \"$d\" ${e:-f}); elif g; then :; else h & fi; cat <<X\n$y\nX\n"},
      {Grammar::Bash, wide},
      {Grammar::Bash, "a | | ( b"},
      {Grammar::PowerShell, "Get-ChildItem -Recurse *.cs | Select-String 'TODO'; $x = @{a=1}"},
      {Grammar::PowerShell, "foreach ($f in ls) { if ($f) { rm $f -Force } } " + wide},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text.substr(0, 50));
    auto parsed = dorv::shell_ast::ts::parse(t.g, t.text);
    ASSERT_TRUE(parsed.tree);
    std::vector<TSNode> stack{parsed.tree->root()};
    std::size_t wide_nodes = 0;
    while (!stack.empty()) {
      const TSNode n = stack.back();
      stack.pop_back();
      std::vector<TSNode> all, named;
      TSTreeCursor c = ts_tree_cursor_new(n);
      if (ts_tree_cursor_goto_first_child(&c)) {
        do {
          const TSNode x = ts_tree_cursor_current_node(&c);
          all.push_back(x);
          if (ts_node_is_named(x)) named.push_back(x);
        } while (ts_tree_cursor_goto_next_sibling(&c));
      }
      ts_tree_cursor_delete(&c);
      const auto kids = dorv::shell_ast::ts::children(n);
      const auto named_kids = dorv::shell_ast::ts::named_children(n);
      ASSERT_EQ(kids.size(), all.size());
      ASSERT_EQ(named_kids.size(), named.size());
      for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(ts_node_eq(kids[i], all[i]));
      for (std::size_t i = 0; i < named.size(); ++i) EXPECT_TRUE(ts_node_eq(named_kids[i], named[i]));
      if (all.size() > 10) ++wide_nodes;
      for (const TSNode x : all) stack.push_back(x);
    }
    if (t.text.size() > 300) {
      EXPECT_GT(wide_nodes, 0u);  // the cursor road is met too
    }
  }
}

// The first thread to parse keeps its parsers; every other thread makes its own. Analyses on
// many threads at once, before and after the main thread's, read every text the same way.
TEST(BashAnalyser, ThreadsParseAlike) {
  const std::vector<std::string> texts = {
      "find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c | head -50 > /tmp/o",
      "git status && git diff --stat; echo $(ls -la) &", "for f in a b; do rm $f; done",
      "Get-ChildItem -Recurse *.cs | Select-String 'TODO'", "echo 'unclosed"};
  auto read_all = [&] {
    std::vector<std::string> out;
    for (const auto& t : texts) {
      for (auto d : {ShellDialect::Bash, ShellDialect::PowerShell}) {
        const auto p = words::analyze_command(t, d, {});
        std::string line = std::to_string(p.parse_error);
        for (const auto& c : commands(p)) line += " | " + c;
        out.push_back(line);
      }
    }
    return out;
  };
  std::vector<std::vector<std::string>> seen(6);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) seen[i] = read_all();
      });
    seen.back() = read_all();
    for (auto& t : threads) t.join();
  }
  const auto again = read_all();
  for (const auto& s : seen) EXPECT_EQ(s, again);
  EXPECT_EQ(again[0], "0 | find . -name *.rs | xargs grep -n fn main | sort | uniq -c | head -50");
}
