// Wrapper commands peeled off an argument vector.
#include <gtest/gtest.h>

#include "shell/block_bad_cmd/command_words.hpp"

namespace bb = dorv::block_bad_cmd;
using bb::Argv;

namespace {

TEST(WrapperUnwrap, Unwrappers) {
  EXPECT_TRUE(bb::is_env_assignment_word("A=1"));
  EXPECT_TRUE(bb::is_env_assignment_word("_x="));
  // A name must start with an ASCII letter or underscore and continue with letters, digits or
  // underscores; the last word begins with a UTF-8 letter.
  for (const char* w : {"=x", "1A=x", "A-B=1", "A", "\xC3\x84=1"})
    EXPECT_FALSE(bb::is_env_assignment_word(w)) << w;

  EXPECT_EQ(bb::unwrap_env_argv({"env", "-i", "A=1", "B=2", "cargo", "test"}),
            (Argv{"cargo", "test"}));
  // The string after -S is split into words and the remaining arguments follow it.
  EXPECT_EQ(bb::unwrap_env_argv({"env", "-S", "cargo test", "--x"}),
            (Argv{"cargo", "test", "--x"}));
  EXPECT_EQ(bb::unwrap_env_argv({"env", "--split-string=cargo"}), (Argv{"cargo"}));
  // `nullopt` means the wrapper could not be understood, while an empty vector means it names no
  // command.
  EXPECT_EQ(bb::unwrap_env_argv({"env", "-Q", "x"}), std::nullopt);
  EXPECT_EQ(bb::unwrap_env_argv({"env"}), Argv{});
  EXPECT_EQ(bb::unwrap_env_argv({"env", "-u"}), std::nullopt);
  EXPECT_EQ(bb::unwrap_env_argv({"env", "--", "-weird"}), (Argv{"-weird"}));

  // -a consumes "name"; -cl is two flags in one word.
  EXPECT_EQ(bb::unwrap_exec_argv({"exec", "-a", "name", "-cl", "tool", "arg"}),
            (Argv{"tool", "arg"}));
  EXPECT_EQ(bb::unwrap_exec_argv({"exec", "-x", "tool"}), std::nullopt);

  // Parsing stops at "strace", so its own -p is left alone.
  EXPECT_EQ(bb::unwrap_sudo_argv({"sudo", "-u", "root", "-E", "strace", "-p", "1"}),
            (Argv{"strace", "-p", "1"}));
  EXPECT_EQ(bb::unwrap_sudo_argv({"sudo", "-u"}), std::nullopt);
  EXPECT_EQ(bb::unwrap_sudo_argv({"sudo", "VAR=1", "tool"}), (Argv{"tool"}));

  // With -v the builtin only looks a name up and runs nothing.
  EXPECT_EQ(bb::strip_command_builtin({"command", "-v", "x"}), std::nullopt);
  EXPECT_EQ(bb::strip_command_builtin({"command", "-p", "--", "ls"}), (Argv{"ls"}));
}

TEST(WrapperUnwrap, WrapperStrippingStopsAtEight) {
  EXPECT_EQ(bb::strip_command_wrappers({"command", "exec", "env", "rm", "-rf", "x"}),
            (Argv{"rm", "-rf", "x"}));
  // Seven wrappers are peeled down to "rm"; with eight the function gives up.
  Argv seven(7, "env"), eight(8, "env");
  seven.push_back("rm");
  eight.push_back("rm");
  EXPECT_EQ(bb::strip_command_wrappers(seven), (Argv{"rm"}));
  EXPECT_EQ(bb::strip_command_wrappers(eight), std::nullopt);
  // sudo is not among the wrappers removed here.
  EXPECT_EQ(bb::strip_command_wrappers({"sudo", "rm"}), (Argv{"sudo", "rm"}));
}

TEST(WrapperUnwrap, ScanPiecesAreCollapsed) {
  // The literals are split because "\x01E1" would be read as one longer hex escape. The markers
  // become "2>&1" and ">&2", and the blank piece is dropped.
  EXPECT_EQ(bb::normalise_scan_commands({"  ps \t aux  \x01"
                                         "E1",
                                         " \t ",
                                         "a\x01"
                                         "E2"}),
            (std::vector<std::string>{"ps aux 2>&1", "a>&2"}));
}

}  // namespace
