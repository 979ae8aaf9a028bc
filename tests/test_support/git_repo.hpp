#pragma once
// Real git repositories for tests: a private git identity (GIT_CONFIG_GLOBAL with a user and the
// default branch "main") for the scope of a test, and shell commands run for their effect.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::test {

class GitIdentity {
 public:
  explicit GitIdentity(const std::filesystem::path& folder) {
    write_file(folder / "gitconfig",
               "[user]\n\tname = t\n\temail = t@t\n[init]\n\tdefaultBranch = main\n");
    env_.emplace("GIT_CONFIG_GLOBAL", (folder / "gitconfig").string());
  }

 private:
  std::optional<ScopedEnv> env_;
};

// A path in single quotes for a shell command (the paths tests make hold no quote).
inline std::string shq(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// Runs `cmd` with /bin/sh; a failing command fails the test.
inline void sh(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace dorv::test
