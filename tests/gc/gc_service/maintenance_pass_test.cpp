// The shim-hint merge of the maintenance pass: repositories the git/gh shim logged join the visit
// roots once and go to the registry as hints.
#include "gc/daemon/gc_service/maintenance_pass.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service {
namespace {

namespace fs = std::filesystem;

TEST(ShimRepoHints, NewLinesExtendTheRootsOnceAndAreSentEvenWhenKnown) {
  test::TempDir dir("hints");
  test::GitIdentity identity(dir.path());
  const auto a = dir.path() / "a", b = dir.path() / "b";
  for (const auto& r : {a, b})
    ASSERT_EQ(std::system(("git init -q " + test::shq(r)).c_str()), 0);
  fs::create_directories(a / "src");
  const auto log = dir.path() / "logs" / "git-gh.jsonl";
  const auto cursor = dir.path() / "gc" / "shim-hints.offset";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << R"({"cwd":")" << (a / "src").string() << R"(","argv":["status"]})" << "\n"
                     << R"({"cwd":")" << dir.path().string() << R"(","argv":["-C","b"]})" << "\n"
                     << "not json\n";
  std::vector<RepoHints> sent;
  auto send = [&](RepoHints h) { sent.push_back(std::move(h)); };
  const std::pair files{log, cursor};

  EXPECT_EQ(merge_shim_repo_hints({"/x"}, std::nullopt, send), std::vector<std::string>{"/x"});
  EXPECT_TRUE(sent.empty());
  auto roots = merge_shim_repo_hints({a.string()}, files, send);
  EXPECT_EQ(roots, (std::vector<std::string>{a.string(), b.string()}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (RepoHints{{a.string(), a.string()}, {b.string(), b.string()}}));
  // The cursor moved past what was read: nothing new, nothing sent.
  EXPECT_EQ(merge_shim_repo_hints({"/x"}, files, send), std::vector<std::string>{"/x"});
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace dorv::daemon::gc_service
