// Low-space mode against real folders: the log links, the cap, the owner-only logs folder and the
// watcher that keeps it trimmed.
#include "settings/low_space_mode/low_space_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::low_space_mode;
using namespace std::chrono_literals;

void write(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

}  // namespace

TEST(LowSpaceRedirect, EachSourceShapeAsItShould) {
  dorv::test::TempDir dir("low-space");
  const fs::path logs = dir.path() / "logs", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::variant<bool, std::string> expected;
  };
  const auto refused = [](const fs::path& src, std::string_view what) {
    return std::variant<bool, std::string>(src.string() + std::string(what));
  };
  const fs::path base = dir.path() / "home";
  std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, true},
      {"empty", [](const fs::path& s) { fs::create_directories(s); }, true},
      {"full", [](const fs::path& s) { write(s / "old.log", 3); },
       refused(base / "full", " already holds logs")},
      {"mine",
       [&](const fs::path& s) {
         fs::create_directories(s.parent_path());
         fs::create_directories(logs / "mine");
         fs::create_directory_symlink(logs / "mine", s);
       },
       false},
      {"other",
       [&](const fs::path& s) {
         fs::create_directories(s.parent_path());
         fs::create_directory_symlink(elsewhere, s);
       },
       refused(base / "other", " already links elsewhere")},
      {"dangling",
       [&](const fs::path& s) {
         fs::create_directories(s.parent_path());
         fs::create_directory_symlink(dir.path() / "nowhere", s);
       },
       true},
      {"file", [](const fs::path& s) { write(s, 1); },
       refused(base / "file", " is not a directory")},
  };
  for (const auto& c : cases) {
    const fs::path source = base / c.name;
    c.make(source);
    EXPECT_EQ(redirect_log_dir(source, logs / c.name), c.expected) << c.name;
    if (std::holds_alternative<bool>(c.expected)) {
      EXPECT_TRUE(fs::is_symlink(source)) << c.name;
      EXPECT_EQ(fs::read_symlink(source), logs / c.name) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(base / "full" / "old.log"));
}

TEST(LowSpacePurge, OldestFirstDownToHalfTheCap) {
  dorv::test::TempDir dir("low-space");
  const fs::path logs = dir.path() / "logs";
  const auto at = [&](const fs::path& p, int age_secs) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
  };
  write(logs / "a" / "oldest", 40);
  at(logs / "a" / "oldest", 100);
  write(logs / "same-big", 30);
  write(logs / "same-small", 20);
  const auto same = fs::file_time_type::clock::now() - 50s;
  fs::last_write_time(logs / "same-big", same);
  fs::last_write_time(logs / "same-small", same);
  write(logs / "new", 10);
  at(logs / "new", 1);
  // A linked folder is neither entered nor counted.
  write(dir.path() / "outside" / "big", 1000);
  fs::create_directory_symlink(dir.path() / "outside", logs / "link");

  EXPECT_EQ(purge_oldest_logs(logs, 100), 0u);  // exactly at the cap: nothing
  // Over a cap of 90: down to at most 45, oldest first, the smaller of equal times first.
  EXPECT_EQ(purge_oldest_logs(logs, 90), 60u);
  EXPECT_FALSE(fs::exists(logs / "a" / "oldest"));
  EXPECT_FALSE(fs::exists(logs / "same-small"));
  EXPECT_TRUE(fs::exists(logs / "same-big"));
  EXPECT_TRUE(fs::exists(logs / "new"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "big"));
}

TEST(LowSpaceLogsFolder, OnlyAnOwnerOnlyFolderOfThisUser) {
  dorv::test::TempDir dir("low-space");
  const fs::path agent = dir.path() / "dorv-claude-home-x";
  fs::create_directories(agent);
  fs::permissions(agent, fs::perms::owner_all, fs::perm_options::replace);
  auto logs = private_logs_folder(agent);
  ASSERT_TRUE(std::holds_alternative<fs::path>(logs)) << std::get<std::string>(logs);
  struct stat st {};
  ASSERT_EQ(::lstat((agent / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A logs folder planted as a link, or a home others may write, is refused.
  fs::remove(agent / "logs");
  fs::create_directories(dir.path() / "planted");
  fs::create_directory_symlink(dir.path() / "planted", agent / "logs");
  EXPECT_TRUE(std::holds_alternative<std::string>(private_logs_folder(agent)));
  fs::remove(agent / "logs");
  fs::permissions(agent, fs::perms::all, fs::perm_options::replace);
  auto shared = private_logs_folder(agent);
  ASSERT_TRUE(std::holds_alternative<std::string>(shared));
  EXPECT_NE(std::get<std::string>(shared).find("writable by other users"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent / "logs"));
}

TEST(LowSpaceMode, EnteringLinksTheLogsAndTheWatcherTrimsThem) {
  dorv::test::TempDir dir("low-space");
  const fs::path home = dir.path() / "home", agent = dir.path() / "dorv-claude-home-y";
  fs::create_directories(agent);
  fs::permissions(agent, fs::perms::owner_all, fs::perm_options::replace);
  write(home / ".claude" / "debug" / "keep.log", 1);  // holds logs: stays in place
  auto watcher = enter_low_space_mode_at(home, agent);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(fs::read_symlink(home / ".dorv" / "state" / "logs"), agent / "logs" / "dorv-logs");
  EXPECT_EQ(fs::read_symlink(home / ".dorv" / "state" / "verbose"),
            agent / "logs" / "dorv-verbose");
  EXPECT_FALSE(fs::is_symlink(home / ".claude" / "debug"));

  // Logs past the cap arriving in one move (one event, so the throttle cannot hide the second
  // file) are trimmed by the watcher.
  const fs::path stage = dir.path() / "stage";
  write(stage / "old.log", kLogCapBytes / 2 + 2);
  fs::last_write_time(stage / "old.log", fs::file_time_type::clock::now() - 1h);
  write(stage / "new.log", kLogCapBytes / 2 - 1);
  ASSERT_TRUE(dorv::test::eventually([&] { return watcher->watching(); }, 60s));
  fs::rename(stage, home / ".dorv" / "state" / "logs" / "batch");
  EXPECT_TRUE(dorv::test::eventually(
      [&] { return !fs::exists(agent / "logs" / "dorv-logs" / "batch" / "old.log"); }, 60s));
  EXPECT_TRUE(fs::exists(agent / "logs" / "dorv-logs" / "batch" / "new.log"));
  EXPECT_TRUE(dorv::test::eventually([&] { return watcher->purges() >= 1; }, 60s));
  watcher.reset();  // stops and joins the watcher
}
