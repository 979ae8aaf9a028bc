/*
 * Checks on raw shell words that glob characters and brace lists count only when unquoted and
 * unescaped, and how brace lists expand.
 */
#include "shell/shell_ast/program_words.hpp"

#include <gtest/gtest.h>

namespace dorv::shell_ast::program_words {
namespace {

using V = std::vector<std::string>;

TEST(ProgramWords, GlobsAndBraceListsAsWritten) {
  for (const char* w : {"/bin/r[m]", "/??" "?/r?", "r*", "'a'*"})
    EXPECT_TRUE(has_unquoted_glob(w)) << w;
  for (const char* w : {"[", "'r*'", "\"r?\"", "r\\*", "rm"})
    EXPECT_FALSE(has_unquoted_glob(w)) << w;
  for (const char* w : {"{rm,-rf,x}", "a{b,c}"}) EXPECT_TRUE(has_unquoted_brace_list(w)) << w;
  for (const char* w : {"{}", "'{a,b}'", "{a}", "x,y", "\\{a,b}"})
    EXPECT_FALSE(has_unquoted_brace_list(w)) << w;
  EXPECT_EQ(expand_brace_lists("{rm,-rf,x}"), (V{"rm", "-rf", "x"}));
  EXPECT_EQ(expand_brace_lists("a{b,c}d"), (V{"abd", "acd"}));
  EXPECT_EQ(expand_brace_lists("{a,b{c,d}}"), (V{"a", "bc", "bd"}));
  EXPECT_EQ(expand_brace_lists("{a}"), (V{"{a}"}));
  // Seven pairs would make 128 words; the result stops at 64.
  EXPECT_EQ(expand_brace_lists("{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}").size(), 64u);
}

}  // namespace
}  // namespace dorv::shell_ast::program_words
