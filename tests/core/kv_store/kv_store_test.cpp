/*
 * Checks a transactional key-value store kept in one file: key order, commit and rollback,
 * exclusive opening and the handling of a damaged file. A test opens a Store with its table names
 * and passes callbacks to write or read, which work on a Txn; a write whose callback returns an
 * error is undone. A store holds its file while it lives, so a test closes it, by ending a scope
 * or by reset, before the file is opened again.
 */
#include "core/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace dorv::kv_store {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTables[] = {"t"};

TEST(KvStore, PairKeysOrderByFirstThenSecondEvenWithNulBytes) {
  // The explicit length 3 keeps the NUL inside "a\0b"; a plain literal would end at "a".
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "z"}, {"ab", "a"}, {std::string("a\0b", 3), "x"}, {"", "q"}, {"a", ""}};
  std::vector<std::string> keys;
  for (auto& [a, b] : pairs) keys.push_back(pair_key(a, b));
  auto sorted_pairs = pairs;
  std::sort(sorted_pairs.begin(), sorted_pairs.end());
  std::sort(keys.begin(), keys.end());
  // Pairs and encoded keys were sorted separately, so a match at each index proves that byte order
  // of the keys equals pair order.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto back = split_pair_key(keys[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sorted_pairs[i]);
  }
  EXPECT_FALSE(split_pair_key("no separator"));
}

TEST(KvStore, RowsSurviveReopenAndFailedWritesRollBack) {
  test::TempDir dir;
  auto file = dir.path() / "x.redb";
  {
    auto s = Store::open(file, kTables);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_TRUE((*s)->write([](Txn& t) -> Result<void> { return t.put("t", "k", "v1"); }));
    auto bad = (*s)->write([](Txn& t) -> Result<void> {
      // This put succeeds inside the transaction; only the error returned after it keeps "v2" from
      // being stored.
      DORV_TRY(t.put("t", "k", "v2"));
      return std::unexpected(KvError{ErrorKind::other, "stop"});
    });
    EXPECT_FALSE(bad);
  }
  auto s = Store::open(file, kTables);
  ASSERT_TRUE(s);
  std::optional<std::string> v;
  ASSERT_TRUE((*s)->read([&](Txn& t) -> Result<void> {
    v = DORV_TRY(t.get("t", "k"));
    return {};
  }));
  EXPECT_EQ(v, "v1");
}

TEST(KvStore, EmptyAndHighBytesRoundTripInByteOrderAndEraseReportsRemoval) {
  test::TempDir dir;
  auto s = Store::open(dir.path() / "x.redb", kTables);
  ASSERT_TRUE(s) << s.error().text;
  auto w = (*s)->write([](Txn& t) -> Result<void> {
    // Byte 0xff must sort after "a"; compared as signed characters it would come first.
    DORV_TRY(t.put("t", "\xff", "high"));
    DORV_TRY(t.put("t", "a", std::string_view{}));
    DORV_TRY(t.put("t", std::string_view{}, "empty key"));
    return {};
  });
  ASSERT_TRUE(w) << w.error().text;
  std::vector<std::pair<std::string, std::string>> rows;
  // Both start as the opposite of what is expected, so a callback that did not run would fail the
  // test.
  bool removed = false, removed_again = true;
  auto r = (*s)->write([&](Txn& t) -> Result<void> {
    DORV_TRY(t.scan("t", [&](std::string_view k, std::string_view v) {
      rows.emplace_back(k, v);
      return true;
    }));
    removed = DORV_TRY(t.erase("t", "a"));
    removed_again = DORV_TRY(t.erase("t", "a"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "empty key"}, {"a", ""}, {"\xff", "high"}};
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(removed_again);
}

TEST(KvStore, SecondOpenerInAnotherProcessIsRefusedAsLocked) {
  test::TempDir dir;
  auto file = dir.path() / "x.redb";
  auto s = Store::open(file, kTables);
  ASSERT_TRUE(s);
  // The child reports through its exit status and leaves by _exit, so it runs no destructors and
  // does not delete the parent's folder.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto t = Store::open(file, kTables);
    ::_exit(!t && t.error().kind == ErrorKind::locked &&
                    t.error().text.find("already open") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  s->reset();
  EXPECT_TRUE(Store::open(file, kTables));
}

TEST(KvStore, CorruptFileIsKeptAsideWithAClearError) {
  test::TempDir dir;
  auto file = dir.path() / "x.redb";
  // The temporary stream closes at the end of this statement, so the bytes are on file before open
  // reads them.
  std::ofstream(file) << std::string(4096, 'g');
  auto s = Store::open(file, kTables);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::corrupt);
  EXPECT_NE(s.error().text.find("kept as"), std::string::npos) << s.error().text;
  EXPECT_FALSE(fs::exists(file));
  // The end of the new name is not fixed, so the folder is searched by prefix and the content
  // compared.
  bool kept = false;
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("x.redb.corrupt-"))
      kept = test::slurp(e.path()) == std::string(4096, 'g');
  EXPECT_TRUE(kept);
  EXPECT_TRUE(Store::open(file, kTables));
}

}  // namespace
}  // namespace dorv::kv_store
