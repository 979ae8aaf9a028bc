/*
 * Exercises the registry on a real database file in a temporary folder: tracked entries, files
 * created by sessions, repository visits and the way the file is found and opened. The tables
 * share one store, and a counter in the meta table hands out ids for tracked entries. The file is
 * locked while a handle is alive, so a test must drop its handle before it opens the same path
 * again. Damaged rows are written directly to the store, past the functions under test.
 */
#include "gc/gc/registry/database.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::gc::registry {
namespace {

namespace fs = std::filesystem;

// The store is declared after the folder and so is closed before the folder is deleted. The state
// subfolder does not exist beforehand; opening has to create it.
class RegistryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = open_registry(dir.path() / "state" / "data.redb");
    ASSERT_TRUE(d) << d.error().message();
    db = std::move(*d);
  }
  // Stores a raw value, as a damaged or older file would hold it.
  void put_raw(std::string_view table, std::string key, std::string value) {
    // Skips the encoding that the insert functions do, so the value may be anything.
    ASSERT_TRUE(db.store->write([&](kv_store::Txn& t) { return t.put(table, key, value); }));
  }
  test::TempDir dir;
  Database db;
};

TEST_F(RegistryDb, NewFileHasMetaAndIdsNeverRepeat) {
  EXPECT_EQ(*read_meta(db, "schema_version"), 1u);
  EXPECT_EQ(*read_meta(db, "next_id"), 1u);
  EXPECT_TRUE(*insert_tracked_entry(db, "worktree", "/w/a", "/r", "b", std::nullopt, 10));
  // Kind and path together form the key. A second insert with the same pair reports false, changes
  // no field and uses up no id, while the same path under another kind is a new row.
  EXPECT_FALSE(*insert_tracked_entry(db, "worktree", "/w/a", "/other", std::nullopt, "x", 99));
  EXPECT_EQ(*read_meta(db, "next_id"), 2u);
  EXPECT_TRUE(
      *insert_tracked_entry(db, "trash", "/w/a", std::nullopt, std::nullopt, std::nullopt, 5));
  EXPECT_TRUE(
      *insert_tracked_entry(db, "extern-repo", "/e", std::nullopt, std::nullopt, std::nullopt, 5));
  auto all = *list_tracked_entries(db, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  // Key order: kind, then path.
  EXPECT_EQ(all[0].kind, "extern-repo");
  EXPECT_EQ(all[1].kind, "trash");
  EXPECT_EQ(all[2].kind, "worktree");
  // The first insert's fields stay as recorded.
  EXPECT_EQ(all[2].id, 1);
  EXPECT_EQ(all[2].repo_root, "/r");
  EXPECT_EQ(all[2].agent_id, std::nullopt);
  // Id 3 belongs to the extern-repo row. Inserting that row again gives 4, because the counter
  // never goes back after a deletion.
  ASSERT_TRUE(delete_tracked_entry(db, 3));
  ASSERT_TRUE(delete_tracked_entry(db, 77));  // unknown id: nothing happens
  EXPECT_EQ(list_tracked_entries(db, std::nullopt)->size(), 2u);
  EXPECT_TRUE(
      *insert_tracked_entry(db, "extern-repo", "/e", std::nullopt, std::nullopt, std::nullopt, 5));
  EXPECT_EQ(list_tracked_entries(db, "extern-repo")->at(0).id, 4);
  // The kind filter is case-sensitive.
  EXPECT_TRUE(list_tracked_entries(db, "Worktree")->empty());
}

TEST_F(RegistryDb, ExistingSchemaVersionIsLeftAndReopenKeepsRows) {
  // The number is stored as eight bytes with the lowest first, so this reads as 7. The explicit
  // length keeps the zero bytes.
  put_raw("meta", "schema_version", std::string("\x07\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(
      *insert_tracked_entry(db, "worktree", "/w", std::nullopt, std::nullopt, std::nullopt, 1));
  auto path = db.store->file();
  // Dropping the handle releases the file lock; with it still held the reopening below would fail.
  // The path had to be copied out first.
  db = {};
  auto again = open_registry(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*read_meta(*again, "schema_version"), 7u);
  EXPECT_EQ(*read_meta(*again, "next_id"), 2u);
}

TEST_F(RegistryDb, UndecodableRowFailsOnlyTheListingsThatSelectIt) {
  ASSERT_TRUE(
      *insert_tracked_entry(db, "trash", "/t", std::nullopt, std::nullopt, std::nullopt, 1));
  // This row has an id but lacks the other fields, so decoding stops at the first one missing.
  put_raw("tracked_entries", kv_store::pair_key("worktree", "/w"), R"({"id":9})");
  auto bad = list_tracked_entries(db, "worktree");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RegistryError::Kind::Db);
  EXPECT_NE(bad.error().message().find("gc db error: json: missing field `created_unix`"),
            std::string::npos)
      << bad.error().message();
  // Listing all kinds includes the damaged row and fails as a whole instead of leaving it out.
  EXPECT_FALSE(list_tracked_entries(db, std::nullopt));
  EXPECT_EQ(list_tracked_entries(db, "trash")->size(), 1u);
}

TEST_F(RegistryDb, CreatedEntriesMatchByComponentsAndKind) {
  auto entry = [](std::string s, std::string p, CreatedEntryKind k) {
    return CreatedEntry{std::move(s), std::move(p), k, "agent", 100, 1, 2, 3};
  };
  EXPECT_TRUE(*insert_created_entry(db, entry("s1", "C:\\work\\a", CreatedEntryKind::dir)));
  EXPECT_TRUE(*insert_created_entry(db, entry("s1", "C:\\work\\a\\b.txt", CreatedEntryKind::file)));
  EXPECT_TRUE(*insert_created_entry(db, entry("s2", "C:\\work\\a", CreatedEntryKind::dir)));
  EXPECT_TRUE(*insert_created_entry(db, entry("s1", "C:\\work\\ab", CreatedEntryKind::dir)));
  EXPECT_TRUE(*insert_created_entry(db, entry("s1", "C:\\work\\a\\c.txt", CreatedEntryKind::file)));
  // All three spellings name the same file. Two rows match: the file itself and the folder above
  // it. The folder ab shares only leading letters, c.txt is a sibling, and the s2 row belongs to
  // another session.
  for (std::string q : {"C:\\work\\a\\b.txt", "C:/work/a/b.txt", "C:/work//a/./b.txt"}) {
    auto rows = *query_created_entries(db, "s1", q);
    ASSERT_EQ(rows.size(), 2u) << q;
    EXPECT_EQ(rows[0].path, "C:\\work\\a");
    EXPECT_EQ(rows[1].path, "C:\\work\\a\\b.txt");
  }
  // Replacing a row reports that it was not new.
  EXPECT_FALSE(*insert_created_entry(db, entry("s1", "C:\\work\\a", CreatedEntryKind::file)));
  // Recorded as a file, the path a no longer covers what lies below it, so only the row of b.txt
  // is left.
  EXPECT_EQ(query_created_entries(db, "s1", "C:/work/a/b.txt")->size(), 1u);

  // Rows from time 100 survive a cutoff of 100 and go at 101. Six inserts, one of them a
  // replacement, leave five rows.
  EXPECT_EQ(*expire_created_entries(db, 100), 0u);
  EXPECT_EQ(*expire_created_entries(db, 101), 5u);
  EXPECT_TRUE(query_created_entries(db, "s2", "C:/work/a")->empty());
}

TEST_F(RegistryDb, RepoVisitsCountRunsAndListLatestFirst) {
  ASSERT_TRUE(record_repo_visit(db, "/r1", "/r1/a", 100));
  ASSERT_TRUE(record_repo_visit(db, "/r1", "/r1/b", 200));
  // Seeding never overrides a recorded visit, even with a later time; a seeded repository starts
  // with a count of 0.
  EXPECT_FALSE(*seed_repo_visit(db, "/r1", "/x", 999));
  EXPECT_TRUE(*seed_repo_visit(db, "/r0", "/r0", 100));
  ASSERT_TRUE(record_repo_visit(db, "/r2", "/r2", 100));
  auto rows = *list_repo_visits(db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (RepoVisit{"/r1", 200, 2, "/r1/b"}));
  // Both remaining rows have time 100, and the tie is settled by the repository path.
  EXPECT_EQ(rows[1], (RepoVisit{"/r0", 100, 0, "/r0"}));
  EXPECT_EQ(rows[2].repo_root, "/r2");
}

TEST(RegistryOpen, PathsAndErrors) {
  test::TempDir dir;
  {
    test::ScopedEnv db("DORV_DATA_DB", (dir.path() / "custom.redb").string());
    ASSERT_TRUE(open_default_registry());
    EXPECT_TRUE(fs::exists(dir.path() / "custom.redb"));
  }
  {
    test::ScopedEnv db("DORV_DATA_DB", std::nullopt);
    test::ScopedEnv home("HOME", dir.path().string());
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(*default_data_db_path(), dir.path() / ".dorv" / "data.redb");
  }
  // A parent that is a file cannot be created.
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a folder is needed, so the failure comes from creating the
  // folders, before any database is opened.
  auto e = open_registry(dir.path() / "file" / "sub" / "data.redb");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, RegistryError::Kind::Io);
  EXPECT_TRUE(e.error().message().starts_with("gc i/o error: create_dir_all("))
      << e.error().message();
  EXPECT_FALSE(is_lock_conflict(e.error()));
  EXPECT_EQ((RegistryError{RegistryError::Kind::NoDefaultPath, {}}.message()),
            "no default dorv data-db path could be resolved");

  // This handle must stay alive through the second open, because it holds the lock.
  auto first = open_registry(dir.path() / "held.redb");
  ASSERT_TRUE(first);
  // Within one process the flock is per open file description, so a second open conflicts too.
  auto second = open_registry(dir.path() / "held.redb");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_lock_conflict(second.error())) << second.error().message();
}

}  // namespace
}  // namespace dorv::gc::registry
