#include "core/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace dorv::sqlite_db {
namespace {

TEST(SqliteDb, LockHeldPastTheBusyTimeoutIsABusyFault) {
  test::TempDir dir;
  auto file = dir.path() / "x.db";
  auto a = Database::open(file);
  ASSERT_TRUE(a) << a.error().text;
  auto b = Database::open(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(b) << b.error().text;
  auto held = Transaction::begin(*a, true);
  ASSERT_TRUE(held);
  auto second = Transaction::begin(*b, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fault, DbFault::busy) << second.error().text;
  // A deferred read still sees the last committed snapshot while the writer holds the lock.
  EXPECT_TRUE(Transaction::begin(*b, false));
}

TEST(SqliteDb, FileThatIsNotADatabaseIsACorruptFault) {
  test::TempDir dir;
  auto file = dir.path() / "x.db";
  std::ofstream(file) << std::string(4096, 'g');
  auto db = Database::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().fault, DbFault::corrupt) << db.error().text;
}

TEST(SqliteDb, EmptyBytesBindAsAnEmptyBlobNotNull) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "x.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER, v BLOB NOT NULL)"));
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  ins->bind(1, std::int64_t{1}).bind_blob(2, std::string_view{});
  auto done = ins->step();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(db->changes(), 1);
  auto sel = db->prepare("SELECT v FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_FALSE(sel->column_is_null(0));
  EXPECT_EQ(sel->column_bytes(0), "");
}

}  // namespace
}  // namespace dorv::sqlite_db
