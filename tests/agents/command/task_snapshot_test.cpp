// The cached snapshot of a GitHub issue or pull request that a loop takes as its task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/command/loop_task.hpp"

namespace dorv::command::loop_task {
namespace {

// Renders GitHub issue JSON to Markdown with front matter, once from a full item and once from a
// bare one, and checks that the front matter can be stripped again.
TEST(TaskSnapshot, FullAndBareItems) {
  const auto full = nlohmann::json::parse(R"({
    "url":"https://github.com/o/r/issues/7","title":"Crash on start","body":"It crashes.",
    "state":"OPEN","author":{"login":"ann"},"labels":[{"name":"bug"},{"name":"p1"},{}],
    "updatedAt":"2026-01-02T03:04:05Z",
    "comments":[{"author":{"login":"bob"},"createdAt":"2026-01-03T00:00:00Z","body":"Same here."}]})");
  // The third label has no name, so it is left out and the list reads "bug, p1".
  EXPECT_EQ(render_github_task(full, "2026-02-01T00:00:00Z"),
            "---\nurl: https://github.com/o/r/issues/7\nfetched_at: 2026-02-01T00:00:00Z\n"
            "updated_at: 2026-01-02T03:04:05Z\n---\n\n# Crash on start\n\nState: OPEN\n"
            "Author: @ann\nLabels: bug, p1\n\n## Body\n\nIt crashes.\n\n## Comments\n\n"
            "### @bob (2026-01-03T00:00:00Z)\n\nSame here.\n");
  // With these fields absent, updated_at keeps its key with an empty value, while the state,
  // author, labels and comments vanish.
  const auto bare = nlohmann::json::parse(R"({"url":"u","title":"t","comments":[]})");
  const auto text = render_github_task(bare, "now");
  EXPECT_EQ(text, "---\nurl: u\nfetched_at: now\nupdated_at: \n---\n\n# t\n\n\n## Body\n\n\n");
  EXPECT_EQ(strip_front_matter(text).rfind("# t\n", 0), 0u);
}

}  // namespace
}  // namespace dorv::command::loop_task
