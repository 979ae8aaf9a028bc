#include "guards/block_bad_cmd_hop/file_hop.hpp"

#include <gtest/gtest.h>

#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_hop {
namespace {

using test::GuardSession;
const std::optional<std::string> kSession = std::string("s-1");

TEST(FileHopGuard, SeventhReadOfOneFileIsRefusedAndKeepsBeingRefused) {
  GuardSession s;
  const std::string big = s.make_file("big.rs", 200);
  auto input = GuardSession::bash("cat big.rs");
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(check_file_hop("Bash", &input, kSession, s.cwd()), std::nullopt) << i;
  auto seventh = check_file_hop("Bash", &input, kSession, s.cwd());
  ASSERT_TRUE(seventh);
  EXPECT_EQ(*seventh, file_hop_message(big, 7, 6));
  EXPECT_NE(seventh->find("read `" + big + "` through the shell 7 times (limit 6 per file)"),
            std::string::npos);
  EXPECT_EQ(check_file_hop("Bash", &input, kSession, s.cwd()), file_hop_message(big, 8, 6));
  // The escape word is not counted; another session has its own count.
  auto escaped = GuardSession::bash("DORV_ALLOW_FILE_HOPS=1 cat big.rs");
  EXPECT_EQ(check_file_hop("Bash", &escaped, kSession, s.cwd()), std::nullopt);
  EXPECT_EQ(check_file_hop("Bash", &input, std::string("s-2"), s.cwd()), std::nullopt);
  // One state file per session, named by the full digest.
  EXPECT_EQ(s.files_in("file-hop-guard"), 2u);
  EXPECT_TRUE(std::filesystem::exists(block_bad_cmd_state_files::session_state_path(
      s.state(), "file-hop-guard", "dorv-file-hop-guard-v1", "s-1")));
}

TEST(FileHopGuard, WindowRestartsAfterNineHundredSeconds) {
  GuardSession s;
  const std::string big = s.make_file("big.rs", 200);
  const std::uint64_t t0 = 1'700'000'000;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(record_file_hops(s.state(), "s", {big}, t0 + i, 6), std::nullopt);
  // Exactly 900 seconds continues the run; 901 restarts it.
  auto r = record_file_hops(s.state(), "s", {big}, t0 + 5 + 900, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(record_file_hops(s.state(), "s", {big}, t0 + 5 + 900 + 901, 6), std::nullopt);
  EXPECT_EQ(record_file_hops(s.state(), "", {big}, t0, 0), std::nullopt);
}

TEST(FileHopGuard, WhichWordsCount) {
  GuardSession s;
  const std::string a = s.make_file("a.rs", 100), b = s.make_file("b.rs", 100);
  s.make_file("small.rs", 10);
  s.make_file("notes.txt", 200);
  test::ScopedEnv limit("DORV_FILE_HOP_LIMIT", "1");
  auto call = [&](std::string_view cmd, std::string session) {
    auto in = GuardSession::bash(cmd);
    return check_file_hop("Bash", &in, session, s.cwd());
  };
  // Both files are counted; the report names the first over the limit.
  EXPECT_EQ(call("cat a.rs b.rs", "1"), std::nullopt);
  EXPECT_EQ(call("head b.rs", "1"), file_hop_message(b, 2, 1));
  // Merged duplicates, redirects, non-readers, in-place sed, small and other files.
  EXPECT_EQ(call("cat a.rs; head a.rs", "2"), std::nullopt);
  EXPECT_EQ(call("cat a.rs ./a.rs", "3"), file_hop_message(a, 2, 1));
  EXPECT_EQ(call("cat > copy.rs a.rs", "4"), std::nullopt);
  EXPECT_EQ(call("cat > copy.rs a.rs", "4"), std::nullopt);
  for (const char* c : {"grep -n fn a.rs", "sed -i s/a/b/ a.rs", "cat small.rs", "cat notes.txt",
                        "cat missing.rs"}) {
    EXPECT_EQ(call(c, "5"), std::nullopt) << c;
    EXPECT_EQ(call(c, "5"), std::nullopt) << c;
  }
  EXPECT_EQ(call("echo cat a.rs", "6"), std::nullopt);
  EXPECT_EQ(call("echo cat a.rs", "6"), file_hop_message(a, 2, 1));
  // Tools other than the plain shell tool and calls without a session are never counted.
  auto in = GuardSession::bash("cat a.rs");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(check_file_hop("exec_command", &in, std::string("7"), s.cwd()), std::nullopt);
    EXPECT_EQ(check_file_hop("Bash", &in, std::nullopt, s.cwd()), std::nullopt);
  }
  test::ScopedEnv off("DORV_FILE_HOP_LIMIT", "0");
  EXPECT_EQ(call("cat a.rs", "1"), std::nullopt);
}

// A reader reached through a path, a wrapper or a later segment, and a file named with quotes,
// is counted like a plain one.
TEST(FileHopGuard, ReadersBehindPathsAndWrappersCount) {
  GuardSession s;
  const std::string a = s.make_file("a.rs", 100);
  test::ScopedEnv limit("DORV_FILE_HOP_LIMIT", "1");
  int n = 0;
  for (const char* c : {"/usr/bin/cat a.rs", "sudo head -n 5 a.rs", "env X=1 tail a.rs",
                        "ls src && less 'a.rs'", "echo x | nl \"a.rs\"", "xargs bat a.rs"}) {
    auto in = GuardSession::bash(c);
    const std::string session = "w" + std::to_string(n++);
    EXPECT_EQ(check_file_hop("Bash", &in, session, s.cwd()), std::nullopt) << c;
    EXPECT_EQ(check_file_hop("Bash", &in, session, s.cwd()), file_hop_message(a, 2, 1)) << c;
  }
}

TEST(FileHopGuard, KeepsThirtyTwoFiles) {
  GuardSession s;
  std::vector<std::string> files;
  for (int i = 0; i < 33; ++i) files.push_back("/f" + std::to_string(i));
  for (int i = 0; i < 33; ++i) record_file_hops(s.state(), "s", {files[i]}, 1000 + i, 6);
  // The oldest file was forgotten: it starts again at 1 while the others continue.
  test::ScopedEnv dummy("X", std::nullopt);
  EXPECT_EQ(record_file_hops(s.state(), "s", {files[0]}, 1100, 1), std::nullopt);
  auto r = record_file_hops(s.state(), "s", {files[5]}, 1100, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_hop
