// The folder a recorded command line pointed at.
#include "guards/worktrees/dir_arg.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::worktrees {
namespace {

TEST(FirstExistingDirArg, TheFirstFolderJoinedToTheRecordedCwd) {
  test::TempDir tmp("dir-arg");
  const auto cwd = tmp.path() / "repo" / "a";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(tmp.path() / "repo" / "other");
  test::write_file(cwd / "x.toml", "");
  using nlohmann::json;
  EXPECT_EQ(first_existing_dir_arg(json{"git", "-C", "../other", "status"}, cwd), cwd / "../other");
  EXPECT_EQ(
      first_existing_dir_arg(json{"--config=x.toml", 5, "", "--dir=" + tmp.path().string()}, cwd),
      tmp.path());
  EXPECT_EQ(first_existing_dir_arg(json{"-C", "missing", nullptr}, cwd), std::nullopt);
  EXPECT_EQ(first_existing_dir_arg(json::object(), cwd), std::nullopt);
}

}  // namespace
}  // namespace dorv::worktrees
