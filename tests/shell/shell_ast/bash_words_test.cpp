/*
 * Runs short bash texts through the analyser and compares the words it records with expected
 * strings. The first test feeds a table of cases through args_of, which looks at the last command
 * alone, with a shared seed of variables. The later tests read the parsed commands directly or
 * call the quoting function. Words whose value can't be worked out show as {source|reason}, so one
 * string checks both known and unknown results.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "shell/shell_ast/bash.hpp"

using namespace shell_test;

namespace {
// The words after the command name of the last recorded command.
std::string args_of(std::string_view text, const ShellEnvSeed& s = {}) {
  const auto p = parse_bash(text, s);
  // The sentinel keeps a text without commands apart from a command without arguments. Past this
  // point the last command must hold at least one word, because the range starts one after its
  // first.
  if (p.commands.empty()) return "<none>";
  const auto& w = p.commands.back().words;
  return show(std::vector<ShellWord>(w.begin() + 1, w.end()));
}
}  // namespace

TEST(BashWords, Evaluation) {
  // V holds a space so that quoting matters, and E is set but empty so that :- and - give
  // different results.
  const ShellEnvSeed home = seed("/w", {{"HOME", "/h"}, {"V", "a b"}, {"E", ""}});
  struct Case {
    const char* text;
    const char* args;
  } cases[] = {
      {R"(echo C:\Users\me)", R"(C:\Users\me)"},
      {R"(echo a\ b)", "a b"},
      {R"(echo "$HOME/x")", "/h/x"},
      {R"(echo $V)", "a b"},  // split into two words, shown joined
      {R"(echo "$V")", "a b"},
      {R"(echo $E end)", "end"},
      {R"(echo $RANDOM)", "{$RANDOM|special}"},
      {R"(echo $1 $@ ${2})", "{$1|special} {$@|special} {${2}|special}"},
      {R"(echo $NOPE)", "{$NOPE|unknownvar}"},
      {R"(echo ${NOPE:-/tmp})", "/tmp"},
      {R"(echo ${E:-/tmp} ${E-/tmp})", "/tmp"},  // empty ${E-...} gives no word
      {R"(echo ${HOME:+set} ${NOPE:+set})", "set"},
      {R"(echo ${#HOME} ${HOME%/x})", "{${#HOME}|unsupported} {${HOME%/x}|unsupported}"},
      {R"(echo $'a\tb' $'\x41' $'\101\u00e9')", "a\tb A A\u00e9"},
      {R"(echo {a,b})", "{a,b}"},
      {R"(echo ~/x ~ ~me)", "/h/x /h ~me"},
      // The tilde piece of a longer word keeps its closing separator.
      {R"(echo ~/.d/[s]x ~/"q" ~/d/"q")", "/h/.d/[s]x /h/q /h/d/q"},
      {R"(echo 'it''s' "a\"b" "\$x")", "its a\"b $x"},
      {R"(echo "a"'b'c)", "abc"},
      {R"(echo a$)", "a$"},
      {R"(echo $((1+2)))", "{$((1+2))|unsupported}"},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(c.text, home), c.args) << c.text;
}

TEST(BashWords, SplitWordsKeepTheirSource) {
  const auto p = parse_bash("echo $V", seed("", {{"V", "a b"}}));
  ASSERT_EQ(p.commands.size(), 1u);
  EXPECT_EQ(p.commands[0].words.size(), 3u);
  // Sources run parallel to words: $V yields the words a and b, and both entries name $V.
  EXPECT_EQ(p.commands[0].word_sources, (std::vector<std::string>{"echo", "$V", "$V"}));
  EXPECT_EQ(args_of("echo ~/x"), "~/x");  // no home known
}

TEST(BashWords, DefaultOperatorsOnReadAndAssigningForm) {
  // After read, X has a value nobody can know, so neither the value nor the default can be chosen.
  EXPECT_EQ(args_of("read X; echo ${X:-/tmp}"), "{${X:-/tmp}|unknownvalue}");
  // Only the second echo is compared, which proves that := stored /tmp in X.
  EXPECT_EQ(args_of("echo ${X:=/tmp}; echo $X"), "/tmp");
  // Operands of an untaken branch are still walked.
  const auto p = parse_bash("echo ${HOME:-$(rm -rf x)}", seed("", {{"HOME", "/h"}}));
  // The substituted command is recorded ahead of the echo that contains it, hence front().
  EXPECT_EQ(commands(p).front(), "rm -rf x");
}

TEST(BashWords, QuoteWord) {
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and opens
  // again.
  EXPECT_EQ(dorv::shell_ast::bash::quote_word("it's"), R"('it'\''s')");
  EXPECT_EQ(dorv::shell_ast::bash::quote_word("a/b.c"), "a/b.c");
  EXPECT_EQ(dorv::shell_ast::bash::quote_word(""), "''");
  EXPECT_EQ(dorv::shell_ast::bash::quote_word("a b"), "'a b'");
}
