// The worker's small helpers on real folders and lines.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/worker/support.hpp"
#include "test_support/temp_dir.hpp"

namespace ws = dorv::daemon::worker;
namespace fs = std::filesystem;

TEST(WorkerSupport, AttachLinesInBothForms) {
  // The decoded value pairs the message with the wire format it came in, so a reply can use the
  // same form.
  auto json = ws::decode_client_line("{\"op\":\"resize\",\"rows\":3,\"cols\":4}\n");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->second, dorv::daemon::client::WireFormat::Json);
  // A line that starts like a frame but is not one is an error, not a JSON message.
  EXPECT_FALSE(ws::decode_client_line("DORV-FRAME/1 zz\n"));
  // Well-formed JSON is not enough: an unknown op is refused too.
  EXPECT_FALSE(ws::decode_client_line("{\"op\":\"nope\"}\n"));
}

TEST(WorkerSupport, CheckoutGitDirAndSiblings) {
  dorv::test::TempDir tmp{"dorv-worker-support"};
  fs::create_directories(tmp.path() / "repo" / ".git");
  fs::create_directories(tmp.path() / "repo" / "src" / "deep");
  fs::create_directories(tmp.path() / "wt");
  // A linked worktree has a .git file instead of a folder; the gitdir it names is never created
  // here.
  std::ofstream(tmp.path() / "wt" / ".git") << "gitdir: ../repo/.git/worktrees/wt\n";
  // The search climbs from src/deep through src to repo, the first folder holding a .git.
  EXPECT_EQ(ws::repo_git_dir_text((tmp.path() / "repo" / "src" / "deep").string()),
            (tmp.path() / "repo" / ".git").string());
  // For a worktree the answer is the .git file itself, not the gitdir path written in it.
  EXPECT_EQ(ws::repo_git_dir_text((tmp.path() / "wt").string()),
            (tmp.path() / "wt" / ".git").string());
  EXPECT_EQ(ws::repo_git_dir_text("/"), std::nullopt);

  fs::create_directories(tmp.path() / "plain");
  fs::create_directories(tmp.path() / "named");
  std::ofstream(tmp.path() / "file");
  // "wt" counts through its .git file and "named" through the name argument alone; "repo" is the
  // checkout itself, and "plain" and "file" meet neither condition.
  auto siblings = ws::sibling_checkout_dirs(tmp.path(), tmp.path() / "repo", "named");
  // Sorted first, so the comparison does not depend on directory order.
  std::sort(siblings.begin(), siblings.end());
  EXPECT_EQ(siblings, (std::vector<fs::path>{tmp.path() / "named", tmp.path() / "wt"}));
}

TEST(WorkerSupport, ExternEntriesAndFreeModels) {
  nlohmann::json arr = nlohmann::json::array();
  ws::extern_dir_entries({"/a", "/b"}, arr);
  EXPECT_EQ(arr.dump(), R"([{"kind":"extern","path":"/a"},{"kind":"extern","path":"/b"}])");

  const std::vector<std::string> models = {"x/paid:free", "skip/m:free", ":free", "y/zero:free",
                                           "z/none:free"};
  // x/paid has one non-zero price and skip/m is free but has the skipped prefix, while y/zero
  // passes with one price absent.
  const std::vector<ws::FreeModelRow> rows = {
      {"x/paid:free", 0.0, 0.0001}, {"skip/m:free", 0.0, 0.0}, {"y/zero:free", 0.0, std::nullopt}};
  // Both are updated across the calls, so the second call goes on to z/none instead of returning
  // y/zero again.
  std::size_t remaining = 2, cursor = 0;
  EXPECT_EQ(ws::next_free_model(models, "skip", rows, remaining, cursor), "y/zero:free");
  EXPECT_EQ(ws::next_free_model(models, "skip", rows, remaining, cursor), std::nullopt);  // no row
  EXPECT_EQ(ws::next_free_model(models, "skip", rows, remaining, cursor), std::nullopt);
  EXPECT_EQ(remaining, 0u);
}
