/*
 * Checks how verbose log files are named, created and written, using throwaway folders under
 * `/tmp`. Opening a file also makes it the sink for later lines, so the sink is state shared by
 * the whole process, and each test closes it before removing its folder.
 */
#include "entry/verbose_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace dorv::verbose_log;

TEST(VerboseLog, NamesAreUniquePerMillisecondAndProcess) {
  char tmpl[] = "/tmp/dorv-verbose-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  auto dir = base / "a" / "b";  // missing nested folders are created
  auto first = open_log_file_in(dir, 1000, 42);
  auto second = open_log_file_in(dir, 1000, 42);
  auto other_pid = open_log_file_in(dir, 1000, 43);
  ASSERT_TRUE(first && second && other_pid);
  EXPECT_EQ(first->filename(), "dorv-1000-42.log");
  // The plain name is already taken for this millisecond and process, so a numbered suffix is
  // tried, starting at 1.
  EXPECT_EQ(second->filename(), "dorv-1000-42-1.log");
  EXPECT_EQ(other_pid->filename(), "dorv-1000-43.log");
  struct stat st {};
  ::stat(first->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Three files were opened, and the line lands in the last one. Closing the sink comes before
  // reading the file back.
  write_line("trace one");
  close_sink();
  std::ifstream in(*other_pid);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "trace one\n");

  // The plain name and suffix 1 exist already; adding 2 to 99 takes all 100 names, so the next
  // open must fail.
  for (int n = 2; n <= 99; ++n) std::ofstream(dir / ("dorv-1000-42-" + std::to_string(n) + ".log"));
  auto full = open_log_file_in(dir, 1000, 42);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "could not allocate unique verbose log file");
  // The earlier sink was closed above, and the failed open must not leave a new one behind.
  EXPECT_FALSE(has_sink());
  fs::remove_all(base);
}

TEST(VerboseLog, FolderFromTheVariable) {
  char tmpl[] = "/tmp/dorv-verbose-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  ::setenv("DORV_VERBOSE_LOG_DIR", (base / "x" / "y").c_str(), 1);
  auto p = open_log_file();
  ::unsetenv("DORV_VERBOSE_LOG_DIR");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->parent_path(), base / "x" / "y");
  EXPECT_TRUE(p->filename().string().ends_with("-" + std::to_string(::getpid()) + ".log"));
  close_sink();
  start_clock();
  EXPECT_GE(elapsed_secs(), 0.0);
  fs::remove_all(base);
}
