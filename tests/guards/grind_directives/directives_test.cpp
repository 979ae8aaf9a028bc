/*
 * Checks how rules added to a running grind session are stored, handed to agents and reported.
 * Directives are JSON lines in one file per session, and a receipt file named after the agent key
 * and a sequence number marks how far an agent has been served. pending_directive_message compares
 * the two, returns the directives still open and leaves a new receipt, so the same call made again
 * gets nothing. The tests write both kinds of file by hand to set up states that recording alone
 * would not reach.
 */
#include "guards/grind_directives/directives.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::grind_directives {
namespace {

namespace fs = std::filesystem;

// One session's directive files in a temporary folder, with builders for records and for the tool
// call of an agent.
struct Store {
  test::TempDir dir{"dorv-directives"};
  std::string session = "s-1";
  // Opening without append mode replaces the earlier content, so a test passes all its lines at
  // once.
  void write(const std::string& text) {
    std::ofstream(directives_path(dir.path(), session), std::ios::binary) << text;
  }
  // The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
  // characters.
  static std::string line(std::uint64_t seq, const std::string& text) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"at_ms":7,"text":")" + text + "\"}\n";
  }
  // The default type is one that receives directives; tests of other roles pass their own.
  block_bad_cmd::HookToolCall call(std::string agent, std::string type = "grind-worker") {
    block_bad_cmd::HookToolCall c;
    c.agent_id = std::move(agent);
    c.agent_type = std::move(type);
    c.session_id = session;
    return c;
  }
};

TEST(GrindDirectives, AgentKeysAndRoles) {
  // Keys never collide: every byte outside letters, digits and "_" is escaped.
  EXPECT_EQ(agent_key("a/b"), "a-2fb");
  EXPECT_EQ(agent_key("a:b"), "a-3ab");
  EXPECT_EQ(agent_key("worker 3"), "worker-203");
  // An empty id still needs a usable key. A lone "-" cannot clash with an escaped byte, which has
  // two hex digits after the dash.
  EXPECT_EQ(agent_key(""), "-");
  EXPECT_NE(agent_key("agent"), agent_key(""));
  // The escape works on bytes: é is the two UTF-8 bytes c3 and a9, so it becomes two escapes.
  EXPECT_EQ(agent_key("é1"), "-c3-a91");
  // Long ids keep a digest of the whole id: ids that differ only late stay apart.
  const std::string a = std::string(200, 'x') + "1", b = std::string(200, 'x') + "2";
  // The id has 201 characters and the key is cut to 96, so a plain cut would make a and b equal.
  EXPECT_EQ(agent_key(a).size(), 96u);
  EXPECT_NE(agent_key(a), agent_key(b));
  EXPECT_TRUE(is_grind_agent_type("grind-lander"));
  EXPECT_FALSE(is_grind_agent_type("Grind-lander"));
  EXPECT_FALSE(is_grind_agent_type("general-purpose"));
}

TEST(GrindDirectives, PendingOnesAreDeliveredOnceThenNewOnesAlone) {
  Store s;
  std::string text;
  for (int i = 1; i <= 5; ++i) text += Store::line(i, "rule " + std::to_string(i));
  s.write(text);
  fs::create_directories(receipts_dir(s.dir.path(), s.session));
  // An empty receipt for agent `w/1` (key `w-2f1`) at number 3 counts directives 1 to 3 as
  // delivered, which leaves 4 and 5.
  std::ofstream(receipts_dir(s.dir.path(), s.session) / "w-2f1-3");
  auto m = pending_directive_message(s.call("w/1"), s.dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind("[dorv grind directive] The user added a rule", 0), 0u);
  EXPECT_NE(m->find("\nDirective 4 (of 5): rule 4\n"), std::string::npos);
  EXPECT_NE(m->find("\nDirective 5 (of 5): rule 5\n"), std::string::npos);
  EXPECT_EQ(m->find("Directive 3 "), std::string::npos);
  // The new receipt carries the highest number delivered, and it is what silences the next call.
  EXPECT_TRUE(fs::exists(receipts_dir(s.dir.path(), s.session) / "w-2f1-5"));
  EXPECT_FALSE(pending_directive_message(s.call("w/1"), s.dir.path()));  // its next call runs

  std::ofstream(directives_path(s.dir.path(), s.session), std::ios::app)
      << "\n"
      << Store::line(6, "rule 6");  // a blank line in between is skipped
  auto again = pending_directive_message(s.call("w/1"), s.dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("\nDirective 6 (of 6): rule 6\n"), std::string::npos);
  EXPECT_EQ(again->find("Directive 5"), std::string::npos);

  auto report = directives_report(s.dir.path(), s.session);
  ASSERT_EQ(report["directives"].size(), 6u);
  // Directive 1 counts as delivered through a receipt with a higher number, and the agent is
  // listed once although it was served in two batches.
  EXPECT_EQ(report["directives"][0]["delivered_to"].dump(), R"(["w-2f1"])");
}

TEST(GrindDirectives, WhoNeverReceivesAndWhatDeliversNothing) {
  Store s;
  // Two broken lines follow the good one: plain text, and a valid object with trailing words,
  // which must not be accepted for its first part.
  s.write(Store::line(1, "use the new api") + "not json\n" +
          R"({"seq":2,"at_ms":1,"text":"x"} tail)" + "\n");
  EXPECT_EQ(read_directives(s.dir.path(), s.session).size(), 1u);  // broken lines count for nothing
  EXPECT_FALSE(pending_directive_message(s.call("g", "grind-gate"), s.dir.path()));
  EXPECT_FALSE(pending_directive_message(s.call("g", "general-purpose"), s.dir.path()));
  auto main_session = s.call("m");
  // A call without an agent id comes from the main session, which gets no directives even when the
  // type fits.
  main_session.agent_id.reset();
  EXPECT_FALSE(pending_directive_message(main_session, s.dir.path()));
  auto bad_id = s.call("w");
  // The session id becomes part of a file name, so one with path parts is turned down.
  bad_id.session_id = "../x";
  EXPECT_FALSE(pending_directive_message(bad_id, s.dir.path()));
  // Untouched for 73 hours: stale, nothing delivered; touched again: delivered.
  auto file = directives_path(s.dir.path(), s.session);
  // Setting the file time back stands in for the wait; the content stays the same, so age alone
  // decides.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(73));
  EXPECT_FALSE(pending_directive_message(s.call("w"), s.dir.path()));
  fs::last_write_time(file, fs::file_time_type::clock::now());
  EXPECT_TRUE(pending_directive_message(s.call("w"), s.dir.path()));
}

TEST(GrindDirectives, AReceiptThatCannotBeWrittenRefusesNothing) {
  Store s;
  s.write(Store::line(1, "a"));
  // The receipts folder's name is taken by a file: no receipt can be made, so the call runs
  // (and the directive stays pending) instead of every later call being refused.
  std::ofstream(receipts_dir(s.dir.path(), s.session)) << "x";
  EXPECT_FALSE(pending_directive_message(s.call("w"), s.dir.path()));
  EXPECT_EQ(
      pending_directives(s.dir.path(), s.session, "w", fs::file_time_type::clock::now()).size(),
      1u);
}

TEST(GrindDirectives, RecordingRulesAndLimits) {
  Store s;
  const auto now = std::chrono::system_clock::now();
  using K = DirectiveError::Kind;
  // Reduces a result to its error kind. Success gives nullopt, so it can never equal an expected
  // kind.
  auto kind = [&](const std::optional<std::string>& session, const std::string& text) {
    auto r = record_directive(s.dir.path(), session, text, now);
    return r ? std::optional<K>() : std::optional<K>(r.error().kind);
  };
  EXPECT_EQ(kind(std::nullopt, "x"), K::SessionMissing);
  EXPECT_EQ(kind("../x", "x"), K::SessionMissing);
  EXPECT_EQ(kind(s.session, "x"), K::NoRun) << "no facts file";
  // The session's facts file is what marks a run as active; an empty object is enough.
  std::ofstream(s.dir.path() / (s.session + ".json")) << "{}";
  EXPECT_EQ(kind(s.session, "   "), K::Empty);
  auto long_one = record_directive(s.dir.path(), s.session, std::string(2001, 'x'), now);
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().message(), "the directive is 2001 characters; the limit is 2000");
  auto first = record_directive(s.dir.path(), s.session, "  use the new api  ", now);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(read_directives(s.dir.path(), s.session).front().text, "use the new api");
  // Fills the session to 32 directives. Each text has exactly 2000 characters, which shows that
  // the limit itself is still allowed.
  for (int i = 2; i <= 32; ++i)
    ASSERT_TRUE(record_directive(s.dir.path(), s.session, std::string(2000, 'y'), now));
  // The content is kept to show that a refused directive leaves the file byte for byte as it was.
  const std::string before = test::slurp(directives_path(s.dir.path(), s.session));
  auto too_many = record_directive(s.dir.path(), s.session, "z", now);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().message().find("already has 32 directives"), std::string::npos);
  EXPECT_EQ(test::slurp(directives_path(s.dir.path(), s.session)), before);
  // Removal takes the file and the receipts; numbering starts again.
  fs::create_directories(receipts_dir(s.dir.path(), s.session));
  ASSERT_TRUE(remove_session_directives(s.dir.path(), s.session));
  EXPECT_FALSE(fs::exists(receipts_dir(s.dir.path(), s.session)));
  EXPECT_EQ(record_directive(s.dir.path(), s.session, "again", now)->seq, 1u);
}

TEST(GrindDirectives, ReportListsWhomEachDirectiveReached) {
  Store s;
  s.write(Store::line(1, "a") + Store::line(2, "b"));
  auto r = receipts_dir(s.dir.path(), s.session);
  fs::create_directories(r);
  std::ofstream(r / "x-1");
  // The number in a receipt name may carry a plus, so this is agent `y` at 2. It covers directive
  // 1 as well, while `x` at 1 does not reach directive 2.
  std::ofstream(r / "y-+2");
  auto report = directives_report(s.dir.path(), s.session);
  EXPECT_EQ(report["directives"][0]["delivered_to"].dump(), R"(["x","y"])");
  EXPECT_EQ(report["directives"][1]["delivered_to"].dump(), R"(["y"])");
  EXPECT_EQ(report["directives"][1]["text"], "b");
}

}  // namespace
}  // namespace dorv::grind_directives
