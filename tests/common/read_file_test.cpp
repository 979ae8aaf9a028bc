#include "common/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, ReadsEveryByteUpToTheCapAndNamesTheFailure) {
  dorv::test::TempDir t("dorv-read-file");
  const auto file = t.path() / "big";
  std::string bytes(200'000, 'x');  // more than one read's worth
  bytes[0] = '\0';
  bytes.back() = 'z';
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(common::read_file(file, common::kMiB), bytes);
  EXPECT_EQ(common::read_file(file, bytes.size()), bytes);  // exactly at the cap is fine
  auto big = common::read_file(file, bytes.size() - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, EFBIG);
  EXPECT_EQ(big.error().message(),
            file.string() + ": larger than 199999 bytes, the most dorv reads from such a file");
  auto missing = common::read_file(t.path() / "missing", common::kMiB);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().message(), (t.path() / "missing").string() + ": " + strerror(ENOENT));
  auto folder = common::read_file(t.path(), common::kMiB);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_EQ(folder.error().message(), t.path().string() + ": is a folder, not a file");
}

// /proc files report size 0 yet hold text: the cap still holds while the reader reads on.
TEST(ReadFile, ReadsProcFilesThatReportNoSize) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/cmdline", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  auto cmdline = common::read_file("/proc/self/cmdline", common::kMiB);
  ASSERT_TRUE(cmdline) << cmdline.error().message();
  EXPECT_NE(cmdline->find("common_tests"), std::string::npos);
  auto stat_line = common::read_file("/proc/self/stat", common::kMiB);
  ASSERT_TRUE(stat_line);
  EXPECT_EQ(stat_line->rfind(std::to_string(::getpid()) + " (", 0), 0u);
  auto capped = common::read_file("/proc/self/stat", 8);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, EFBIG);
}

// Hostile files at a document's path: a FIFO would block open() and read() forever, a device
// never ends. Each is refused at once, without reading.
TEST(ReadFile, RefusesFifosAndDevicesWithoutBlocking) {
  dorv::test::TempDir t("dorv-read-file");
  const auto fifo = t.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = common::read_file(fifo, common::kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EINVAL);
  EXPECT_EQ(r.error().message(), fifo.string() + ": a FIFO, not a regular file");

  const auto zero = t.path() / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  r = common::read_file(zero, common::kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), zero.string() + ": a character device, not a regular file");
}

TEST(ReadFile, ASparseHugeFileIsRefusedBeforeAnyRead) {
  dorv::test::TempDir t("dorv-read-file");
  const auto file = t.path() / "huge";
  { std::ofstream(file) << "x"; }
  // 8 GiB that takes no disk: refused from its size, so no allocation is ever tried.
  ASSERT_EQ(::truncate(file.c_str(), off_t{8} << 30), 0);
  auto r = common::read_file(file, 8 * common::kMiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EFBIG);
}

}  // namespace
