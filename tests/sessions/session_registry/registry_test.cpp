// The session registry over real SQLite files and real processes: paths, the stored row form, the
// liveness rule, the time-limited lock, the instance cap and the bounded unregistration.
#include "sessions/session_registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/sqlite_db.hpp"
#include "test_support/temp_dir.hpp"

namespace reg = dorv::session_registry;
namespace fs = std::filesystem;
using dorv::test::ScopedEnv;
using dorv::test::TempDir;

namespace {

// A child that runs until killed, for a live process id other than ours.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::uint32_t dead_pid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

void plant(const fs::path& db, std::uint32_t pid, const std::string& value) {
  auto d = dorv::sqlite_db::Database::open(db);
  ASSERT_TRUE(d);
  auto st = d->prepare("INSERT OR REPLACE INTO sessions (key, value) VALUES (?, ?)");
  ASSERT_TRUE(st);
  st->bind(1, static_cast<std::int64_t>(pid)).bind_blob(2, value);
  ASSERT_TRUE(st->step());
}

std::string row_for(std::uint64_t start) {
  return reg::encode_row({start, 5, std::nullopt, std::nullopt, "/w"});
}

class Registry : public testing::Test {
 protected:
  TempDir dir_;
  fs::path db_ = dir_.path() / "reg" / "sessions.redb";
  ScopedEnv db_env_{"DORV_SESSION_DB", db_.string()};
  ScopedEnv lock_env_{"DORV_SESSION_LOCK", std::nullopt};
  ScopedEnv max_{"DORV_MAX_INSTANCES", std::nullopt};
  ScopedEnv warn_{"DORV_WARN_INSTANCES", std::nullopt};
};

}  // namespace

TEST(SessionRegistryPaths, FollowTheVariablesAndTheDataFolder) {
  TempDir dir;
  {
    ScopedEnv db("DORV_SESSION_DB", "plain.redb");
    ScopedEnv lock("DORV_SESSION_LOCK", std::nullopt);
    EXPECT_EQ(reg::lock_path().value(), fs::path(".") / "sessions.lock");
  }
  {
    ScopedEnv db("DORV_SESSION_DB", "/x/y/s.redb");
    ScopedEnv lock("DORV_SESSION_LOCK", "/elsewhere/l");
    EXPECT_EQ(reg::lock_path().value(), fs::path("/elsewhere/l"));
  }
  ScopedEnv db("DORV_SESSION_DB", std::nullopt);
  ScopedEnv lock("DORV_SESSION_LOCK", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(reg::db_path().value(), dir.path() / "dorv" / "sessions.redb");
  EXPECT_EQ(reg::lock_path().value(), dir.path() / "dorv" / "sessions.lock");
  const reg::SessionDbError none{reg::SessionDbError::Kind::NoDefaultPath, {}};
  EXPECT_EQ(none.message(), "no default session-db path could be resolved");
}

TEST(SessionRegistryRows, AreCompactInKeyOrderAndReadStrictly) {
  EXPECT_EQ(
      reg::encode_row({7, -1, "b", std::nullopt, "c\"d"}),
      R"({"process_start":7,"started_unix":-1,"backend":"b","launch_mode":null,"cwd":"c\"d"})");
  auto r = reg::decode_row(R"( {"cwd":"w","started_unix":3,"extra":[1]} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->process_start, 0u);
  EXPECT_EQ(r->cwd, std::optional<std::string>("w"));
  EXPECT_FALSE(r->backend);
  for (const char* bad : {R"({"process_start":1})", R"({"started_unix":1,"started_unix":2})",
                          R"({"started_unix":"1"})", R"({"started_unix":1} x)", "not json"})
    EXPECT_FALSE(reg::decode_row(bad)) << bad;
}

TEST_F(Registry, OpenPreparesTheTablesAndKeepsAnotherSchemaVersion) {
  { ASSERT_TRUE(reg::SessionRegistry::open(db_, reg::pid_is_running)); }
  auto d = dorv::sqlite_db::Database::open(db_);
  ASSERT_TRUE(d);
  auto st = d->prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int(0), 1);
  ASSERT_TRUE(d->exec("UPDATE meta SET value = 7"));
  { ASSERT_TRUE(reg::SessionRegistry::open(db_, reg::pid_is_running)); }
  auto again = d->prepare("SELECT value FROM meta");
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->column_int(0), 7);
}

TEST_F(Registry, ARowLivesAsLongAsItsHandleUnlessKept) {
  const auto me = reg::current_session("b", "pty");
  {
    auto r = reg::SessionRegistry::open(db_, reg::pid_is_running);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->register_session(me));
    ASSERT_TRUE(r->register_session(me));  // replaces, never adds
    EXPECT_EQ(r->count().value(), 1u);
  }
  auto r = reg::SessionRegistry::open(db_, reg::pid_is_running);
  EXPECT_EQ(r->count().value(), 0u) << "a released handle removes its own row";
  ASSERT_TRUE(r->register_session(me));
  r->keep_row();
  auto live = r->live_sessions().value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], me);
  ASSERT_TRUE(r->unregister());
  EXPECT_EQ(r->count().value(), 0u);
}

TEST_F(Registry, PruningJudgesRowsByProcessIdentity) {
  Sleeper other;
  const auto gone = dead_pid();
  { ASSERT_TRUE(reg::SessionRegistry::open(db_, reg::pid_is_running)); }
  const auto own = static_cast<std::uint32_t>(::getpid());
  plant(db_, own, row_for(reg::live_process_start_time(own).value() + 10'000'000));
  plant(db_, static_cast<std::uint32_t>(other.pid), row_for(0));
  plant(db_, gone, "not json");
  auto r = reg::SessionRegistry::open(db_, reg::pid_is_running);
  EXPECT_EQ(r->count().value(), 3u) << "unreadable rows are counted";
  auto live = r->live_sessions().value();
  ASSERT_EQ(live.size(), 1u) << "the reused id and the unreadable row are not live";
  EXPECT_EQ(live[0].pid, static_cast<std::uint32_t>(other.pid));
  EXPECT_EQ(r->prune_dead().value(), 2u);
  EXPECT_EQ(r->count().value(), 1u);
  EXPECT_EQ(r->prune_dead().value(), 0u);
}

TEST_F(Registry, TheLockWaitsForItsHolderButNotForever) {
  const fs::path lock = dir_.path() / "l" / "sessions.lock";
  auto first = reg::acquire_lock(lock);
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  auto timed_out = reg::acquire_lock(lock, std::chrono::milliseconds(150));
  ASSERT_FALSE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_NE(timed_out.error().message().find("session-db I/O error: lock_exclusive:"),
            std::string::npos)
      << timed_out.error().message();
  std::jthread release([held = std::move(*first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto drop = std::move(held);
  });
  EXPECT_TRUE(reg::acquire_lock(lock, std::chrono::seconds(5)));
}

TEST_F(Registry, LimitsComeFromTheVariables) {
  struct Case {
    std::optional<std::string> max, warn;
    reg::InstanceLimits want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {32, 16}},
      {" +10 ", std::nullopt, {10, 5}},
      {"-1", std::nullopt, {32, 16}},
      {"many", std::nullopt, {32, 16}},
      {"1", std::nullopt, {1, 0}},
      {"0", std::nullopt, {0, 0}},
      {std::nullopt, "0", {32, 0}},
      {std::nullopt, "50", {32, 32}},
      {"+", std::nullopt, {32, 16}},
      {"99999999999999999999", std::nullopt, {32, 16}},
  };
  for (const auto& c : cases) {
    ScopedEnv m("DORV_MAX_INSTANCES", c.max);
    ScopedEnv w("DORV_WARN_INSTANCES", c.warn);
    EXPECT_EQ(reg::instance_limits(), c.want) << c.max.value_or("-") << "/" << c.warn.value_or("-");
  }
}

TEST_F(Registry, TheCapCountsOnlyLiveOthers) {
  Sleeper a, b;
  { ASSERT_TRUE(reg::SessionRegistry::open(db_, reg::pid_is_running)); }
  plant(db_, static_cast<std::uint32_t>(a.pid), row_for(0));
  plant(db_, static_cast<std::uint32_t>(b.pid), row_for(0));
  plant(db_, dead_pid(), row_for(0));
  using L = reg::RegistrationOutcome::Level;
  struct Case {
    reg::InstanceLimits limits;
    L level;
    bool registered;
  };
  for (const Case& c : {Case{{3, 1}, L::Warn, true}, Case{{3, 0}, L::Within, true},
                        Case{{2, 1}, L::Refused, false}, Case{{0, 0}, L::Within, true}}) {
    auto out = reg::register_with_limits(c.limits, reg::current_session(std::nullopt, {}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->level, c.level);
    EXPECT_EQ(out->count, 2u) << "the dead row is pruned before counting";
    EXPECT_EQ(out->registered, c.registered);
    ASSERT_TRUE(reg::unregister_at(reg::lock_path().value(), db_));
  }
  auto pairs = reg::list_registered_sessions().value();
  EXPECT_EQ(pairs.size(), 2u);
}

TEST_F(Registry, TheLaunchIsRefusedAtTheCap) {
  Sleeper a;
  { ASSERT_TRUE(reg::SessionRegistry::open(db_, reg::pid_is_running)); }
  plant(db_, static_cast<std::uint32_t>(a.pid), row_for(0));
  ScopedEnv m("DORV_MAX_INSTANCES", "1");
  testing::internal::CaptureStderr();
  auto refused = reg::register_current_session();
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_NE(err.find("error: 1 live dorv sessions exceed the cap of 1. Refusing to launch"),
            std::string::npos)
      << err;
}

TEST_F(Registry, ADamagedDatabaseLetsTheLaunchGoOnUnregistered) {
  fs::create_directories(db_.parent_path());
  std::ofstream(db_) << std::string(4096, 'x');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reg::register_current_session().value());
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[dorv] warning: could not open session registry: session-db error: "),
            std::string::npos)
      << err;
}

TEST_F(Registry, UnregisteringIsBoundedAndTheRowGoesOnceTheLockFrees) {
  ASSERT_TRUE(reg::register_with_limits({0, 0}, reg::current_session(std::nullopt, {})));
  auto held = reg::acquire_lock(reg::lock_path().value());
  ASSERT_TRUE(held);
  auto r = reg::unregister_with_timeout(std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "session-db I/O error: session unregister exceeded 1s; leaving the row for the next GC");
  { auto drop = std::move(*held); }
  for (int i = 0; i < 200 && !reg::list_registered_sessions().value().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(reg::list_registered_sessions().value().empty());
  ASSERT_TRUE(reg::register_with_limits({0, 0}, reg::current_session(std::nullopt, {})));
  EXPECT_TRUE(reg::unregister_with_timeout(std::chrono::seconds(2)));
  EXPECT_TRUE(reg::list_live_sessions().value().empty());
}

TEST_F(Registry, ListingsOfAMissingDatabaseCreateNothing) {
  EXPECT_TRUE(reg::list_registered_sessions().value().empty());
  EXPECT_TRUE(reg::list_live_sessions().value().empty());
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_FALSE(fs::exists(db_.parent_path()));
}
