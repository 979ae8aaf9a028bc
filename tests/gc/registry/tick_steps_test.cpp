// The GC tick's registry and session-record steps against a real registry file and real folders.
#include "gc/gc/registry/tick_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/gc/delete_audit.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = dorv::gc::registry;
using namespace dorv::gc::registry;
using dorv::test::TempDir;
using dorv::test::TempHome;

// A fixed present, passed into the steps and used for the file times, so ages can be set to the
// exact second.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint32_t kDeadPid = 4294967;  // above any pid_max

// Sets the access and modification times to the same second, on a link itself rather than its
// target. A failed assertion here returns from this helper only and is recorded as a failure; the
// calling test goes on.
void set_mtime(const fs::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Collects the lines a step reports. The callback keeps a pointer to this object, so the object
// must stay in place and outlive each use of it.
struct Notes {
  std::vector<std::string> lines;
  TickNote fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

}  // namespace

TEST(GcTickSteps, LedgerExpiryAndDanglingRows) {
  TempDir dir("gc-tick");
  auto db = reg::open_registry(dir.path() / "data.redb");
  ASSERT_TRUE(db) << db.error().message();
  const auto ledger = [](std::string path, std::int64_t at) {
    return reg::CreatedEntry{
        "s1",         std::move(path), reg::CreatedEntryKind::dir, "agent", at, std::nullopt,
        std::nullopt, std::nullopt};
  };
  // The two rows lie one second on either side of the age limit, so exactly one of them expires.
  ASSERT_TRUE(reg::insert_created_entry(*db, ledger("/old", kNow - kLedgerMaxAgeSecs - 1)));
  ASSERT_TRUE(reg::insert_created_entry(*db, ledger("/new", kNow - kLedgerMaxAgeSecs + 1)));
  Notes notes;
  EXPECT_EQ(expire_creation_ledger(*db, kNow, notes.fn()), 1u);
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_EQ(notes.lines[0], "gc tick: expired 1 creation-ledger row(s)");
  EXPECT_EQ(expire_creation_ledger(*db, kNow, notes.fn()), 0u);
  EXPECT_EQ(notes.lines.size(), 1u);  // nothing expired: no line

  // A missing path is forgotten; a present one, and a dangling link, stay.
  const fs::path here = dir.path() / "here", gone = dir.path() / "gone", link = dir.path() / "link";
  fs::create_directories(here);
  fs::create_symlink(dir.path() / "nowhere", link);
  for (const auto& [kind, path] :
       std::vector<std::pair<std::string, fs::path>>{{"worktree", here},
                                                     {"worktree", gone},
                                                     {"extern-repo", link},
                                                     {"sibling-clone", gone},
                                                     {"trash", gone}})
    ASSERT_TRUE(reg::insert_tracked_entry(*db, kind, path.string(), std::nullopt, std::nullopt,
                                          std::nullopt, kNow));
  notes.lines.clear();
  // Two rows go, the worktree and the sibling clone, both naming the same missing path. The trash
  // row with that path is not counted.
  EXPECT_EQ(forget_dangling_rows(*db, notes.fn()), 2u);
  EXPECT_EQ(notes.lines.back(), "gc tick: forgot 2 dangling row(s)");
  auto rows = reg::list_tracked_entries(*db, std::nullopt);
  ASSERT_TRUE(rows);
  std::vector<std::string> left;
  for (const auto& r : *rows) left.push_back(r.kind + ":" + fs::path(r.path).filename().string());
  std::sort(left.begin(), left.end());
  // Trash rows are the trash reap's business, not this sweep's.
  EXPECT_EQ(left, (std::vector<std::string>{"extern-repo:link", "trash:gone", "worktree:here"}));
}

TEST(GcTickSteps, DeadSessionRecordsRetireAndOldTombstonesGo) {
  TempHome home;
  TempDir dir("gc-sessions");
  const fs::path sessions = dir.path() / "sessions";
  fs::create_directories(sessions);
  // What the step learns about each record comes from this map, keyed by file name, and not from
  // the files, which hold just `{}`.
  std::map<std::string, SessionRecordFacts> facts;
  const auto record = [&](const std::string& id, SessionRecordFacts f, std::int64_t mtime) {
    std::ofstream(sessions / (id + ".json")) << "{}";
    set_mtime(sessions / (id + ".json"), mtime);
    facts[id + ".json"] = f;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  SessionRecordFacts dead{kDeadPid, 5, std::nullopt, 0, std::nullopt, std::nullopt};
  // An age of exactly the limit retires a record; one second less, on the next line, keeps it.
  record("dead-old", dead, kNow - kRetireAfterSecs);
  record("dead-young", dead, kNow - kRetireAfterSecs + 1);
  SessionRecordFacts exited = dead;
  // Differs from `dead` only in having an exit code, and stays although it is far older than the
  // limit.
  exited.exit_code = 0;
  record("exited", exited, kNow - 100000);
  SessionRecordFacts live = dead;
  // The test's own process serves as the live worker, since it is sure to be running.
  live.worker_pid = self;
  live.worker_pid_start = 0;  // 0 matches any creation second
  record("live", live, kNow - 100000);
  SessionRecordFacts root = dead;
  // The worker is dead here but the root process is alive, and that alone keeps the record.
  root.root_pid = self;
  record("root-alive", root, kNow - 100000);
  SessionRecordFacts created = dead;
  // The stamp is in milliseconds, hence the factor 1000. It says 700 seconds ago while the file's
  // time says now, so the record retires only if the stamp is used.
  created.created_at = static_cast<std::uint64_t>(kNow - 700) * 1000;
  record("created-old", created, kNow);  // the record's own stamp wins over the file's time
  std::ofstream(sessions / "old.json.tombstone") << "{}";
  // Tombstones use the same inclusive limit: exactly at the maximum age they go, one second
  // younger they stay.
  set_mtime(sessions / "old.json.tombstone", kNow - kTombstoneMaxAgeSecs);
  std::ofstream(sessions / "recent.json.tombstone") << "{}";
  set_mtime(sessions / "recent.json.tombstone", kNow - kTombstoneMaxAgeSecs + 1);
  std::ofstream(sessions / "notes.txt") << "x";
  // Has no entry in the map, so the reader returns nothing for it, and a record that cannot be
  // read must be left alone.
  std::ofstream(sessions / "broken.json") << "{";

  Notes notes;
  auto report = retire_session_records(
      sessions, kNow,
      [&](const fs::path& p) -> std::optional<SessionRecordFacts> {
        auto it = facts.find(p.filename().string());
        if (it == facts.end()) return std::nullopt;
        return it->second;
      },
      notes.fn());
  ASSERT_TRUE(report) << report.error().message();
  // The two retired records are `dead-old` and `created-old`; the one deletion is
  // `old.json.tombstone`.
  EXPECT_EQ(report->tombstoned, 2u);
  EXPECT_EQ(report->deleted, 1u);
  EXPECT_EQ(notes.lines, std::vector<std::string>{"gc tick: sessions tombstoned 2, deleted 1"});
  // Retiring takes a record's `.json` name away and leaves the same name with `.tombstone` added,
  // so the first pass removes no record outright.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(sessions)) names.insert(e.path().filename());
  EXPECT_EQ(names,
            (std::set<std::string>{"dead-old.json.tombstone", "dead-young.json", "exited.json",
                                   "live.json", "root-alive.json", "created-old.json.tombstone",
                                   "recent.json.tombstone", "notes.txt", "broken.json"}));
  // The removal was audited first.
  const auto audit_log = dorv::gc::delete_audit::audit_log_path();
  ASSERT_TRUE(audit_log);
  std::ifstream audit_in(*audit_log);
  const std::string audit((std::istreambuf_iterator<char>(audit_in)), {});
  EXPECT_NE(audit.find("\"gc.session-record\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("old.json.tombstone"), std::string::npos) << audit;
  // A missing folder is nothing to report.
  EXPECT_TRUE(retire_session_records(dir.path() / "none", kNow, {}, notes.fn()));
}

TEST(GcTickSteps, RegisteredTrashReapIsAgedAuditedAndConfined) {
  TempHome home;
  const fs::path trash = home.dorv() / "trash", outside = home.path() / "outside";
  fs::create_directories(outside);
  home.write(outside / "precious", "keep");
  auto db = reg::open_registry(home.path() / "data.redb");
  ASSERT_TRUE(db) << db.error().message();
  // Exactly at the retention limit, which is already old enough to reap; `fresh` is one second
  // younger and must survive.
  const std::int64_t old = kNow - kRegisteredTrashRetentionSecs;
  const auto track = [&](const fs::path& p, std::int64_t at) {
    ASSERT_TRUE(reg::insert_tracked_entry(*db, "trash", p.string(), std::nullopt, std::nullopt,
                                          std::nullopt, at));
  };
  home.write(trash / "expired" / "deep" / "file", "x");
  track(trash / "expired", old);
  home.write(trash / "fresh" / "file", "x");
  track(trash / "fresh", old + 1);
  // A trash folder swapped for a link to an outside folder: the link goes, never what it names.
  fs::create_symlink(outside, trash / "swapped");
  track(trash / "swapped", old);
  // No folder exists for this row. It still counts as removed, so the row does not linger in the
  // registry, and it gets an audit line too.
  track(trash / "already-gone", old);
  // A row naming a folder outside the trash is refused and stays.
  track(outside, old);

  Notes notes;
  auto counts = reap_registered_trash(*db, trash, kNow, notes.fn());
  ASSERT_TRUE(counts) << counts.error().message();
  // Removed are `expired`, `swapped` and `already-gone`; the failure is the row that names the
  // outside folder.
  EXPECT_EQ(counts->removed, 3u);
  EXPECT_EQ(counts->failed, 1u);
  EXPECT_FALSE(fs::exists(trash / "expired"));
  EXPECT_TRUE(fs::exists(trash / "fresh" / "file"));
  EXPECT_FALSE(fs::is_symlink(trash / "swapped"));
  // The file behind the link must survive, as proof that the reap neither followed the link nor
  // touched the refused row's folder.
  EXPECT_EQ(TempHome::read(outside / "precious"), "keep");
  // Just the refusal is reported, and its line names the path; successful removals add no line of
  // their own.
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_NE(notes.lines[0].find(outside.string()), std::string::npos) << notes.lines[0];

  auto rows = reg::list_tracked_entries(*db, "trash");
  ASSERT_TRUE(rows);
  std::vector<std::string> left;
  for (const auto& r : *rows) left.push_back(r.path);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{outside.string(), (trash / "fresh").string()};
  // Both lists are sorted, so neither the registry's order nor the temporary path names matter.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // Every removal has its audit line, and the refused row none.
  std::ifstream audit(home.dorv() / "state" / "gc-audit.jsonl");
  std::vector<std::string> audited;
  // The log holds one JSON object per line, so each line is parsed separately, and a broken line
  // makes the parser throw.
  for (std::string line; std::getline(audit, line);) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["site"], "gc.trash-reap");
    EXPECT_EQ(j["rule"], "trash");
    audited.push_back(fs::path(j["path"].get<std::string>()).filename().string());
  }
  std::sort(audited.begin(), audited.end());
  EXPECT_EQ(audited, (std::vector<std::string>{"already-gone", "expired", "swapped"}));

  // Without a trash root nothing is removed.
  track(trash / "other", old);
  // The two failures are `outside`, still tracked from before, and `other`. `fresh` is too young
  // to be tried. A missing folder such as `other` was counted as removed earlier, but without a
  // root to check against it is refused.
  counts = reap_registered_trash(*db, std::nullopt, kNow, notes.fn());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->removed, 0u);
  EXPECT_EQ(counts->failed, 2u);
}
