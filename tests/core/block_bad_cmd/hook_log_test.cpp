#include "core/block_bad_cmd/hook_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Even under umask 000, the hook's first log line on a fresh home leaves ~/.dorv and its
// folders, and the log, to the user alone.
TEST(HookLog, AFreshHomeGetsOwnerOnlyFoldersUnderAnyUmask) {
  dorv::test::TempDir tmp{"dorv-hook-log"};
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  dorv::test::ScopedEnv env("HOME", home.string());
  const mode_t old = ::umask(0);
  dorv::block_bad_cmd::append_hook_log("rm -rf build");
  ::umask(old);
  for (const auto& dir :
       {home / ".dorv", home / ".dorv" / "tools", home / ".dorv" / "tools" / "hooks"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log"), 0600u);
}

bool log_is_open(const fs::path& log) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == log) return true;
  }
  return false;
}

// Under a hold the log is opened once for every line of the decision, the lines keep their order,
// and the log is closed when the hold ends; without one nothing stays open.
TEST(HookLog, AHoldKeepsTheLogOpenUntilItEnds) {
  dorv::test::TempDir tmp{"dorv-hook-log-hold"};
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  dorv::test::ScopedEnv env("HOME", home.string());
  const fs::path log = fs::canonical(home) / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log";
  {
    dorv::block_bad_cmd::HookLogHold hold;
    dorv::block_bad_cmd::append_hook_log("first line");
    EXPECT_TRUE(log_is_open(log));
    dorv::block_bad_cmd::append_hook_log("second line");
  }
  EXPECT_FALSE(log_is_open(log));
  dorv::block_bad_cmd::append_hook_log("third line");
  EXPECT_FALSE(log_is_open(log));
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto a = text.find("first line"), b = text.find("second line"), c = text.find("third line");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each line is "[<unix secs>] pid=<pid> <text>\n", with or without a hold, and the hold's path is
// the one the log is found at.
TEST(HookLog, LinesKeepTheirLayout) {
  dorv::test::TempDir tmp{"dorv-hook-log-layout"};
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  dorv::test::ScopedEnv env("HOME", home.string() + "/");
  const fs::path log = home / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log";
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  dorv::block_bad_cmd::append_hook_log("alone");
  {
    dorv::block_bad_cmd::HookLogHold hold;
    EXPECT_EQ(dorv::block_bad_cmd::hook_log_file(), log.string());
    dorv::block_bad_cmd::append_hook_log("held one");
    dorv::block_bad_cmd::append_hook_log("");
  }
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string text = read_all(log);
  const std::string pid = " pid=" + std::to_string(::getpid()) + " ";
  std::size_t at = 0;
  for (const std::string want : {"alone", "held one", ""}) {
    ASSERT_EQ(text[at], '[') << text;
    const auto close = text.find(']', at);
    const long long secs = std::stoll(text.substr(at + 1, close - at - 1));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_EQ(text.substr(close + 1, pid.size()), pid);
    const auto start = close + 1 + pid.size();
    EXPECT_EQ(text.substr(start, want.size() + 1), want + "\n");
    at = start + want.size() + 1;
  }
  EXPECT_EQ(at, text.size());
}

// A log that reached its size limit becomes the one old generation (replacing the previous
// one) and the line starts a new log; a log just under the limit is appended to.
TEST(HookLog, AFullLogIsRotatedBeforeTheNextLine) {
  dorv::test::TempDir tmp{"dorv-hook-log-rotate"};
  const fs::path home = tmp.path() / "home";
  const fs::path dir = home / ".dorv" / "tools" / "hooks";
  fs::create_directories(dir);
  dorv::test::ScopedEnv env("HOME", home.string());
  const fs::path log = dir / "block-bad-cmd.log";
  const fs::path old = dir / "block-bad-cmd.log.1";
  const std::string under(dorv::block_bad_cmd::kHookLogRotateBytes - 1, 'u');
  std::ofstream(log, std::ios::binary) << under;
  std::ofstream(old, std::ios::binary) << "older";
  dorv::block_bad_cmd::append_hook_log("kept in place");
  EXPECT_EQ(read_all(old), "older");
  const std::string grown = read_all(log);
  EXPECT_EQ(grown.substr(0, under.size()), under);
  EXPECT_NE(grown.find("kept in place"), std::string::npos);

  dorv::block_bad_cmd::append_hook_log("after rotation");
  EXPECT_EQ(read_all(old), grown);
  const std::string fresh = read_all(log);
  EXPECT_EQ(fresh.front(), '[');
  EXPECT_NE(fresh.find("pid="), std::string::npos);
  EXPECT_EQ(fresh.substr(fresh.size() - 15), "after rotation\n");
  EXPECT_EQ(mode_of(log), 0600u);
}

}  // namespace
