#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using common::atomic_file::Failure;

struct TempDir : dorv::test::TempDir {
  TempDir() : dorv::test::TempDir("dorv-atomic") {}
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesTheTargetWithTheModeAskedAndLeavesNoTemporary) {
  TempDir t;
  const fs::path target = t.path() / "state.json";
  std::ofstream(target) << "old";
  ASSERT_TRUE(common::atomic_file::write(target, t.path() / ".state.json.tmp", "new", 0600));
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(t.path() / ".state.json.tmp"));
}

TEST(AtomicFile, FailuresNameTheStepAndKeepTheOldFile) {
  TempDir t;
  const fs::path target = t.path() / "state.json";
  std::ofstream(target) << "old";
  // A temporary that already exists is never written through (it may be another writer's).
  const fs::path taken = t.path() / ".taken.tmp";
  std::ofstream(taken) << "theirs";
  auto r = common::atomic_file::write(target, taken, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Failure::Step::create_temp);
  EXPECT_EQ(r.error().error, EEXIST);
  EXPECT_EQ(slurp(taken), "theirs");
  // A target that cannot be replaced (a non-empty folder) removes the temporary again.
  fs::create_directories(t.path() / "dir" / "inside");
  r = common::atomic_file::write(t.path() / "dir", t.path() / ".dir.tmp", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Failure::Step::rename);
  EXPECT_FALSE(fs::exists(t.path() / ".dir.tmp"));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(common::atomic_file::replace(t.path() / "missing", target).error(), ENOENT);
}

}  // namespace
