#include "daemon/api_session_http/create_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "test_support/temp_dir.hpp"

namespace dorv::daemon::api_session_http {
namespace {

namespace fs = std::filesystem;

TEST(ApiSessionCreation, WorkingDirectoryChecks) {
  test::TempDir tmp("dorv-create");
  auto real = tmp.path() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";
  auto linked = canonical_session_cwd((tmp.path() / "link").string());
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, fs::canonical(real));
  EXPECT_EQ(canonical_session_cwd("relative/dir").error().text, "cwd must be an absolute path");
  auto file = canonical_session_cwd((tmp.path() / "file").string());
  EXPECT_EQ(file.error().text, "canonical path is not a directory");
  EXPECT_EQ(file.error().path, fs::canonical(tmp.path() / "file").string());
  auto missing = canonical_session_cwd((tmp.path() / "gone").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path, (tmp.path() / "gone").string());
}

TEST(ApiSessionCreation, IdsAreFreshAndTheSaveRunsUnderTheLock) {
  test::TempDir tmp("dorv-create");
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = create_under_lock(tmp.path(), [&](const std::string& id, std::uint64_t created) {
      EXPECT_GT(created, 0u);
      EXPECT_TRUE(id.starts_with("sess-"));
      std::ofstream(tmp.path() / "api-sessions" / (id + ".json")) << "{}";
      return common::Result<void>{};
    });
    ASSERT_TRUE(id.has_value());
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 5u);  // the same millisecond never gives the same id
  EXPECT_TRUE(fs::exists(tmp.path() / "api-sessions" / "create.lock"));
  auto failed = create_under_lock(tmp.path(), [](const std::string&, std::uint64_t) {
    return common::Result<void>(common::fail("disk full"));
  });
  EXPECT_EQ(failed.error().text, "disk full");
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
