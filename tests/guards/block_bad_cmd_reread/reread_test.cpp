/*
 * Checks two guards on file reads: one refuses to read again what the session has already read,
 * the other refuses the first whole read of a large session artifact. Both keep a record per
 * session under the state directory, so each call's answer depends on the calls before it. File
 * sizes and line spans are chosen to fall on either side of the guards' bounds.
 */
#include "guards/block_bad_cmd_reread/reread.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_reread {
namespace {

using test::GuardSession;
const std::optional<std::string> kSession = std::string("rr");

TEST(RereadGuard, SecondAndThirdWholeReadsRefusedThenAllowed) {
  GuardSession s;
  // 100 lines of 99 characters and a newline. The message says 9 kB because 10000 / 1024 is 9.8
  // and is cut, not rounded.
  std::string f = s.make_file("data.txt", 100);  // 10000 bytes
  nlohmann::ordered_json in{{"file_path", f}};
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  auto r = check_reread("Read", &in, kSession);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("[dorv reread-guard] data.txt (9 kB): the whole file is already in this "
                     "conversation (read just now)",
                     0),
            0u)
      << *r;
  // Two refusals are given for one version of the file; from the fourth read on the guard yields.
  EXPECT_TRUE(check_reread("Read", &in, kSession));
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  // An edit makes the file another version: allowed again.
  std::ofstream(f, std::ios::app) << "x";
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  // The new version has refusals of its own, although those of the old one were used up.
  EXPECT_TRUE(check_reread("Read", &in, kSession));
}

TEST(RereadGuard, RangesMergeAndCover) {
  GuardSession s;
  std::string f = s.make_file("big.txt", 400);
  // offset is the first line and limit the number of lines, so a read covers offset to offset +
  // limit - 1: 150 and 101 give 150-250.
  auto read = [&](int offset, int limit) {
    nlohmann::ordered_json in{{"file_path", f}, {"offset", offset}, {"limit", limit}};
    return check_reread("mcp.fs.read_file", &in, kSession);
  };
  EXPECT_EQ(read(1, 200), std::nullopt);
  EXPECT_EQ(read(150, 101), std::nullopt);  // 150-250 merges into 1-250
  EXPECT_EQ(read(251, 50), std::nullopt);   // adjacent: 1-300
  auto r = read(10, 5);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("lines 10-14 is already"), std::string::npos);
  // The file has 400 lines and only 1-300 are recorded, so a whole read still brings something
  // new. Once allowed it is recorded too, and the next one is refused.
  nlohmann::ordered_json whole{{"file_path", f}};
  EXPECT_EQ(check_reread("Read", &whole, kSession), std::nullopt);  // no span to the end
  EXPECT_TRUE(check_reread("Read", &whole, kSession));
}

TEST(RereadGuard, WhatIsNotTracked) {
  GuardSession s;
  // The bound is 8192 bytes, inclusive. Each line has a newline on top of its width: 81 * 101 =
  // 8181 is never tracked, 64 * 128 = 8192 is.
  std::string small = s.make_file("small.txt", 81, 100);  // 8181 bytes
  std::string exact = s.make_file("exact.txt", 64, 127);  // 8192 bytes
  nlohmann::ordered_json in_small{{"file_path", small}}, in_exact{{"file_path", exact}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check_reread("Read", &in_small, kSession), std::nullopt);
  EXPECT_EQ(check_reread("Read", &in_exact, kSession), std::nullopt);
  EXPECT_TRUE(check_reread("Read", &in_exact, kSession));
  // Only one of the two refusals is spent by now, so a plain repeat would still be refused. These
  // calls pass because of the tool, the missing session and the switch.
  EXPECT_EQ(check_reread("Bash", &in_exact, kSession), std::nullopt);
  EXPECT_EQ(check_reread("Read", &in_exact, std::nullopt), std::nullopt);
  // The value is trimmed and compared without regard to case.
  test::ScopedEnv off("DORV_REREAD_GUARD", " OFF ");
  EXPECT_EQ(check_reread("Read", &in_exact, kSession), std::nullopt);
}

TEST(RereadGuard, CorruptStateIsReplaced) {
  GuardSession s;
  std::string f = s.make_file("data.txt", 100);
  nlohmann::ordered_json in{{"file_path", f}};
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  // With its record unreadable the guard takes the next read for the first one and writes a good
  // record again, which the refusal after it proves.
  for (auto& e : std::filesystem::directory_iterator(s.state() / "reread-guard"))
    std::ofstream(e.path()) << "{not json";
  EXPECT_EQ(check_reread("Read", &in, kSession), std::nullopt);
  EXPECT_TRUE(check_reread("Read", &in, kSession));
}

TEST(PersistedReadGuard, FirstWholeReadOfAnArtifactIsRefusedOnce) {
  GuardSession s;
  std::string f = s.make_file(".claude/projects/x/tool-results/out.txt", 200);  // 20000 bytes
  nlohmann::ordered_json in{{"file_path", f}};
  auto r = check_persisted_read("Read", &in, kSession);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, persisted_read_message(f, 20000));
  EXPECT_NE(r->find("`out.txt` is a 19 KB session artifact"), std::string::npos);
  EXPECT_NE(r->find("re-sends all 19 KB"), std::string::npos);
  EXPECT_EQ(check_persisted_read("Read", &in, kSession), std::nullopt);
  nlohmann::ordered_json ranged{{"file_path", f}, {"offset", 1}};
  // A null limit counts as absent, so this is a whole read. It is still refused in this session
  // because the ranged read before it did not use up the one refusal.
  nlohmann::ordered_json null_range{{"file_path", f}, {"limit", nullptr}};
  EXPECT_EQ(check_persisted_read("Read", &ranged, std::string("other")), std::nullopt);
  EXPECT_TRUE(check_persisted_read("Read", &null_range, std::string("other")));
  // A day later the record is stale: refused again and dropped.
  EXPECT_TRUE(record_persisted_refusal(s.state(), "day", f, 1000));
  // False means the refusal is already on record and the read may pass. A record of exactly 86400
  // seconds still holds; one second more makes it stale.
  EXPECT_FALSE(record_persisted_refusal(s.state(), "day", f, 1000 + 86400));
  EXPECT_TRUE(record_persisted_refusal(s.state(), "day", f, 1000 + 86401));
  // The stale record was dropped and not renewed, so one second later there is again nothing on
  // record.
  EXPECT_TRUE(record_persisted_refusal(s.state(), "day", f, 1000 + 86402));
}

TEST(PersistedReadGuard, WhichPathsAreArtifacts) {
  GuardSession s;
  nlohmann::ordered_json in;
  // Each call makes a file at a path of its own and of the same 10000 bytes, so neither size nor
  // an earlier refusal sways the answer, only the path.
  auto refused = [&](const std::string& rel) {
    std::string f = s.make_file(rel, 100);
    in = {{"file_path", f}};
    return check_persisted_read("Read", &in, kSession).has_value();
  };
  // .dorv and tmp match in any case and need a scratchpad or tasks folder as well, on either side
  // of tmp. A file that is itself named tasks does not count as that folder.
  EXPECT_TRUE(refused(".DORV/tmp/run/scratchpad/notes.md"));
  EXPECT_TRUE(refused(".dorv/tasks/tmp/log.txt"));
  EXPECT_TRUE(refused(".Dorv/TMP/x/Tasks/log.txt"));
  EXPECT_FALSE(refused(".dorv/tmp/notes.md"));
  EXPECT_FALSE(refused(".dorv/tmp/tasks"));
  EXPECT_FALSE(refused(".claude/Tool-Results/out.txt"));
  EXPECT_FALSE(refused("tool-results/out.txt"));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_reread
