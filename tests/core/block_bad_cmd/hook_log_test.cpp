#include "core/block_bad_cmd/hook_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Even under umask 000, the hook's first log line on a fresh home leaves ~/.dorv and its
// folders, and the log, to the user alone.
TEST(HookLog, AFreshHomeGetsOwnerOnlyFoldersUnderAnyUmask) {
  dorv::test::TempDir tmp{"dorv-hook-log"};
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  dorv::test::ScopedEnv env("HOME", home.string());
  const mode_t old = ::umask(0);
  dorv::block_bad_cmd::append_hook_log("rm -rf build");
  ::umask(old);
  for (const auto& dir :
       {home / ".dorv", home / ".dorv" / "tools", home / ".dorv" / "tools" / "hooks"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log"), 0600u);
}

}  // namespace
