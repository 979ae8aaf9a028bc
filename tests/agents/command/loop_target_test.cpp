// Loop task targets, the GitHub task cache and the marker paths of a loop, with `gh` stood in for
// by a script on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agents/command/loop_task.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lt = dorv::command::loop_task;
using K = lt::TaskTarget::Kind;
using dorv::test::ScopedEnv;
using dorv::test::TempDir;
using dorv::test::write_file;

class CwdScope {
 public:
  explicit CwdScope(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CwdScope() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(LoopTaskTarget, Classification) {
  TempDir dir("loop-target");
  write_file(dir.path() / "123", "x");
  write_file(dir.path() / "task.md", "do it");
  write_file(dir.path() / "4294967296", "big");
  fs::create_directories(dir.path() / "folder");
  CwdScope cwd(dir.path());
  struct Case {
    std::string input;
    K kind;
    std::string owner = {}, repo = {};
    std::uint64_t number = 0;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/12", K::GithubPull, "o", "r", 12},
      {"https://github.com/o/r/pull/12/", K::GithubPull, "o", "r", 12},
      {"http://github.com/o/r/issues/7", K::GithubIssue, "o", "r", 7},
      {"https://github.com/o/r/issues/+7", K::GithubIssue, "o", "r", 7},
      {"https://github.com/o/r/issue/7", K::Text},
      {"https://github.com/o/r/pull/12/files", K::Text},
      {"https://github.com/o/r/pull/12#issuecomment-1", K::Text},
      {"https://github.com//r/pull/1", K::Text},
      {"https://www.github.com/o/r/pull/1", K::Text},
      {"https://github.com/o/r/pull/4294967296", K::Text},
      {"#42", K::Number, "", "", 42},
      {"42", K::Number, "", "", 42},
      {"+42", K::Number, "", "", 42},
      {"4294967295", K::Number, "", "", 4294967295u},
      {"4294967296", K::File},
      {"-1", K::Text},
      {"#", K::Text},
      {"+", K::Text},
      {"", K::Text},
      {" 42", K::Text},
      {"123", K::Number, "", "", 123},
      {"task.md", K::File},
      {"folder", K::Text},
      {"fix the tests", K::Text},
  };
  for (const auto& c : cases) {
    const auto t = lt::parse_task_target(c.input);
    EXPECT_EQ(t.kind, c.kind) << c.input;
    EXPECT_EQ(t.owner, c.owner) << c.input;
    EXPECT_EQ(t.repo, c.repo) << c.input;
    if (c.kind == K::GithubPull || c.kind == K::GithubIssue || c.kind == K::Number) {
      EXPECT_EQ(t.number, c.number) << c.input;
    }
    EXPECT_EQ(t.text, c.input);
  }
}

TEST(LoopTaskTarget, CacheNamesFrontMatterAndMarkerPaths) {
  EXPECT_EQ(lt::github_task_cache_path("/r", "Some Org", "my repo", 5, true),
            "/r/.dorv/loop/Some_Org__my_repo__pull-5.md");
  // Unicode letters and digits stay; punctuation outside ASCII does not.
  EXPECT_EQ(lt::github_task_cache_path("/r", "\xc3\xa9t\xc3\xa9-1",
                                       "a\xe2\x80\x94"
                                       "b",
                                       9, false),
            "/r/.dorv/loop/\xc3\xa9t\xc3\xa9-1__a_b__issue-9.md");

  EXPECT_EQ(lt::strip_front_matter("---\nurl: u\n---\n\n\n# T\n"), "# T\n");
  EXPECT_EQ(lt::strip_front_matter("---\nurl: u\n---\n# T\n\n---\nbody\n"), "# T\n\n---\nbody\n");
  EXPECT_EQ(lt::strip_front_matter("---\n---\nbody"), "---\n---\nbody");
  EXPECT_EQ(lt::strip_front_matter("---\r\nurl: u\r\n---\r\nx"), "---\r\nurl: u\r\n---\r\nx");
  EXPECT_EQ(lt::strip_front_matter("---"), "---");
  EXPECT_EQ(lt::strip_front_matter("# no front matter\n"), "# no front matter\n");
  EXPECT_EQ(lt::strip_front_matter("---\nurl: u\n---\n\r\nx"), "\r\nx");

  EXPECT_EQ(lt::blocked_marker_beside("/x/FINISHED.md"), "/x/BLOCKED.FINISHED.md");
  EXPECT_EQ(lt::blocked_marker_beside("notes/finished.txt"), "notes/BLOCKED.finished.txt");
  EXPECT_EQ(lt::blocked_marker_beside("finished.txt"), "./BLOCKED.finished.txt");
  EXPECT_EQ(lt::blocked_marker_beside("notes/"), "notes/BLOCKED");
  EXPECT_EQ(lt::blocked_marker_beside("/x/\xff.md"), "/x/BLOCKED");
  const auto [done, blocked] = lt::loop_marker_paths("/repo", std::string("out/DONE.md"));
  EXPECT_EQ(done, "/repo/out/DONE.md");
  EXPECT_EQ(blocked, "/repo/out/BLOCKED.DONE.md");
  const auto [d, b] = lt::loop_marker_paths("/repo", std::nullopt);
  EXPECT_EQ(d, "/repo/.dorv/loop/DONE");
  EXPECT_EQ(b, "/repo/.dorv/loop/BLOCKED");
}

// A `gh` that answers from files: "<args joined by _>.out" is printed, "<...>.code" is the exit.
class FakeGh : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    write_file(bin_ / "gh",
               "#!/bin/sh\n"
               "key=$(printf '%s_' \"$@\" | tr '/ ,' '---')\n"
               "echo \"$@\" >> \"" +
                   (dir_.path() / "calls").string() +
                   "\"\n"
                   "f=\"" +
                   dir_.path().string() +
                   "/answers/$key\"\n"
                   "[ -f \"$f.out\" ] && cat \"$f.out\"\n"
                   "[ -f \"$f.code\" ] && exit $(cat \"$f.code\")\n"
                   "exit 0\n");
    ::chmod((bin_ / "gh").c_str(), 0755);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void answer(const std::string& key, const std::string& out, int code = 0) {
    write_file(dir_.path() / "answers" / (key + ".out"), out);
    write_file(dir_.path() / "answers" / (key + ".code"), std::to_string(code));
  }
  std::string calls() { return dorv::test::slurp(dir_.path() / "calls"); }

  TempDir dir_{"fake-gh"};
  fs::path bin_;
  std::optional<ScopedEnv> path_;
};

constexpr const char* kRepoView = "repo_view_--json_owner-name_";
constexpr const char* kIssue7 =
    "issue_view_7_--repo_o-r_--json_number-title-body-state-author-labels-comments-updatedAt-url_";

TEST_F(FakeGh, CurrentRepositoryErrors) {
  answer(kRepoView, "", 4);
  EXPECT_EQ(lt::current_repo_owner_and_name().error().message(),
            "`gh repo view` failed with exit 4");
  answer(kRepoView, "warning: x\n{}");
  EXPECT_TRUE(lt::current_repo_owner_and_name().error().message().starts_with("gh JSON parse: "));
  answer(kRepoView, R"({"owner":{"login":3},"name":"r"})");
  EXPECT_EQ(lt::current_repo_owner_and_name().error().message(), "gh response missing owner.login");
  answer(kRepoView, R"({"owner":{"login":"o"}})");
  EXPECT_EQ(lt::current_repo_owner_and_name().error().message(), "gh response missing name");
  answer(kRepoView, R"({"owner":{"login":"o"},"name":"r"})");
  EXPECT_EQ(lt::current_repo_owner_and_name().value(),
            (std::pair<std::string, std::string>("o", "r")));
}

TEST_F(FakeGh, FetchItemFieldsAndErrors) {
  answer(kIssue7, "", 1);
  EXPECT_EQ(lt::fetch_github_item("o", "r", 7, false).error().message(),
            "`gh issue view` failed with exit 1");
  answer(kIssue7, "not json");
  EXPECT_TRUE(
      lt::fetch_github_item("o", "r", 7, false).error().message().starts_with("gh JSON parse: "));
  answer(kIssue7, R"({"title":"T","body":5,"author":{"login":"me"},"labels":[{"name":"bug"},{"x":1},
    {"name":2},{"name":"ui"}],"comments":[{"author":{"login":"a"},"createdAt":"c","body":"b"},7]})");
  auto item = lt::fetch_github_item("o", "r", 7, false);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->title, "T");
  EXPECT_EQ(item->body, "");
  EXPECT_EQ(item->author, "me");
  EXPECT_EQ(item->labels, (std::vector<std::string>{"bug", "ui"}));
  ASSERT_EQ(item->comments.size(), 2u);
  EXPECT_EQ(item->comments[0].author, "a");
  EXPECT_EQ(item->comments[1].body, "");
}

TEST_F(FakeGh, NumberTargetFetchesOnceThenReadsTheCache) {
  TempDir root("loop-root");
  answer(kRepoView, R"({"owner":{"login":"o"},"name":"r"})");
  answer(kIssue7, R"({"title":"Fix it","body":"the body","state":"OPEN","url":"u"})");
  auto text = lt::load_task_text("#7", root.path(), false);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_TRUE(text->starts_with("# Fix it\n\nState: OPEN\n")) << *text;
  const auto cache = root.path() / ".dorv/loop/o__r__issue-7.md";
  EXPECT_TRUE(dorv::test::slurp(cache).starts_with("---\nurl: u\nfetched_at: "));
  answer(kIssue7, "", 1);  // a second run does not ask again
  EXPECT_EQ(lt::load_task_text("#7", root.path(), false).value(), *text);
  auto refreshed = lt::load_task_text("#7", root.path(), true);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text,
            "error: failed to fetch GH issue o/r #7: `gh issue view` failed with exit 1\n");
  answer(kRepoView, "", 2);
  EXPECT_EQ(lt::load_task_text("8", root.path(), false).error().text,
            "error: `8` requires a GH remote; could not resolve via `gh`: `gh repo view` failed "
            "with exit 2\n");
}

}  // namespace
