/*
 * Checks the stored form of an unfinished sweep: how paths and records are written, which input is
 * refused, and how the work file is loaded and replaced. Paths become text through UTF-16 and
 * base64, records become compact JSON built on those paths, and the file on disk holds one such
 * work state. Loading validates the schema version, the root and the paths of the queued items; a
 * file that fails is moved aside and a fresh state takes its place. Saving an empty queue removes
 * the file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "gc/session_tmp_continuation/work_state.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::gc::session_tmp_continuation;
using dorv::test::TempDir;

// A fixed time, because the name of a file set aside contains it in nanoseconds and a test has to
// predict that name.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionTmpPathEncoding, WritesAndReadsTheUtf16Base64Form) {
  // Each UTF-16 unit is written low byte first: "tmp" is six bytes and gives eight characters, "x"
  // is two bytes and gives three. No padding is added.
  EXPECT_EQ(serialize_b64_path("tmp"), "dABtAHAA");
  EXPECT_EQ(serialize_b64_path(""), "");
  EXPECT_EQ(serialize_b64_path("x"), "eAA");
  for (const char* p : {"tmp", "", "/home/u/.dorv/tmp/ä€😀", "it's"}) {
    auto back = deserialize_b64_path(serialize_b64_path(p));
    ASSERT_TRUE(back) << p;
    EXPECT_EQ(back->native(), p);
  }
}

TEST(SessionTmpPathEncoding, RefusesWhatTheWriterNeverProduces) {
  // The writer has exactly one spelling for a path, and the reader accepts no other. "dA" decodes
  // to one byte, half a unit. A fifth character carries six bits, too few for a byte. Three
  // characters hold 18 bits for 16 bits of data, and in "eAB" the two spare bits are not zero.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"dABtAHAA=", "padding"},
      {"dA", "odd number of UTF-16 path bytes"},
      {"dABt*HAA", "symbol outside the alphabet"},
      {"dABtA", "a single character over"},
      {"eAB", "leftover bits not zero"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_b64_path(c.text);
    EXPECT_FALSE(r) << c.why;
  }
  EXPECT_EQ(deserialize_b64_path("dA").error().message(), "odd number of UTF-16 path bytes");
}

TEST(SessionTmpPathEncoding, LoneSurrogatesAndNonUtf8BytesSurvive) {
  // "AND" holds one unit 0xD800, an unpaired high surrogate.
  auto lone = deserialize_b64_path("ANg");
  ASSERT_TRUE(lone);
  EXPECT_EQ(serialize_b64_path(*lone), "ANg");
  // The literal is split because a directly following b would be read as part of the hex escape.
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name has no ordinary UTF-16 form
  // and must still come back unchanged.
  const fs::path raw(
      std::string("a\xff\xfe"
                  "b"));
  auto back = deserialize_b64_path(serialize_b64_path(raw));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->native(), raw.native());
}

TEST(SessionTmpRecords, CursorJsonIsCompactInKeyOrder) {
  EXPECT_EQ(scan_cursor_json(ScanCursor::fresh("x")),
            R"({"schema_version":8,"root":"eAA","examined":0,"apparent_bytes":0,"recent":false,)"
            R"("inconclusive":false,"last_failure":null,"foreign":[],"dir_mtimes":{}})");
  // Parsing keeps the version it finds, fills in the absent last_failure and foreign, and ignores
  // unknown keys, which are then lost on writing. The folder time is 2^128 - 1, so it must pass
  // through as an integer and not as a floating-point number.
  auto c = parse_scan_cursor(
      R"({"schema_version":3,"root":"eAA","examined":18446744073709551615,"apparent_bytes":0,)"
      R"("recent":false,"inconclusive":false,"dir_mtimes":{"eAA":340282366920938463463374607431768211455},"extra":1})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->schema_version, 3);
  EXPECT_FALSE(c->last_failure);
  EXPECT_TRUE(c->foreign.empty());
  EXPECT_EQ(c->examined, UINT64_MAX);
  EXPECT_EQ(nanos_text(c->dir_mtimes.at("x")), "340282366920938463463374607431768211455");
  const std::string out = scan_cursor_json(*c);
  EXPECT_NE(out.find(R"("schema_version":3)"), std::string::npos);
  EXPECT_NE(out.find("340282366920938463463374607431768211455"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
  // dir_mtimes and recent are required; a key twice is an error.
  EXPECT_FALSE(parse_scan_cursor(
      R"({"schema_version":8,"root":"eAA","examined":0,"apparent_bytes":0,"recent":false,"inconclusive":false})"));
  EXPECT_FALSE(parse_scan_cursor(
      R"({"schema_version":8,"root":"eAA","examined":0,"apparent_bytes":0,"inconclusive":false,"dir_mtimes":{}})"));
  EXPECT_FALSE(parse_scan_cursor(
      R"({"schema_version":8,"schema_version":8,"root":"eAA","examined":0,"apparent_bytes":0,"recent":false,"inconclusive":false,"dir_mtimes":{}})"));
}

TEST(SessionTmpRecords, WorkStateRoundTripsEveryItemKind) {
  WorkState s = WorkState::fresh("/r", 5);
  s.last_failure = FailureRecord{"/r/a", "NotFound", "gone", 7};
  s.foreign_owned = {"/r/z", "/r/b"};
  ScanCursor c = ScanCursor::fresh("/r/d");
  // The value exceeds 64 bits, so a narrower type anywhere on the way would change the text
  // compared below.
  c.dir_mtimes["/r/d"] = static_cast<Nanos>(UINT64_MAX) * 10;
  s.queue.push_back(Probe{"/r/p", 1, 2, 3});
  s.queue.push_back(Scan{c, 1, true, {1, 2}});
  s.queue.push_back(FlatFile{"/r/f", 0, 0});
  s.queue.push_back(Recheck{c, 1, {{"/r/d/e", 9}}, {}});
  s.queue.push_back(Delete{"/r/d", 1, 8, 0, {{"/r/d", 1}}});
  const std::string text = work_state_json(s);
  auto back = parse_work_state(text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the text written again covers the fields of the items without needing an equality
  // operator for them.
  EXPECT_EQ(work_state_json(*back), text);
  // The exploration that a fresh state starts with, plus the five items added above.
  EXPECT_EQ(back->queue.size(), 6u);
  // The set is written in path order.
  EXPECT_LT(text.find(serialize_b64_path("/r/b")), text.find(serialize_b64_path("/r/z")));
  // The optional keys may be absent; a bare string or a second key in an item is refused.
  EXPECT_TRUE(parse_work_state(
      R"({"schema_version":8,"root":"","started_unix_secs":0,"last_progress_unix_secs":0,"examined":0,)"
      R"("removed_files":0,"removed_dirs":0,"reclaimed_bytes":0,"queue":[{"Explore":{"path":"","depth":0,"retry":{"count":0,"after_unix_secs":0,"x":1}}}]})"));
  // An item must be an object whose single key names its kind, so the name alone is refused.
  EXPECT_FALSE(parse_work_state(
      R"({"schema_version":8,"root":"","started_unix_secs":0,"last_progress_unix_secs":0,"examined":0,)"
      R"("removed_files":0,"removed_dirs":0,"reclaimed_bytes":0,"queue":["Explore"]})"));
  // Without the queue key the state is refused, not read as having no work.
  EXPECT_FALSE(parse_work_state(
      R"({"schema_version":8,"root":"","started_unix_secs":0,"last_progress_unix_secs":0,"examined":0,)"
      R"("removed_files":0,"removed_dirs":0,"reclaimed_bytes":0})"));
}

TEST(SessionTmpRecords, PathsWithinTheRoot) {
  const fs::path root = "/h/.dorv/tmp";
  // The last argument decides whether the root itself is accepted.
  EXPECT_TRUE(is_within_root(root, root, true));
  EXPECT_FALSE(is_within_root(root, root, false));
  EXPECT_TRUE(is_within_root(root, root / "a" / "b", false));
  // Dot components are refused as written and not resolved first; even root/a/./b, which would
  // stay inside, fails.
  EXPECT_FALSE(is_within_root(root, root / ".." / "x", false));
  EXPECT_FALSE(is_within_root(root, root / "a" / "." / "b", false));
  // Shares the leading text with the root but is another folder, so the comparison has to go by
  // whole components.
  EXPECT_FALSE(is_within_root(root, "/h/.dorv/tmpx", false));
  EXPECT_FALSE(is_within_root(root, "/h/.dorv", false));

  // Exploring is the one kind shown here that may name the root; probing or scanning it is
  // refused, as those lead towards deletion. The resume point must be a direct child of the
  // explored folder, and recorded folder times must lie inside the item's path.
  struct Case {
    WorkItem item;
    bool valid;
    const char* what;
  } cases[] = {
      {Explore{root, 0, std::nullopt, {}}, true, "explore of the root"},
      {Explore{root / "a", 1, root / "b" / "c", {}}, false, "after in another directory"},
      {Explore{root / "a", 1, root / "a" / "c", {}}, true, "after a child"},
      {Probe{root, 0, 0, 0}, false, "probe of the root"},
      {FlatFile{root / ".." / "etc", 0, 0}, false, "a .. component"},
      {Delete{root / "d", 1, 0, 0, {{"/elsewhere", 1}}}, false, "touched outside the path"},
      {Scan{ScanCursor::fresh(root), 0, true, {}}, false, "scan of the root itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(work_item_paths_valid(c.item, root), c.valid) << c.what;
}

class WorkFile : public ::testing::Test {
 protected:
  TempDir dir{"dorv-sweep-state"};
  fs::path root = dir.path() / "tmp";
  fs::path work = dir.path() / "state" / "session-tmp-sweep.work.json";
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(work.parent_path());
  }
  // Writes the JSON directly, so that a test can plant a state the loader has to refuse.
  void write_state(const WorkState& s) { dorv::test::write_file(work, work_state_json(s)); }
};

TEST_F(WorkFile, SavesLoadsAndRemovesWhenTheQueueEmpties) {
  // With no file on disk the loader supplies a state with one queued item and the given time as
  // its start.
  auto first = load_work_state(work, root, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, LoadKind::fresh);
  ASSERT_EQ(first->state.queue.size(), 1u);
  EXPECT_EQ(first->state.started_unix_secs, 1'800'000'000u);
  ASSERT_TRUE(save_work_state(work, first->state));
  auto again = load_work_state(work, root, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, LoadKind::loaded);
  again->state.queue.clear();
  // An empty queue means the pass is complete, so saving deletes the file instead of writing a
  // state without work.
  ASSERT_TRUE(save_work_state(work, again->state));
  EXPECT_FALSE(fs::exists(work));
  // A missing scratch root removes the work file: nothing to do.
  ASSERT_TRUE(save_work_state(work, first->state));
  fs::remove(root);
  auto gone = load_work_state(work, root, kNow);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, LoadKind::nothing_to_do);
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(WorkFile, DamagedFilesAreSetAsideUnderTwoNames) {
  WorkState s = WorkState::fresh(root, 1);
  // Well-formed, but of another schema version, which the loader does not take over. The old bytes
  // are kept unchanged under the new name.
  s.schema_version = 7;
  write_state(s);
  auto a = load_work_state(work, root, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, LoadKind::fresh_after_quarantine);
  ASSERT_EQ(a->state.queue.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Explore>(a->state.queue.front()));
  const fs::path first = work.parent_path() / "session-tmp-sweep.work.corrupt.json";
  EXPECT_EQ(read(first), work_state_json(s));

  s.schema_version = 8;
  // The JSON is valid and the version is right; the item's path, which climbs out of the root, is
  // what condemns the file.
  s.queue.push_back(FlatFile{root / ".." / "victim", 0, 0});
  write_state(s);
  auto b = load_work_state(work, root, kNow);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, LoadKind::fresh_after_quarantine);
  EXPECT_TRUE(fs::exists(first));
  // The plain name is already taken by the first damaged file, which must not be overwritten, so
  // the second one carries the time in nanoseconds.
  const fs::path second = work.parent_path() / ("session-tmp-sweep.work.corrupt-" +
                                                nanos_text(unix_nanos(kNow)) + ".json");
  EXPECT_TRUE(fs::exists(second));

  dorv::test::write_file(work, "{not json");
  // One second later, so that the name built from the time differs from the previous one.
  auto c = load_work_state(work, dir.path() / "tmp", kNow + std::chrono::seconds(1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, LoadKind::fresh_after_quarantine);

  // A sound state that belongs to a different root must not steer a sweep of this one.
  WorkState other = WorkState::fresh(dir.path() / "other", 1);
  write_state(other);
  auto d = load_work_state(work, root, kNow + std::chrono::seconds(2));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, LoadKind::fresh_after_quarantine) << "a foreign root";
}

TEST_F(WorkFile, ASaveThatCannotWriteKeepsThePreviousFile) {
  WorkState s = WorkState::fresh(root, 1);
  ASSERT_TRUE(save_work_state(work, s));
  const std::string before = read(work);
  // Files of this process may hold 16 bytes (which stops root too): the write fails, the work
  // file stays and no temporary is left beside it.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored without
  // privileges.
  tiny.rlim_cur = 16;
  // By default this signal ends the process. While it is ignored, the oversized write returns an
  // error that the save can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Makes the new text differ from the stored one, so that an overwritten file would be noticed.
  s.examined = 99;
  auto saved = save_work_state(work, s);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first assertion on the result, because a failed
  // assertion leaves the test at once.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, "FileTooLarge") << saved.error().message();
  EXPECT_EQ(read(work), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work.parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{work.filename().string()});
  // A bare file name without a folder part is refused.
  EXPECT_FALSE(save_work_state("session-tmp-sweep.work.json", s));
}

}  // namespace
