/*
 * Checks how a session's permission to clean a sibling checkout is recorded, stored and read back.
 * Tests that use the disk build a Tree, pass its `own` checkout as the session's only root and its
 * `state` folder as the store. They add lines through record_sibling_grant or write the session's
 * file by hand, then read it with load_session_grants. The state folder does not exist at first,
 * so a test that writes the file itself must create the parent folder before it.
 */
#include "guards/rm_grants.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace dorv::rm_grants;

namespace {
// `own` and `sibling` are checkouts with the same parent, `plain` shares that parent but has no
// `.git`, and `other_parent` is a checkout elsewhere. Each one breaks or meets a single condition
// of a grant.
struct Tree {
  fs::path base, state, own, sibling, plain, other_parent;
  Tree() {
    char tmpl[] = "/tmp/dorv-grants-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. The
    // canonical form keeps comparisons true where /tmp is a link.
    base = fs::canonical(::mkdtemp(tmpl));
    state = base / "state";
    own = base / "work" / "own";
    sibling = base / "work" / "sib";
    plain = base / "work" / "plain";
    other_parent = base / "elsewhere" / "repo";
    for (auto* p : {&own, &sibling, &other_parent}) fs::create_directories(*p / ".git");
    fs::create_directories(plain);
  }
  ~Tree() { fs::remove_all(base); }
};
}  // namespace

TEST(RmGrants, RefusalsInOrder) {
  Tree t;
  std::vector<fs::path> roots{t.own};
  // The first row has both a blank reason and a missing target and expects the reason error, which
  // pins the reason check before the path is resolved.
  struct Case {
    fs::path target;
    std::string reason, session, error;
  } cases[] = {
      {t.base / "missing", "   ", "s1", "--reason must explain the authorized sibling cleanup"},
      {t.sibling, "cleanup", "", "no dorv session id"},
      {t.base / "missing", "cleanup", "s1", "cannot resolve sibling checkout: "},
      {t.own, "cleanup", "s1", "grant requires a sibling Git checkout"},
      {t.plain, "cleanup", "s1", "grant requires a sibling Git checkout"},
      {t.other_parent, "cleanup", "s1", "grant requires a sibling Git checkout"},
      {t.sibling / ".git", "cleanup", "s1", "grant requires a sibling Git checkout"},
  };
  for (const auto& c : cases) {
    auto g = record_sibling_grant(c.target, c.reason, c.session, roots, t.state);
    ASSERT_FALSE(g) << c.target;
    EXPECT_TRUE(g.error().message().starts_with(c.error)) << g.error().message();
  }
  // A refusal must not even create the grants folder.
  EXPECT_FALSE(fs::exists(t.state / "rm-grants"));
}

TEST(RmGrants, RecordedGrantReadsBackWhileItHolds) {
  Tree t;
  std::vector<fs::path> roots{t.own};
  // A linked worktree has a `.git` file; it counts as a checkout root.
  fs::remove_all(t.sibling / ".git");
  std::ofstream(t.sibling / ".git") << "gitdir: /elsewhere\n";
  auto g = record_sibling_grant(t.sibling, "  remove the old build  ", "sess", roots, t.state);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->reason, "remove the old build");
  EXPECT_EQ(grant_file_path(t.state, "sess"), grant_file_path(t.state, "sess"));
  EXPECT_NE(grant_file_path(t.state, "sess"), grant_file_path(t.state, "other"));
  // The name has 70 characters although the session id has only four, so the id is not used as the
  // file name itself.
  EXPECT_EQ(grant_file_path(t.state, "sess").filename().string().size(), 64u + 6u);

  auto loaded = load_session_grants(t.state, "sess", roots);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], *g);
  EXPECT_TRUE(load_session_grants(t.state, "other", roots).empty());

  fs::remove_all(t.sibling);
  // Grants are checked again on loading: with the checkout gone the grant no longer counts, though
  // its file stays.
  EXPECT_TRUE(load_session_grants(t.state, "sess", roots).empty());
  EXPECT_TRUE(fs::exists(grant_file_path(t.state, "sess")));
}

TEST(RmGrants, BadLinesAndForeignSessionsAreSkipped) {
  Tree t;
  std::vector<fs::path> roots{t.own};
  auto file = grant_file_path(t.state, "sess");
  fs::create_directories(file.parent_path());
  RootGrant good{t.sibling, "r", "sess", 5};
  RootGrant foreign{t.sibling, "r", "someone-else", 6};
  // Of these four lines only the third counts: the first is not JSON, the second names another
  // session and the last is cut off. The good line ends in CRLF, so a trailing carriage return
  // must be tolerated.
  std::ofstream(file) << "not json\n"
                      << grant_json(foreign) << "\n"
                      << grant_json(good) << "\r\n"
                      << "{\"root\":\"" << t.sibling.string() << "\",\"reas";  // torn line
  auto loaded = load_session_grants(t.state, "sess", roots);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], good);
}

TEST(RmGrants, OnlyTheFirstMebibyteIsRead) {
  Tree t;
  std::vector<fs::path> roots{t.own};
  auto file = grant_file_path(t.state, "sess");
  fs::create_directories(file.parent_path());
  RootGrant g{t.sibling, "r", "sess", 1};
  std::string line = grant_json(g) + "\n";
  std::ofstream out(file);
  std::size_t written = 0, whole = 0;
  // Fills the file with as many whole lines as fit. With a limit of 1048576 and a line of 100
  // bytes that is 10485 lines, and the next one would end at byte 1048600.
  while (written + line.size() <= kMaxGrantFileRead) {
    out << line;
    written += line.size();
    ++whole;
  }
  out << line << line;  // the first of these straddles the limit
  out.close();
  // The lines are identical and each one is counted, so loading does not merge duplicates. The
  // line cut by the limit is dropped.
  EXPECT_EQ(load_session_grants(t.state, "sess", roots).size(), whole);
}

TEST(RmGrants, ConcurrentRecordersWriteWholeLines) {
  Tree t;
  std::vector<fs::path> roots{t.own};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&, w] {
      // Eight writers with 25 grants each give 200 lines. The long reasons make a mixed-up line
      // likely if appends could interleave, and such a line would lower the count.
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(record_sibling_grant(t.sibling, std::string(300, char('a' + w)), "sess", roots,
                                         t.state));
    });
  // Destroying the jthreads joins them, so all writers have finished before the file is read.
  threads.clear();
  EXPECT_EQ(load_session_grants(t.state, "sess", roots).size(), 200u);
}

// A grant line keeps the bytes of the earlier writer.
TEST(RmGrants, GrantLineKeepsItsBytes) {
  RootGrant g{"/work/sib \"x\"", "clean up\tthe é sibling", "sess-1", 1766100000123};
  EXPECT_EQ(grant_json(g),
            R"({"root":"/work/sib \"x\"","reason":"clean up\tthe é sibling",)"
            R"("session_id":"sess-1","created_unix_ms":1766100000123})");
}
