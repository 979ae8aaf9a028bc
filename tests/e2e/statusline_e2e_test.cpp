// `dorv statusline` through the built binary, run the way the agent runs it: its JSON payload on
// standard input, the printed lines shown as the status line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "test_support/run_dorv.hpp"
#include "ui/toast/statusline/install.hpp"
#include "ui/toast/statusline/state.hpp"

namespace sl = dorv::toast::statusline;

namespace {

// The smallest input the tests share. It has no effort field, and it ends in the object's closing
// brace, which the tests rely on when they insert one.
constexpr const char* kPayload =
    R"({"session_id":"s1","transcript_path":"/nowhere/t.jsonl","cwd":"/tmp",)"
    R"("model":{"id":"claude-x","display_name":"Opus"},"workspace":{"current_dir":"/tmp"},)"
    R"("version":"2.0.0","output_style":{"name":"default"},"cost":{"total_cost_usd":0.1}})";

// Fixture that runs the status line command. It passes the test's own process id as the session,
// which is surely alive, and the tests store state under the same id and folder so that the
// command finds it.
struct Statusline : ::testing::Test {
  dorv::test::HookRunner runner;
  std::filesystem::path state_dir() const { return runner.home() / "st"; }
  dorv::test::HookOutcome run(const std::string& payload, const std::string& chain = "") {
    std::vector<std::string> args{"statusline", "--session-pid", std::to_string(::getpid()),
                                  "--state-dir", state_dir().string()};
    // Without a chain the flag is left out altogether, not passed with an empty value.
    if (!chain.empty()) {
      args.push_back("--chain-b64");
      args.push_back(sl::base64url_unpadded(chain));
    }
    return runner.run(args, payload);
  }
};

}  // namespace

TEST_F(Statusline, LiveStateGivesUsageSecretsEffortAndToastLines) {
  sl::StatusState s;
  s.updated_ms = common::unix_ms_now();
  s.owner_identity = std::nullopt;  // fresh by its age
  s.launch_nonce = "n";
  // Counts are shortened to one decimal: 12345 prints as 12.3K, 4500 as 4.5K and 1234 as 1.2K.
  s.usage = sl::StatusUsage{"claude", "m-1", 3, 12345, 4500, 1234, "unavailable", 0};
  // The kinds are added up for display: 2 + 3 gives the 5 in the output.
  s.redaction = sl::Counts{{{"aws", 2}, {"gh", 3}}, 0};
  s.toast = sl::StatusToast{"build finished", sl::Severity::info, std::nullopt};
  ASSERT_TRUE(sl::store_status_state(sl::toast_file_path(state_dir(), ::getpid()), s));

  std::string payload = kPayload;
  // Inserts just before the closing brace, so the payload stays valid JSON.
  payload.insert(payload.size() - 1, R"(,"effort":{"level":"high"})");
  auto r = run(payload);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The model name comes from the stored usage, "m-1", and takes the place of the payload's
  // "Opus".
  EXPECT_EQ(r.out,
            "\x1b[38;5;75mm-1 - read 12.3K cached / 4.5K uncached - write 1.2K\x1b[0m\n"
            "secrets tokenized: 5 \u00B7 unknown placeholders: 0\n"
            "\x1b[1;38;5;214meffort: high\x1b[0m\n"
            "\x1b[38;5;75mdorv \u00B7 build finished\x1b[0m\n");
}

TEST_F(Statusline, NoStateShowsTheModelAndBadInputShowsNothing) {
  // Keeps an effort level from the environment out of output that is compared exactly.
  runner.unset_env("CLAUDE_EFFORT");
  auto r = run(kPayload);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\x1b[38;5;75mOpus\x1b[0m\n");
  // Empty input, broken JSON, valid JSON that is not an object, and bytes that are not UTF-8. All
  // must exit 0 and stay silent, since whatever is printed becomes the status line.
  for (const char* bad : {"", "{not json", "[1,2]", "\xff\xfe"}) {
    r = run(bad);
    EXPECT_EQ(r.code, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "") << bad;
  }
  // A state file that is not a state document counts as none.
  dorv::test::write_file(sl::toast_file_path(state_dir(), ::getpid()), "{\"updated_ms\":");
  r = run(kPayload);
  EXPECT_EQ(r.out, "\x1b[38;5;75mOpus\x1b[0m\n");
}

TEST_F(Statusline, ChainedCommandKeepsStdoutDropsStderr) {
  auto r = run(kPayload, "printf 'a\\r\\n\\r\\n'; echo oops >&2");
  EXPECT_EQ(r.code, 0);
  // The chain's lines come first, with the carriage returns and the trailing blank line removed.
  EXPECT_EQ(r.out, "a\n\x1b[38;5;75mOpus\x1b[0m\n");
  EXPECT_EQ(r.err, "");
  // The chained command reads the same payload.
  r = run(kPayload, "grep -o '\"display_name\":\"[A-Za-z]*\"'");
  EXPECT_EQ(r.out, "\"display_name\":\"Opus\"\n\x1b[38;5;75mOpus\x1b[0m\n");
  // Only standard error: nothing from the chain.
  r = run(kPayload, "echo only-err >&2");
  EXPECT_EQ(r.out, "\x1b[38;5;75mOpus\x1b[0m\n");
  // A chain that does not decode is skipped silently.
  r = runner.run({"statusline", "--session-pid", "1", "--state-dir", state_dir().string(),
                  "--chain-b64", "cHJpbnRmIHg="},
                 kPayload);
  // The value ends in "=", which the unpadded form used by run() does not have.
  EXPECT_EQ(r.out, "\x1b[38;5;75mOpus\x1b[0m\n");
}

TEST_F(Statusline, HangingChainedCommandIsKilledAtItsLimitAndKeepsWhatItPrinted) {
  const auto start = std::chrono::steady_clock::now();
  // Not an exec: the shell's own child must end with it.
  auto r = run(kPayload, "echo early; sleep 61.25");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "early\n\x1b[38;5;75mOpus\x1b[0m\n");
  // The lower bound shows that the chain was given time before the kill; the upper one lies far
  // below the 61 second sleep, so the command did not wait for it.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The kill is delivered, not awaited: give the dying child a moment to go.
  bool alive = true;
  // At most 40 checks 50 ms apart, about two seconds.
  for (int i = 0; i < 40 && alive; ++i) {
    // pgrep -f searches whole command lines. The brackets keep the pattern from matching the shell
    // that carries it, and the odd duration keeps other sleeps from matching.
    alive = std::system("pgrep -f 'sleep 61[.]25' >/dev/null") == 0;
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(alive) << "the chained command's child outlived it";
}

TEST_F(Statusline, HostileTextsAreDrawnWithoutControlCharacters) {
  sl::StatusState s;
  s.updated_ms = common::unix_ms_now();
  // Holds terminal sequences, a bell, line breaks and the two-byte form of a C1 control. Only the
  // control characters are dropped; the printable rest, such as "[2J", stays as harmless text.
  s.toast = sl::StatusToast{"x\x1b]52;c;ZXZpbA==\x07y\x1b[2J\r\n\xc2\x9bz", sl::Severity::alert,
                            std::nullopt};
  s.usage = sl::StatusUsage{"claude", "m\x1b[31m", 1, 1, 1, 1, "unavailable", 0};
  ASSERT_TRUE(sl::store_status_state(sl::toast_file_path(state_dir(), ::getpid()), s));
  std::string payload = kPayload;
  // In the raw string this is a JSON escape that turns into a control character only when parsed,
  // so the cleaning has to come after decoding. Effort is a plain string here, where the first
  // test gives an object with a level.
  payload.insert(payload.size() - 1, R"(,"effort":"lo\u001b[5mw")");
  auto r = run(payload);
  // The alert toast is bold in colour 203, where the info toast in the first test is plain 75.
  EXPECT_EQ(r.out,
            "\x1b[38;5;75mm[31m - read 1 cached / 1 uncached - write 1\x1b[0m\n"
            "\x1b[38;5;75meffort: lo[5mw\x1b[0m\n"
            "\x1b[1;38;5;203mdorv \u00B7 x]52;c;ZXZpbA==y[2Jz\x1b[0m\n");
}
