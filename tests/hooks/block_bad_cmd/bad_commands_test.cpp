// The bad-command engine on whole commands: the tracer attach rule through every wrapper that
// hides the program, and the per-statement rules reading each command's words once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hooks/block_bad_cmd/bad_commands.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::block_bad_cmd {
namespace {

class BadCommands : public testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv override_unset{"DORV_BAD_CMD_OVERRIDE", std::nullopt};

  BadCommandVerdict run(const std::string& command) {
    BadCommandContext ctx;
    ctx.cwd = home.path().string();
    return evaluate_bad_commands(command, ctx);
  }
};

TEST_F(BadCommands, TracerAttachSeenThroughWrappersAndQuoting) {
  struct Case {
    const char* command;
    bool refused;
  };
  const Case cases[] = {
      {"strace -p 1", true},
      {"ltrace -p 1", true},
      {"sudo strace -p 1", true},
      {"sudo -u root -E strace -p 1", true},
      {"sudo sudo strace -p 1", true},
      {"sudo A=1 strace -p 1", true},
      {"sudo env A=1 strace -p 1", true},
      {"sudo command strace -p 1", true},
      {"A=1 strace -p 1", true},
      {"env A=1 B=2 strace -p 1", true},
      {"env -S 'strace -p 1'", true},
      {"command strace -p 1", true},
      {"exec strace -p 1", true},
      {"/usr/bin/STRACE -p 1", true},
      {"s'tr'ace -p 1", true},
      {"ls && strace -p 1 | cat", true},
      {"echo $(strace -p 1)", true},
      {"strace -f -e trace=kill -p 1,2,3", true},
      {"strace --seccomp-bpf -f -p 1", false},
      {"strace -o out.txt ls", false},
      {"sudo", false},
      {"sudo -u root", false},
      {"A=1", false},
      {"echo strace -p 1", false},
      {"sudo echo strace -p 1", false},
      {"env -S 'echo strace' -p 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto v = run(c.command);
    const bool refused =
        v.block_message && v.block_message->find("strace-attach-unfiltered") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << v.block_message.value_or("<allowed>");
  }
}

TEST_F(BadCommands, TracerTargetsCountedAfterUnwrapping) {
  const auto many = run("sudo strace --seccomp-bpf -p 1,2,3,4,5,6,7,8,9");
  ASSERT_TRUE(many.block_message);
  EXPECT_NE(many.block_message->find("more than 8 targets"), std::string::npos);
  EXPECT_FALSE(run("sudo strace --seccomp-bpf -p 1,2,3,4,5,6,7,8").block_message);
}

// Each statement of a list is judged on its own words: the filesystem-wide find is caught in
// every position and through the wrappers the statement rules remove.
TEST_F(BadCommands, StatementRulesReadEachCommand) {
  for (const char* cmd : {"find / -name x", "ls; find / -name x", "env A=1 find / -name x",
                          "cat a | command find / -name x", "true && exec find / -name x"}) {
    SCOPED_TRACE(cmd);
    const auto v = run(cmd);
    ASSERT_TRUE(v.block_message);
    EXPECT_NE(v.block_message->find("walks the entire filesystem"), std::string::npos);
  }
  for (const char* cmd : {"find . -name x", "echo find / -name x", "ls / && find . -name x"}) {
    SCOPED_TRACE(cmd);
    EXPECT_FALSE(run(cmd).block_message);
  }
}

// A Rust project is any folder from the cwd up holding one of the three markers, however the
// cwd is spelled; a marker that is a folder counts, a dangling link does not.
TEST_F(BadCommands, RustProjectFoundFromAnySpellingOfTheCwd) {
  namespace fs = std::filesystem;
  const fs::path root = home.path() / "rp";
  fs::create_directories(root / "cargo/a/b");
  fs::create_directories(root / "toolchain/src");
  fs::create_directories(root / "plain/src");
  fs::create_directories(root / "dirmark/Cargo.toml");
  fs::create_directories(root / "dangling/src");
  fs::create_directories(root / "other");
  std::ofstream(root / "cargo/Cargo.toml") << "[package]\n";
  std::ofstream(root / "toolchain/rust-toolchain") << "stable\n";
  std::ofstream(root / "plain/rust-toolchain.toml") << "";
  fs::create_symlink(root / "nowhere", root / "dangling/Cargo.toml");
  fs::create_directory_symlink(root / "cargo/a", root / "other/link");
  const std::string r = root.string();
  struct Case {
    std::string dir;
    bool rust;
  };
  const Case cases[] = {
      {r + "/cargo", true},
      {r + "/cargo/a/b", true},
      {r + "/cargo/a/b/", true},
      {r + "/cargo/a//b", true},
      {r + "/cargo/a/./b", true},
      {r + "/other/../cargo/a", true},
      {r + "/cargo/a/b/missing", true},
      {r + "/toolchain/src", true},
      {r + "/plain/src", true},
      {r + "/dirmark", true},
      // The parents are read from the spelling: the link's target is not climbed.
      {r + "/other/link", false},
      {r + "/other/link/..", true},
      {r + "/dangling/src", false},
      {r + "/other", false},
      {r + "/cargo/../other", true},
      {r, false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(in_rust_project(c.dir), c.rust);
  }
}

}  // namespace
}  // namespace dorv::block_bad_cmd
