#include "guards/block_bad_cmd_repeat/repeat.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "guards/block_bad_cmd_state_files/golden_documents.hpp"
#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_repeat {
namespace {

using test::GuardSession;
const std::optional<std::string> kSession = std::string("sess");

std::string kind(const RepeatOutcome& o) {
  if (std::holds_alternative<RepeatAllow>(o)) return "allow";
  if (auto* n = std::get_if<PollNote>(&o)) return "note:" + n->text;
  if (auto* b = std::get_if<RepeatBlock>(&o)) return "repeat:" + b->text;
  return "poll:" + std::get<PollBlock>(o).text;
}

TEST(RepeatGuard, IdenticalCallsInARowPastTheLimitAreRefused) {
  GuardSession s;
  test::ScopedEnv limit("DORV_REPEAT_CALL_LIMIT", " +5 ");
  nlohmann::ordered_json in{{"file_path", "/x"}, {"offset", 1}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
  std::string sixth = kind(check_repeat("Read", &in, kSession));
  EXPECT_EQ(sixth.rfind("repeat:[dorv repeat-guard] this exact Read call has now been issued 6 "
                        "times in a row (limit 5).",
                        0),
            0u)
      << sixth;
  // Member order does not change the call; another input breaks the row.
  nlohmann::ordered_json reordered =
      nlohmann::ordered_json::parse(R"({"offset":1,"file_path":"/x"})");
  EXPECT_EQ(call_key("Read", &in), call_key("Read", &reordered));
  nlohmann::ordered_json other{{"file_path", "/y"}};
  EXPECT_EQ(kind(check_repeat("Read", &other, kSession)), "allow");
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
  EXPECT_EQ(kind(check_repeat("Read", &in, std::nullopt)), "allow");
}

// The call key names the session's streak in its state file: it stays what it was for inputs in
// any member order, whether or not they are already sorted.
TEST(RepeatGuard, CallKeysAndTheirCanonicalText) {
  nlohmann::ordered_json in{{"file_path", "/x"}, {"offset", 1}};
  EXPECT_EQ(call_key("Read", &in),
            "fe75ae22b6242956e4614d599c5d05fb0412fc8fdaa614174762ed59f49a0f48");
  EXPECT_EQ(call_key("Bash", nullptr),
            "9001f4a8d5f8aed62099fbeaa636a4120a16d800acc5b7f511cca67fee603627");
  for (const char* text :
       {R"({"file_path":"/x","offset":1})", R"({"offset":1,"file_path":"/x"})",
        R"({"b":{"y":1,"x":[{"d":1,"c":2},3.5,-0.0,1e300]},"a":null})",
        R"({"a":[{"b":1,"a":2}],"b":true})", R"({"B":1,"a":2,"é":3,"_":4})",
        R"({"a":1,"a":2})", R"({"n":18446744073709551615,"m":-9223372036854775808})",
        R"([{"z":1},{"a":{"c":1,"b":2}}])", R"("just text")", R"({})", R"({"":{"":[]}})",
        R"({"q\"k":1,"b\\s":2,"t\tab":3,"\u0001":4,"\u007f":5,"é":{"ü":[],"u":[[]]}})",
        R"({"file_path":"/a","old_string":"x\n\"y\"","new_string":"\u00e9\ud83d\ude00"})",
        R"([[],[{}],{"a":[1,-2,0.5,1e-7,true,false,null]}])", R"(0)", R"(null)", R"(-0.0)"}) {
    const auto v = nlohmann::ordered_json::parse(text);
    const std::string sorted =
        nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(canonical_json(v), sorted) << text;
    // The key is the digest of the version, the tool and that text, joined with NUL bytes.
    EXPECT_EQ(call_key("Edit", &v),
              common::sha256::hex(std::string("dorv-repeat-guard-v1\0Edit\0", 26) + sorted))
        << text;
  }
  // Names and strings that are not UTF-8 are written with the replacement character.
  nlohmann::ordered_json bad{{"b", "ok"}, {"a", "\xff"}, {"\xfe", 1}};
  EXPECT_EQ(canonical_json(bad),
            "{\"a\":\"\xEF\xBF\xBD\",\"b\":\"ok\",\"\xEF\xBF\xBD\":1}");
  EXPECT_EQ(call_key("Edit", &bad),
            common::sha256::hex(std::string("dorv-repeat-guard-v1\0Edit\0", 26) +
                                canonical_json(bad)));
}

// State files written by earlier builds read as they did, and what is written back is byte for
// byte what those builds wrote; files of other shapes (older layouts, edited or damaged by hand,
// values out of range) read as the general reader reads them.
TEST(RepeatGuard, StateFilesReadAndWriteAsTheGoldenFiles) {
  const auto checked = test::check_golden_documents(
      DORV_TEST_SOURCE_DIR "/tests/guards/block_bad_cmd_repeat/golden",
      [](const std::string& text) { return decode_streak(text); },
      [](const auto& doc) { return encode_streak(doc); });
  EXPECT_GE(checked, 60u);
}

// The first call of a session makes its state file; a damaged one starts the streak again, and
// one in an older layout goes on counting; each is written back in the one written form.
TEST(RepeatGuard, FirstDamagedAndOlderStateFiles) {
  GuardSession s;
  test::ScopedEnv limit("DORV_REPEAT_CALL_LIMIT", "3");
  nlohmann::ordered_json in{{"file_path", "/x"}};
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
  ASSERT_EQ(s.files_in("repeat-guard"), 1u);
  const auto file = std::filesystem::directory_iterator(s.state() / "repeat-guard")->path();
  auto slurp = [&] {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto put = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
  const std::string first = slurp();
  const auto streak = decode_streak(first);
  ASSERT_TRUE(streak);
  EXPECT_EQ(streak->count, 1u);
  EXPECT_EQ(encode_streak(*streak), first);
  for (const std::string& damaged : {first.substr(0, first.size() / 2), std::string("\xff{"),
                                     std::string()}) {
    put(damaged);
    EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
    const auto now = decode_streak(slurp());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->count, 1u);
  }
  put("{ \"count\": 3, \"key\": \"" + streak->key + "\", \"last\": " +
      std::to_string(streak->last) + " }\n");
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)).substr(0, 7), "repeat:");
  const std::string after = slurp();
  const auto counted = decode_streak(after);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 4u);
  EXPECT_EQ(encode_streak(*counted), after);
  EXPECT_EQ(s.files_in("repeat-guard"), 1u);
}

// The streak is rewritten in place, new bytes first and the cut after: an update cut short
// between the two leaves the new text with the old one's tail, which reads as no streak.
TEST(RepeatGuard, AStreakCutShortReadsAsNone) {
  Streak longer;
  longer.key = std::string(64, 'a');
  longer.count = 123456;
  longer.last = 1700000000;
  longer.polls = {{std::string(64, 'b'), 7, 1700000000}, {std::string(64, 'c'), 2, 1}};
  for (Streak shorter : {Streak{}, longer}) {
    shorter.polls.resize(shorter.polls.empty() ? 0 : 1);
    shorter.count = 2;
    const std::string a = encode_streak(shorter), b = encode_streak(longer);
    ASSERT_LT(a.size(), b.size());
    EXPECT_EQ(decode_streak(a + b.substr(a.size())), std::nullopt) << a;
  }
}

// Overlapping calls of one session take turns on the streak's file: none of their counts is lost.
TEST(RepeatGuard, OverlappingCallsOfOneSessionLoseNoCount) {
  GuardSession s;
  test::ScopedEnv limit("DORV_REPEAT_CALL_LIMIT", "1000000");
  nlohmann::ordered_json in{{"file_path", "/x"}};
  constexpr int kCalls = 150;
  EXPECT_TRUE(test::run_in_processes(2, [&](int) {
    for (int i = 0; i < kCalls; ++i)
      if (!std::holds_alternative<RepeatAllow>(check_repeat("Read", &in, kSession))) return 1;
    return 0;
  }));
  const auto file = std::filesystem::directory_iterator(s.state() / "repeat-guard")->path();
  const auto streak = decode_streak(test::slurp(file));
  ASSERT_TRUE(streak);
  EXPECT_EQ(streak->count, 2u * kCalls);
}

// A peer that keeps the streak's lock costs a call the bounded wait, then the call goes the
// atomic road: it still counts, into a new file in the old one's place.
TEST(RepeatGuard, ABusyLockGoesTheAtomicRoadWithinTheWait) {
  GuardSession s;
  test::ScopedEnv limit("DORV_REPEAT_CALL_LIMIT", "2");
  nlohmann::ordered_json in{{"file_path", "/x"}};
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
  const auto file = std::filesystem::directory_iterator(s.state() / "repeat-guard")->path();
  auto ino = [&] { return test::inode_of(file); };
  const auto first = ino();
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)), "allow");
  EXPECT_EQ(ino(), first);  // in place
  const int peer = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::flock(peer, LOCK_EX | LOCK_NB), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kind(check_repeat("Read", &in, kSession)).substr(0, 7), "repeat:");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_NE(ino(), first);
  EXPECT_EQ(decode_streak(test::slurp(file))->count, 3u);
  ::close(peer);
  EXPECT_EQ(s.files_in("repeat-guard"), 1u);
}

TEST(RepeatGuard, LimitsComeFromTheEnvironmentThenTheSettings) {
  GuardSession s;
  std::filesystem::create_directories(s.home() / ".dorv");
  std::ofstream(s.home() / ".dorv" / "settings.json") << R"({"hooks":{"repeat_call_limit":2}})";
  nlohmann::ordered_json in{{"command", "make"}};
  {
    test::ScopedEnv bad("DORV_REPEAT_CALL_LIMIT", "50x");
    EXPECT_EQ(kind(check_repeat("Bash", &in, kSession)), "allow");
    EXPECT_EQ(kind(check_repeat("Bash", &in, kSession)), "allow");
    EXPECT_EQ(kind(check_repeat("Bash", &in, kSession)).substr(0, 7), "repeat:");
  }
  test::ScopedEnv off("DORV_REPEAT_CALL_LIMIT", "0");
  EXPECT_EQ(kind(check_repeat("Bash", &in, kSession)), "allow");
}

// Both limits come from one settings file, read once per call.
TEST(PollGuard, BothLimitsComeFromOneSettingsFile) {
  GuardSession s;
  std::filesystem::create_directories(s.home() / ".dorv");
  std::ofstream(s.home() / ".dorv" / "settings.json")
      << R"({"hooks":{"repeat_call_limit":3,"poll_call_limit":8}})";
  nlohmann::ordered_json q{{"command", "gh pr view 12 --json state,url"}};
  nlohmann::ordered_json other{{"command", "make test"}};
  std::vector<std::string> seen;
  for (int i = 1; i <= 6; ++i) {
    seen.push_back(kind(check_repeat("Bash", &q, kSession)));
    EXPECT_EQ(kind(check_repeat("Bash", &other, kSession)), "allow");
  }
  EXPECT_NE(seen[5].find("identical repeats stop being allowed past 8 in a session."),
            std::string::npos)
      << seen[5];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kind(check_repeat("Bash", &other, kSession)).substr(0, 7),
                                        i < 2 ? "allow" : "repeat:")
      << i;
}

TEST(PollGuard, NotesAndRefusalNameTheLimitInForce) {
  GuardSession s;
  test::ScopedEnv poll("DORV_POLL_CALL_LIMIT", "8");
  nlohmann::ordered_json q1{{"command", "gh pr view 12 --json state,url"}};
  nlohmann::ordered_json q2{{"command", "gh pr view --json url,state 12"}};
  nlohmann::ordered_json other{{"command", "make test"}};
  std::vector<std::string> seen;
  for (int i = 1; i <= 9; ++i) {
    auto& q = i % 2 ? q1 : q2;  // argument order does not make it another query
    seen.push_back(kind(check_repeat("Bash", &q, kSession)));
    EXPECT_EQ(kind(check_repeat("Bash", &other, kSession)), "allow");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], "allow") << i;
  EXPECT_EQ(seen[5].rfind("note:[dorv poll-note] this same read-only query has now run 6 times", 0),
            0u);
  EXPECT_NE(seen[5].find("identical repeats stop being allowed past 8 in a session."),
            std::string::npos)
      << seen[5];
  EXPECT_EQ(seen[6], "allow");
  EXPECT_EQ(seen[7], "allow");
  EXPECT_EQ(seen[8].rfind("poll:[dorv poll-guard] this same read-only query has now run 9 times "
                          "in this session (limit 8)",
                          0),
            0u)
      << seen[8];
}

TEST(PollGuard, FilePollsFollowTheFile) {
  GuardSession s;
  std::string f = s.make_file("log.txt", 3);
  EXPECT_TRUE(file_poll_key("cat " + f + " | grep x").has_value());
  auto before = file_poll_key("cat " + f + " | grep x");
  std::ofstream(f, std::ios::app) << "more\n";
  EXPECT_NE(before, file_poll_key("cat " + f + " | grep x"));
  EXPECT_EQ(file_poll_key("sed -i s/a/b/ " + f), std::nullopt);
  EXPECT_EQ(file_poll_key("cat " + f + " > /tmp/copy"), std::nullopt);
  EXPECT_TRUE(file_poll_key("cat " + f + " 2>/dev/null").has_value());
  // Stream merges, glued or apart, repeated, are no operands: the key is the file's alone.
  for (const char* tail : {" 2>&1", " 2>&1 1>&2", "2>&1 | grep x 2>&1"})
    EXPECT_EQ(file_poll_key("tail -n 5 " + f + " " + tail), file_poll_key("tail -n 5 " + f))
        << tail;
}

TEST(PollGuard, SegmentsSplitAtEachSeparatorAndDropBlankOnes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_segments("a;b&&c|d\n(e){f} g"), (V{"a", "b", "c", "d", "e", "f", " g"}));
  EXPECT_EQ(split_segments(" ; \t|| \n"), V{});
  EXPECT_EQ(split_segments("echo 'a;b' \"x>y\""), (V{"echo 'a", "b' \"x>y\""}));
  EXPECT_EQ(split_segments(""), V{});
}

TEST(PollGuard, ReadOnlyQueries) {
  EXPECT_EQ(query_text("gh pr view 7 --json url,state"),
            query_text("gh pr view --json state,url 7"));
  EXPECT_EQ(normalize_query_words("gh pr view 7 --json url,state"),
            "--json 7 gh pr state,url view");
  EXPECT_TRUE(is_read_only_query("gh api repos/o/r/pulls"));
  EXPECT_FALSE(is_read_only_query("gh api repos/o/r/pulls -X POST"));
  EXPECT_TRUE(is_read_only_query("echo done; gh run view 5"));
  EXPECT_EQ(query_text("echo done; gh run view 5"), query_text("gh run view 5"));
  EXPECT_TRUE(is_read_only_query("kubectl"));
  EXPECT_FALSE(is_read_only_query("kubectl apply -f x"));
  EXPECT_TRUE(is_read_only_query("timeout 30 gh pr checks 12"));
  EXPECT_FALSE(is_read_only_query("timeout -s KILL 5 gh pr checks 12"));
  EXPECT_TRUE(is_inert_command({"tail", "-n", "5", "/tmp/x/tasks/b1.output"}));
  EXPECT_EQ(file_poll_key("tail -n 5 /tmp/x/tasks/b1.output"), std::nullopt);
  EXPECT_EQ(query_text("tail -n 5 /tmp/x/tasks/b1.output"), "");
}

// A command that names none of the query programs skips the segment scan; these are the cases
// at its edge, which must still be read whole.
TEST(PollGuard, QueriesBehindWrappersAndQuotes) {
  const std::pair<const char*, bool> cases[] = {
      {"sudo gh pr view 1", true},
      {"env GH_TOKEN=x gh pr list", true},
      {"xargs gh pr view", true},
      {"command gh run list", true},
      {"'gh' pr view 3", true},
      {"\"kubectl\" get pods", true},
      {"FOO=1 uv run --python 3.12 ls", true},
      {"ssh host journalctl -u x", true},
      {"git ls-remote origin", true},
      {"git -C x ls-remote", false},
      {"git status && git diff --stat", false},
      {"curl https://example.invalid/x", true},
      {"curl -X POST https://example.invalid/x", false},
      {"systemctl status nginx", true},
      {"ls; docker ps", true},
      {"GH pr view 1", false},
      {"ls -la src", false},
      {"cargo build --release 2>&1 | tail -20", false},
      {"find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c | head -50", false},
  };
  for (const auto& [command, query] : cases)
    EXPECT_EQ(is_read_only_query(command), query) << command;
}

}  // namespace
}  // namespace dorv::block_bad_cmd_repeat
