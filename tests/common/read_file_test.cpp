#include "common/read_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

TEST(ReadFile, ReadsEveryByteAndNamesTheFailure) {
  dorv::test::TempDir t("dorv-read-file");
  const auto file = t.path() / "big";
  std::string bytes(200'000, 'x');  // more than one read's worth
  bytes[0] = '\0';
  bytes.back() = 'z';
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(common::read_file(file), bytes);
  EXPECT_EQ(common::read_file(file, bytes.size()), bytes);  // exactly at the limit is fine
  EXPECT_EQ(common::read_file(file, bytes.size() - 1).error(), EFBIG);
  EXPECT_EQ(common::read_file(t.path() / "missing").error(), ENOENT);
  EXPECT_EQ(common::read_file(t.path()).error(), EISDIR);  // a folder fails on read, not open
}

}  // namespace
