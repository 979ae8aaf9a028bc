#include "guards/block_bad_cmd_state_files/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"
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

// One update of a state file: what it reads, whether it is held for an in-place rewrite (the
// file keeps its inode) or goes the atomic road (a new inode, as every write did before), and
// what lies at the name after the rewrite.
TEST(GuardStateFiles, UpdatesInPlaceUnderTheLockElseByTheAtomicRoad) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "guard";
  const fs::path file = dir / "f.json";
  const auto ino = test::inode_of;
  const auto mode = test::mode_of;
  auto put = [&](const std::string& bytes) { test::write_file(file, bytes); };
  // A peer's descriptor of the file, holding its flock for the whole update.
  int peer = -1;
  auto hold = [&] {
    peer = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::flock(peer, LOCK_EX | LOCK_NB), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    StateLock lock;
    std::optional<std::string> text;  // what the update reads
    bool in_place;
    std::string write = "{\"a\":1}";
  };
  const std::string big(1024 * 1024 + 1, ' ');
  const Case cases[] = {
      {"missing file", [&] { fs::create_directories(dir); }, StateLock::own, std::nullopt, true},
      {"missing folder", [] {}, StateLock::own, std::nullopt, true},
      {"empty file", [&] { put(""); }, StateLock::own, std::nullopt, true},
      {"shorter rewrite", [&] { put("{\"a\":123456}"); }, StateLock::own, "{\"a\":123456}", true,
       "{}"},
      {"longer rewrite", [&] { put("{}"); }, StateLock::own, "{}", true, "{\"a\":123456}"},
      {"corrupt file", [&] { put("\xff{{"); }, StateLock::own, "\xff{{", true},
      {"wide mode", [&] { put("{}"); fs::permissions(file, fs::perms(0644)); }, StateLock::own,
       "{}", true},
      {"over the cap", [&] { put(big); }, StateLock::own, std::nullopt, true},
      {"caller's lock", [&] { put("{}"); hold(); }, StateLock::caller, "{}", true},
      {"no lock", [&] { put("{}"); }, StateLock::none, "{}", false},
      {"lock busy", [&] { put("{}"); hold(); }, StateLock::own, "{}", false},
      {"fifo", [&] { fs::create_directories(dir); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       StateLock::own, std::nullopt, false},
      {"link",
       [&] {
         test::write_file(dir / "real.json", "{}");
         fs::create_symlink("real.json", file);
       },
       StateLock::own, "{}", false},
      {"second name",
       [&] {
         put("{}");
         fs::create_hard_link(file, dir / "other.json");
       },
       StateLock::own, "{}", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    peer = -1;
    c.setup();
    const auto before = ino(file);
    const auto t0 = std::chrono::steady_clock::now();
    {
      StateUpdate u(file, c.lock);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.name;
      EXPECT_EQ(u.text(), c.text) << c.name;
      EXPECT_EQ(u.in_place(), c.in_place) << c.name;
      EXPECT_TRUE(u.rewrite(c.write)) << c.name;
      EXPECT_FALSE(u.in_place()) << c.name;
    }
    EXPECT_EQ(read_state_file(file), c.write) << c.name;
    EXPECT_EQ(mode(file), 0600u) << c.name;
    if (std::string_view(c.name) == "missing folder") {
      EXPECT_EQ(mode(dir), 0700u);
    }
    if (before != 0) {
      EXPECT_EQ(ino(file) == before, c.in_place) << c.name;
    }
    if (peer >= 0) ::close(peer);
  }
  // The link stays and its file is replaced; the other name keeps the bytes it had.
  EXPECT_EQ(read_state_file(dir / "other.json"), "{}");

  // A file the update may not make is not made, nor its folder.
  fs::remove_all(dir);
  {
    StateUpdate u(file, StateLock::own, StateCreate::never);
    EXPECT_TRUE(u.is_new());
  }
  EXPECT_FALSE(fs::exists(dir));
}

// A state that is not new never brings back a folder removed after it was read, on either road;
// in place the bytes go to the file that was read, which no name holds any more.
TEST(GuardStateFiles, AnUpdateNeverRemakesAFolderRemovedUnderIt) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "guard" / "f.json";
  for (StateLock lock : {StateLock::own, StateLock::none}) {
    test::write_file(file, "{}");
    StateUpdate u(file, lock);
    ASSERT_EQ(u.text(), "{}");
    fs::remove_all(tmp.path() / "guard");
    EXPECT_EQ(u.rewrite("{\"a\":1}").has_value(), lock == StateLock::own);
    EXPECT_FALSE(fs::exists(tmp.path() / "guard"));
  }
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
