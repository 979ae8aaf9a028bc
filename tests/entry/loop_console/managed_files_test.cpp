/*
 * Runs the installation of managed agent and workflow files against a temporary home folder and
 * compares the files on disk with the lists in the result. Ownership is decided by a `managed-by:
 * dorv` marker in the text: marked files may be rewritten or removed, unmarked ones must stay as
 * they are. `render_managed_file` supplies the expected content, so the tests follow the table
 * `kManagedFileRows` and not a second copy of the texts.
 */
#include "entry/loop_console/managed_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::loop_console;

using dorv::test::slurp;

// An absent `.claude` folder is no error: the call succeeds with an empty optional and does not
// make the folder.
TEST(ManagedFiles, NothingIsCreatedWithoutAClaudeFolder) {
  dorv::test::TempDir home;
  auto r = install_claude_agents_and_workflows(home.path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

TEST(ManagedFiles, UsersFilesStayAndOnlyRealChangesAreRewritten) {
  dorv::test::TempDir home;
  const fs::path base = home.path() / ".claude";
  fs::create_directories(base / "agents");
  fs::create_directories(base / "workflows");
  // The user's own editor agent, and a managed planner that differs only in white space.
  std::ofstream(base / "agents" / "grind-editor.md") << "my own editor\n";
  const ManagedFileRow* planner = nullptr;
  const ManagedFileRow* reviewer = nullptr;
  for (const auto& row : kManagedFileRows) {
    if (row.relative_path == "agents/grind-planner.md") planner = &row;
    if (row.relative_path == "agents/grind-reviewer.md") reviewer = &row;
  }
  ASSERT_TRUE(planner && reviewer);
  std::string spaced;
  // Each line break becomes two spaces and two breaks, so the bytes differ while the words stay
  // the same. The file must then be left alone, extra space included.
  for (char c : render_managed_file(*planner))
    spaced += c == '\n' ? std::string("  \n\n") : std::string(1, c);
  std::ofstream(base / "agents" / "grind-planner.md") << spaced << "\n\n";
  std::ofstream(base / "agents" / "grind-reviewer.md")
      << "<!-- managed-by: dorv -->\nan older reviewer\n";
  // A marked file that is no longer installed: it must be deleted and named in `removed`.
  std::ofstream(base / "workflows" / "grind.js") << "// managed-by: dorv\nold\n";

  auto first = install_claude_agents_and_workflows(home.path());
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
  const auto& r = **first;
  EXPECT_EQ(slurp(base / "agents" / "grind-editor.md"), "my own editor\n");
  EXPECT_EQ(slurp(base / "agents" / "grind-planner.md"), spaced + "\n\n");
  EXPECT_EQ(slurp(base / "agents" / "grind-reviewer.md"), render_managed_file(*reviewer));
  EXPECT_EQ(r.refreshed, std::vector<std::string>{"agents/grind-reviewer.md"});
  EXPECT_EQ(r.removed, std::vector<std::string>{"workflows/grind.js"});
  // `removed` is outside this sum. The second run reports the same twelve as unchanged, so one run
  // is enough to settle the folder.
  EXPECT_EQ(r.installed.size() + r.unchanged.size() + r.refreshed.size(), 12u);
  EXPECT_FALSE(fs::exists(base / "workflows" / "grind.js"));

  auto second = install_claude_agents_and_workflows(home.path());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->unchanged.size(), 12u);
  EXPECT_TRUE((*second)->installed.empty() && (*second)->refreshed.empty() &&
              (*second)->removed.empty());
}

TEST(ManagedFiles, ARetiredFileWithoutTheMarkerStays) {
  dorv::test::TempDir home;
  const fs::path base = home.path() / ".claude";
  fs::create_directories(base / "workflows");
  std::ofstream(base / "workflows" / "grind.js") << "mine\n";
  auto r = install_claude_agents_and_workflows(home.path());
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->removed.empty());
  EXPECT_EQ(slurp(base / "workflows" / "grind.js"), "mine\n");
}

// The bytes 0xFF and 0xFE cannot occur in UTF-8. The whole call fails and names the file, instead
// of overwriting content it could not read.
TEST(ManagedFiles, AManagedFileThatIsNotUtf8StopsTheInstallation) {
  dorv::test::TempDir home;
  const fs::path base = home.path() / ".claude";
  fs::create_directories(base / "agents");
  std::ofstream(base / "agents" / "grind-orchestrator.md") << "managed-by: dorv \xff\xfe\n";
  auto r = install_claude_agents_and_workflows(home.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("grind-orchestrator.md"), std::string::npos);
}

TEST(ManagedFiles, RenderedRowsKeepTheirFrontMatterAndProcedureHeading) {
  for (const auto& row : kManagedFileRows) {
    const std::string text = render_managed_file(row);
    EXPECT_NE(text.find("managed-by: dorv"), std::string::npos) << row.relative_path;
    if (row.procedure_skill) {
      EXPECT_NE(text.find("\n## Procedure (`/" + std::string(*row.procedure_skill) +
                          "`, appended by dorv)\n\n"),
                std::string::npos)
          << row.relative_path;
    }
  }
  // Runs of spaces, tabs and line breaks shrink to one space, and both ends are trimmed.
  EXPECT_EQ(normalize_whitespace("  a\t b\n\nc  "), "a b c");
}

}  // namespace
