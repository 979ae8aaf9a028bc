/*
 * Covers what happens around a finished loop: the label for its exit code, the restart menu, and
 * the archiving of the old run's files. The archive test builds a loop folder by hand, archives
 * it, then archives again when nothing is left.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runner/runner/loop_restart.hpp"
#include "test_support/temp_dir.hpp"

using namespace dorv::runner;

TEST(LoopOutcome, Labels) {
  EXPECT_EQ(loop_outcome_for_exit_code(0).first, "DONE");
  EXPECT_EQ(loop_outcome_for_exit_code(2).first, "iteration cap exhausted");
  // Codes with a meaning of their own get fixed words; others, such as 7, are reported by number.
  EXPECT_EQ(loop_outcome_for_exit_code(3),
            std::pair(std::string("BLOCKED"), std::optional<std::string>("blocked by agent")));
  EXPECT_EQ(loop_outcome_for_exit_code(130).second, "Interrupted by user");
  EXPECT_EQ(loop_outcome_for_exit_code(7).second, "exit code 7");
  auto view = loop_restart_menu_view(loop_restart_menu_state("BLOCKED"));
  EXPECT_EQ(view.title, "Loop finished: BLOCKED");
  ASSERT_EQ(view.entries.size(), 2u);
  // The cursor starts on restart, so Enter alone restarts the loop.
  EXPECT_TRUE(view.entries[0].cursor);
  EXPECT_EQ(view.entries[0].label, "Restart loop");
  EXPECT_EQ(view.entries[1].description, "keep LOOP_DONE.md and stop");
}

TEST(LoopArchive, MovesWhatExistsIntoHistory) {
  dorv::test::TempDir dir;
  const auto root = dir.path();
  const auto loop = root / ".dorv/loop";
  std::filesystem::create_directories(loop);
  std::ofstream(loop / "info.json") << "{}";
  std::ofstream(loop / "log.txt") << "log";
  std::ofstream(root / "LOOP_DONE.md") << "done";
  // DONE is created and BLOCKED is not, so the archive must pass over a missing marker without
  // failing.
  std::ofstream(loop / "DONE") << "";
  auto archive = archive_previous_loop_run(root, loop / "DONE", loop / "BLOCKED");
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  EXPECT_EQ(archive->parent_path(), loop / "history");
  for (const char* n : {"info.json", "log.txt", "LOOP_DONE.md", "DONE"})
    EXPECT_TRUE(std::filesystem::exists(*archive / n)) << n;
  EXPECT_FALSE(std::filesystem::exists(*archive / "BLOCKED"));
  // The files are moved, not copied, which clears the way for the next run's summary.
  EXPECT_FALSE(std::filesystem::exists(root / "LOOP_DONE.md"));
  auto empty = archive_previous_loop_run(root, loop / "DONE", loop / "BLOCKED");
  ASSERT_TRUE(empty.has_value()) << "an empty archive is still made";
}
