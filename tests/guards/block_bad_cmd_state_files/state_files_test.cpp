#include "guards/block_bad_cmd_state_files/state_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_state_files {
namespace {

namespace fs = std::filesystem;

TEST(GuardStateFiles, Names) {
  auto a = session_state_path("/s", "repeat-guard", "dorv-repeat-guard-v1", "abc");
  EXPECT_EQ(a, session_state_path("/s", "repeat-guard", "dorv-repeat-guard-v1", "abc"));
  EXPECT_EQ(a.filename().string().size(), 64u + 5u);
  EXPECT_EQ(a.parent_path(), fs::path("/s/repeat-guard"));
  EXPECT_NE(a.filename(),
            session_state_path("/s", "x", "dorv-file-hop-guard-v1", "abc").filename());
  // A hostile session id cannot leave the folder.
  auto hostile = session_state_path("/s", "repeat-guard", "dorv-repeat-guard-v1", "../../etc/x");
  EXPECT_EQ(hostile.parent_path(), fs::path("/s/repeat-guard"));
}

// The names existing state files carry: a change here would orphan every session's state.
TEST(GuardStateFiles, NamesStayTheSame) {
  const std::string hex = "f4ec6152abc51cdc35f20edfa09cc2dab79a0b51fb82eabea95c9f13710f8ca4";
  EXPECT_EQ(digest_hex({"dorv-repeat-guard-v1", "session", "abc"}), hex);
  EXPECT_EQ(digest_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_hex({"a", "", "b"}),
            "2d8dbcddf40617a662bcf1f1c70eb5232f26fa6055e7aa69a90432d2dd8a12b0");
  for (const char* dir : {"/s", "/s/", "s", "", "/"}) {
    const fs::path expected = fs::path(dir) / "repeat-guard" / (hex + ".json");
    const fs::path got = session_state_path(dir, "repeat-guard", "dorv-repeat-guard-v1", "abc");
    EXPECT_EQ(got.native(), expected.native()) << dir;
  }
}

TEST(GuardStateFiles, AtomicWriteAndFolderCreation) {
  test::TempDir tmp;
  fs::path target = tmp.path() / "guard" / "f.json";
  EXPECT_FALSE(write_state_atomically(target, "{}", false).has_value());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(write_state_atomically(target, "{\"a\":1}", true).has_value());
  ASSERT_TRUE(write_state_atomically(target, "{\"a\":2}", false).has_value());
  EXPECT_EQ(*read_state_file(target), "{\"a\":2}");
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++n;
  EXPECT_EQ(n, 1u);  // no temporary left behind
  // A state whose folder has become a file is not written, and the file stays as it was.
  std::ofstream(tmp.path() / "plain") << "x";
  EXPECT_FALSE(write_state_atomically(tmp.path() / "plain" / "f.json", "{}", false).has_value());
  EXPECT_EQ(*read_state_file(tmp.path() / "plain"), "x");
}

// A state rewritten in place of the one read: through a folder that is a link, and through a
// state file that is a link (the link stays and its file is replaced); never into a folder that
// is gone or has become a file.
TEST(GuardStateFiles, RewritesFollowLinksAndNeverRemakeTheFolder) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "guard");
  ASSERT_TRUE(write_state_atomically(tmp.path() / "guard" / "f.json", "{\"a\":1}", false));
  EXPECT_EQ(*read_state_file(tmp.path() / "real" / "f.json"), "{\"a\":1}");
  fs::create_symlink("f.json", tmp.path() / "real" / "g.json");
  ASSERT_TRUE(write_state_atomically(tmp.path() / "real" / "g.json", "{\"a\":2}", false));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "real" / "g.json"));
  EXPECT_EQ(*read_state_file(tmp.path() / "real" / "f.json"), "{\"a\":2}");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "real" / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove_all(tmp.path() / "real");
  EXPECT_FALSE(write_state_atomically(tmp.path() / "guard" / "f.json", "{}", false));
  EXPECT_FALSE(fs::exists(tmp.path() / "real"));
}

// A state file is read whole, whatever its size up to the cap; anything that is not a regular
// file of at most 1 MiB reads as no state, at once (a FIFO does not wait for a writer).
TEST(GuardStateFiles, ReadsWholeRegularFilesOnly) {
  test::TempDir tmp;
  auto make = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(tmp.path() / name, std::ios::binary) << bytes;
    return tmp.path() / name;
  };
  const std::string big(1024 * 1024, 'x');
  for (const std::string& bytes : {std::string(), std::string("{}"), std::string(70000, 'y'), big})
    EXPECT_EQ(read_state_file(make("f", bytes)), bytes) << bytes.size();
  EXPECT_EQ(read_state_file(make("over", big + "x")), std::nullopt);
  EXPECT_EQ(read_state_file(tmp.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_state_file(tmp.path()), std::nullopt);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_state_file(tmp.path() / "fifo"), std::nullopt);
}

TEST(GuardStateFiles, PruneKeepsYoungFilesAndTheNewest) {
  test::TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    fs::path p = tmp.path() / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(now - age));
  };
  make("old", std::chrono::seconds(172801));
  make("edge", std::chrono::seconds(172800));
  for (int i = 0; i < 500; ++i) make("f" + std::to_string(i), std::chrono::seconds(10 + i));
  prune_state_dir(tmp.path(), now);
  EXPECT_FALSE(fs::exists(tmp.path() / "old"));
  // 501 remained: the one with the oldest write time goes.
  EXPECT_FALSE(fs::exists(tmp.path() / "edge"));
  EXPECT_TRUE(fs::exists(tmp.path() / "f499"));
  prune_state_dir(tmp.path(), now, 200);
  EXPECT_FALSE(fs::exists(tmp.path() / "f200"));
  EXPECT_TRUE(fs::exists(tmp.path() / "f199"));
}

TEST(GuardStateFiles, LimitsAndEscapeWords) {
  EXPECT_EQ(parse_u32_text(" 5 "), 5u);
  EXPECT_EQ(parse_u32_text("+5"), 5u);
  EXPECT_EQ(parse_u32_text("4294967295"), 4294967295u);
  for (const char* bad : {"-1", "5x", "", "+", "4294967296", "99999999999"})
    EXPECT_EQ(parse_u32_text(bad), std::nullopt) << bad;
  EXPECT_TRUE(has_standalone_word("DORV_ALLOW_REPEAT=1 gh pr view", "DORV_ALLOW_REPEAT=1"));
  EXPECT_TRUE(has_standalone_word("x DORV_ALLOW_REPEAT=1 y", "DORV_ALLOW_REPEAT=1"));
  EXPECT_TRUE(has_standalone_word("ls #DORV_ALLOW_REPEAT=1", "DORV_ALLOW_REPEAT=1"));
  EXPECT_FALSE(has_standalone_word("DORV_ALLOW_REPEAT=10", "DORV_ALLOW_REPEAT=1"));
  EXPECT_FALSE(has_standalone_word("XDORV_ALLOW_REPEAT=1", "DORV_ALLOW_REPEAT=1"));
  EXPECT_TRUE(
      has_standalone_word("XDORV_ALLOW_REPEAT=1 DORV_ALLOW_REPEAT=1", "DORV_ALLOW_REPEAT=1"));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_state_files
