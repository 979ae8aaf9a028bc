// The session scratch size cap over a real scratch tree: units, order, the spared and the evicted.
#include "gc/rm_tool/session_tmp_cap.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::rm_tool;
using dorv::gc::cli::format_tmp_cap_summary;

// A fixed clock makes the ages exact to the second, so a unit can sit one second inside the idle
// period.
constexpr std::int64_t kNow = 1'800'000'000;

// Gives p and what lies below it the same modification time, so the newest time in the tree is t.
// Links are stamped themselves and not followed, which keeps their targets' times untouched.
void touch_tree(const fs::path& p, std::int64_t t) {
  std::vector<fs::path> all{p};
  if (fs::is_directory(fs::symlink_status(p)))
    for (auto& e : fs::recursive_directory_iterator(p)) all.push_back(e.path());
  for (const auto& q : all) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, q.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << q;
  }
}

// The stamping must come last, since creating the data file renews the folder's time. The stream
// is a temporary, so it is flushed and closed before touch_tree runs.
fs::path unit(const fs::path& p, std::size_t bytes, std::int64_t t) {
  fs::create_directories(p);
  std::ofstream(p / "data", std::ios::binary) << std::string(bytes, 'x');
  touch_tree(p, t);
  return p;
}

// Both lists are present but empty: liveness is known and nobody is alive. An absent list would
// mean unknown and block eviction.
dorv::rm_tool::LivenessReferences nobody_alive() {
  return {std::set<std::string>{}, std::vector<fs::path>{}};
}

// dir must stay the first member, because state and root are built from it. The state folder lies
// beside tmp, so the audit log adds nothing to the measured size.
struct Scratch {
  dorv::test::TempDir dir{"tmp-cap"};
  dorv::test::ScopedEnv state{"DORV_DAEMON_STATE_DIR", (dir.path() / "state").string()};
  fs::path root = dir.path() / "tmp";
};

}  // namespace

TEST(SessionTmpCap, UnitsAreTheThirdLevelAndWhatIsNotAFolderAbove) {
  Scratch s;
  unit(s.root / "a" / "b" / "c", 10, kNow);
  // Folders below the third level belong to a/b/c and must not show up as units of their own.
  fs::create_directories(s.root / "a" / "b" / "c" / "deep" / "deeper");
  std::ofstream(s.root / "loose") << "12";
  fs::create_directories(s.root / "a");
  std::ofstream(s.root / "a" / "file") << "123";
  // A link to a folder counts as a unit where it stands and is not descended into, even above the
  // third level.
  fs::create_directory_symlink(s.dir.path(), s.root / "a" / "link");
  std::vector<std::string> names;
  for (const auto& c : collect_cap_candidates(s.root))
    names.push_back(c.path.lexically_relative(s.root).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c", "a/file", "a/link", "loose"}));
  // A tree over the entry budget has no newest time.
  EXPECT_FALSE(size_and_newest_mtime(s.root / "a" / "b" / "c", 2).second);
  EXPECT_TRUE(size_and_newest_mtime(s.root / "a" / "b" / "c").second);
}

TEST(SessionTmpCap, EvictsTheOldestIdleUnitsUntilItFits) {
  Scratch s;
  const auto old = unit(s.root / "sess" / "x" / "old", 100, kNow - 10 * kTmpUnitIdleSecs);
  const auto older = unit(s.root / "sess" / "x" / "older", 100, kNow - 20 * kTmpUnitIdleSecs);
  // One second short of the idle period, so this unit may not be evicted however large the excess.
  const auto recent = unit(s.root / "sess" / "x" / "recent", 100, kNow - kTmpUnitIdleSecs + 1);
  const auto used = unit(s.root / "live" / "x" / "used", 100, kNow - 30 * kTmpUnitIdleSecs);
  const auto refs = [&] {
    auto r = nobody_alive();
    r.process_paths->push_back(used);  // a running process works in it
    return r;
  };

  // At the cap exactly: nothing happens; a cap of 0 is off.
  auto at_cap = enforce_session_tmp_cap_at(s.root, 400, kNow, false, refs);
  EXPECT_EQ(at_cap.outcome.evicted, 0u);
  EXPECT_EQ(at_cap.measured_bytes, 400u);  // the walk sizes the root for the usage refresh
  EXPECT_EQ(enforce_session_tmp_cap_at(s.root, 0, kNow, false, refs).outcome.total_bytes, 0u);

  // Against a cap of 250, removing one unit leaves 300 and removing two leaves 200, so two must
  // go. A dry run reports those two but leaves the measured size at 400 and writes no audit log.
  auto dry = enforce_session_tmp_cap_at(s.root, 250, kNow, true, refs);
  EXPECT_EQ(dry.measured_bytes, 400u);
  EXPECT_EQ(dry.outcome.evicted, 2u);
  EXPECT_EQ(dry.outcome.reclaimed_bytes, 200u);
  EXPECT_TRUE(fs::exists(older));
  EXPECT_FALSE(fs::exists(s.dir.path() / "state" / "gc-audit.jsonl"));

  // The used unit is the oldest, but it is passed over as live and the walk goes on to older and
  // old. total_bytes is the size before eviction, measured_bytes the size after it.
  auto wet = enforce_session_tmp_cap_at(s.root, 250, kNow, false, refs);
  EXPECT_EQ(wet.outcome.total_bytes, 400u);
  EXPECT_EQ(wet.measured_bytes, 200u);
  EXPECT_EQ(wet.outcome.evicted, 2u);
  EXPECT_EQ(wet.outcome.kept_live, 1u);  // the used one, oldest of all
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(used));
  const auto audit = dorv::test::slurp(s.dir.path() / "state" / "gc-audit.jsonl");
  EXPECT_NE(audit.find("\"site\":\"gc.session-tmp-cap\""), std::string::npos) << audit;
  EXPECT_NE(audit.find(older.string()), std::string::npos);
}

TEST(SessionTmpCap, NothingGoesWhileLivenessCannotBeTold) {
  Scratch s;
  const auto old = unit(s.root / "sess" / "x" / "old", 100, kNow - 10 * kTmpUnitIdleSecs);
  auto r = enforce_session_tmp_cap_at(s.root, 10, kNow, false, [] {
    auto refs = nobody_alive();
    // Dropping the list, instead of leaving it empty, turns "no process uses this" into "not
    // known".
    refs.process_paths.reset();
    return refs;
  });
  // The unit is long idle and the tree is far over the cap of 10, yet it is kept and counted as
  // unknown, not as live.
  EXPECT_EQ(r.outcome.kept_unknown, 1u);
  EXPECT_EQ(r.outcome.liveness_unavailable,
            std::optional<std::string>("process cwd/environment references unavailable"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_NE(format_tmp_cap_summary(r.outcome).find("Eviction blocked"), std::string::npos);
}

TEST(SessionTmpCapEvent, FieldsInTheirOrder) {
  dorv::gc::cli::TmpCapOutcome o;
  o.total_bytes = 9;
  o.cap = 5;
  o.evicted = 2;
  o.reclaimed_bytes = 4;
  o.kept_live = 1;
  o.kept_unknown = 3;
  o.failed = 1;
  auto f = dorv::rm_tool::cap_event_fields(o);
  std::string keys;
  // The pairs are joined in sequence, so a changed order fails as surely as a changed value. An
  // unset reason keeps its place as null, which is why index 6 below is fixed.
  for (const auto& [k, v] : f) keys += k + "=" + v.dump() + " ";
  EXPECT_EQ(keys,
            "total_bytes=9 cap=5 evicted=2 reclaimed_bytes=4 kept_live=1 kept_unknown=3 "
            "liveness_unavailable=null failed=1 ");
  o.liveness_unavailable = "process table unreadable";
  EXPECT_EQ(dorv::rm_tool::cap_event_fields(o)[6].second, "process table unreadable");
}
