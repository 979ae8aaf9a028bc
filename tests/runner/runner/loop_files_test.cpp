// The loop's files in a real folder: the inbox and its delivery, the .gitignore entry, the task
// file, the settings file, the summary, the marker check and the verdict rules.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runner/loop_files/loop_folder.hpp"
#include "runner/runner/loop_config.hpp"
#include "runner/runner/loop_outcome.hpp"
#include "runner/runner_loop_verification/verify.hpp"
#include "test_support/temp_dir.hpp"

using namespace dorv::loop_files;

namespace dorv::runner {
namespace {

namespace fs = std::filesystem;

using dorv::test::slurp;

// Messages go into the inbox as files, and delivery joins them into one NEXT_MESSAGE.md for the
// coming iteration.
TEST(LoopFolder, InboxDeliveryInQueueOrder) {
  test::TempDir repo{"dorv-loopdir"};
  auto a = queue_loop_message(repo.path(), "first");
  auto b = queue_loop_message(repo.path(), "second");
  ASSERT_TRUE(a && b);
  // The names have to sort in queue order even for two messages queued right after each other,
  // since the numbering of the delivered messages must match it.
  EXPECT_LT(a->filename().string(), b->filename().string());
  const auto inbox = repo.path() / ".dorv/loop/inbox";
  // Neither of these two is a message: one has another ending, the other has .MD in capitals. Both
  // must stay in place and out of the count of 2.
  std::ofstream(inbox / "note.txt") << "not a message";
  std::ofstream(inbox / "LOUD.MD") << "not a message either";
  auto delivered = deliver_inbox(repo.path(), 3);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 2u);
  const auto next = repo.path() / ".dorv/loop/NEXT_MESSAGE.md";
  EXPECT_EQ(
      slurp(next),
      "# Operator messages for iteration 3\n\n## Message 1\n\nfirst\n\n## Message 2\n\nsecond\n");
  // A delivered message moves to a subfolder instead of being deleted. That is why the delivery
  // for iteration 4 finds nothing.
  EXPECT_TRUE(fs::exists(inbox / "delivered" / a->filename()));
  EXPECT_TRUE(fs::exists(inbox / "note.txt"));
  EXPECT_TRUE(fs::exists(inbox / "LOUD.MD"));
  // The next iteration without messages takes the old ones away.
  auto none = deliver_inbox(repo.path(), 4);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(next));
}

TEST(LoopFolder, GitignoreEntryAndTaskFile) {
  struct Case {
    std::optional<std::string> before, after;
  };
  // With no .gitignore none is made. A last line without a newline gets one first, so "build" does
  // not run into the entry. An existing entry counts despite spaces or a leading slash, and so
  // does the parent folder .dorv/, even with a CRLF ending; these files stay byte for byte.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", ".dorv/loop\n"},
      {"build", "build\n.dorv/loop\n"},
      {"build\n", "build\n.dorv/loop\n"},
      {"x\n  /.dorv/loop \n", "x\n  /.dorv/loop \n"},
      {".dorv/\r\n", ".dorv/\r\n"},
  };
  for (const auto& c : cases) {
    test::TempDir repo{"dorv-loopdir"};
    if (c.before) std::ofstream(repo.path() / ".gitignore") << *c.before;
    ensure_loop_gitignore(repo.path());
    if (c.after) {
      EXPECT_EQ(slurp(repo.path() / ".gitignore"), *c.after) << c.before.value_or("<none>");
    } else {
      EXPECT_FALSE(fs::exists(repo.path() / ".gitignore"));
    }
  }
  // The task text is written once and its path returned; no value means that nothing was written.
  test::TempDir repo{"dorv-loopdir"};
  EXPECT_EQ(write_loop_task_file(repo.path(), "fix it"), repo.path() / ".dorv/loop/LOOP.md");
  // A later run keeps the first copy.
  EXPECT_EQ(write_loop_task_file(repo.path(), "other"), std::nullopt);
  EXPECT_EQ(slurp(repo.path() / ".dorv/loop/LOOP.md"), "fix it");
  // A task given as an issue link is not copied into a task file.
  EXPECT_EQ(write_loop_task_file(repo.path(), "https://github.com/o/r/issues/4"), std::nullopt);
}

// Follows the records from opening to closing, with an iteration that is restarted, so that number
// 1 appears twice.
TEST(LoopFolder, InfoRecordsAndTheSummary) {
  test::TempDir repo{"dorv-loopdir"};
  auto a = open_loop_artifacts(repo.path(), 3);
  begin_loop_iteration(a, 1);
  end_loop_iteration(a, 1, 130, "Restarted with operator message");
  // A restart adds a second record for iteration 1 and leaves the interrupted one alone. This
  // second record is not ended, so it has no exit code.
  begin_loop_iteration(a, 1);
  EXPECT_TRUE(fs::exists(repo.path() / ".dorv/loop/info.json"));
  // The motivation file is absent in iteration 1 and appears when iteration 2 begins.
  EXPECT_FALSE(fs::exists(repo.path() / ".dorv/loop/motivation.md"));
  begin_loop_iteration(a, 2);
  EXPECT_EQ(slurp(repo.path() / ".dorv/loop/motivation.md").size(), 223u);
  // The last record gets a number wider than its column and a negative exit code, to see how the
  // table prints them.
  a.info.iterations.back().iteration = 12345;
  a.info.iterations.back().exit_code = -1;
  close_loop_artifacts(a, "exit", "exit code 5");
  const auto info = nlohmann::json::parse(slurp(a.info_path));
  // Three begin calls gave three records: 1, 1 again and 2, the last now renumbered to 12345.
  EXPECT_EQ(info["iterations"].size(), 3u);
  EXPECT_EQ(info["iterations"][0]["error"], "Restarted with operator message");
  // An exit code that was not recorded is null in the JSON and a dash in the summary table.
  EXPECT_TRUE(info["iterations"][1]["exit_code"].is_null());
  EXPECT_EQ(info["completed"], true);
  const auto summary = slurp(repo.path() / "LOOP_DONE.md");
  // The first 3 counts records, not the highest iteration number, which is 12345 here. The second
  // is the total given at opening.
  EXPECT_NE(summary.find("- Iterations: 3/3\n- Error: exit code 5\n"), std::string::npos);
  // Cells are padded to four characters, so the five digits of 12345 widen their row rather than
  // being cut.
  EXPECT_NE(summary.find("|    1 |  130 |\n|    1 |    - |\n| 12345 |   -1 |\n"), std::string::npos)
      << summary;
  EXPECT_TRUE(summary.ends_with("- `.dorv/loop/DONE`\n- `.dorv/loop/BLOCKED`\n"));

  // With no records the table still has its header and borders, the count reads 0/4, and no error
  // line follows the start time.
  LoopInfo empty;
  empty.start_time = "2026-01-01T00:00:00Z";
  empty.total_iterations = 4;
  EXPECT_TRUE(render_loop_summary(empty, "interrupted")
                  .starts_with("# LOOP_DONE\n\n- Outcome: interrupted\n- Started: "
                               "2026-01-01T00:00:00Z\n- Iterations: 0/4\n\n```\n+------+------+\n| "
                               "iter |  rc  |\n+------+------+\n+------+------+\n```\n\n"));
}

TEST(LoopConfigFile, ReadCheckMergeAndSave) {
  test::TempDir repo{"dorv-loopcfg"};
  // A missing loop.json is no error as long as no path was asked for: the call succeeds with an
  // empty value.
  EXPECT_EQ(load_loop_config(repo.path(), std::nullopt).value(), std::nullopt);
  struct Case {
    std::string text, error_part;
  };
  // Unknown fields, another schema version, a missing version and a number given as a string are
  // all refused. So is a `done` text beside `no_done: true`.
  const std::vector<Case> bad = {
      {R"({"schema_version":1,"colour":"red"})", "invalid "},
      {R"({"schema_version":2})", "unsupported schema_version 2 (this dorv supports 1)"},
      {R"({"schema_version":1,"done":"D","no_done":true})", "`done` and `no_done: true` conflict"},
      {R"({"task":"x"})", "missing field `schema_version`"},
      {R"({"schema_version":1,"loop_count":"5"})", "invalid "},
  };
  for (const auto& c : bad) {
    std::ofstream(repo.path() / "loop.json") << c.text;
    auto r = load_loop_config(repo.path(), std::nullopt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
  // Here `done` stands next to `no_done: false`, which is allowed; the conflict needs true.
  std::ofstream(repo.path() / "loop.json")
      << R"({"schema_version":1,"loop_count":5,"done":"D","no_done":false,"message":"hi"})";
  auto file = load_loop_config(repo.path(), std::nullopt);
  ASSERT_TRUE(file && *file);
  cli::LoopArgs args;
  args.task = "fix";
  args.loop_count = 50;  // the parser's default: not given
  // The raw arguments are passed along because the parsed value alone cannot tell a default 50
  // from a typed one. No count was typed, so the file's 5 stays.
  auto merged =
      merge_loop_config((*file)->config, loop_config_from_args({"dorv", "loop", "fix"}, args));
  EXPECT_EQ(merged.loop_count, 5u);
  args.loop_count = 7;
  // Now the flag is among the raw arguments, so 7 wins over the file's 5.
  merged = merge_loop_config((*file)->config,
                             loop_config_from_args({"dorv", "loop", "--loop-count=7"}, args));
  EXPECT_EQ(merged.loop_count, 7u);
  ASSERT_TRUE(write_loop_config(merged, repo.path()));
  // The merged result takes the task from the command line and the done text and message from the
  // file. The exact text also fixes the key order and the two-space indent.
  EXPECT_EQ(slurp(repo.path() / ".dorv/loop/loop.json"),
            "{\n  \"schema_version\": 1,\n  \"task\": \"fix\",\n  \"loop_count\": 7,\n  \"done\": "
            "\"D\",\n  \"no_done\": false,\n  \"message\": \"hi\"\n}\n");
  // A path that was named must exist, unlike the default loop.json above.
  EXPECT_EQ(load_loop_config(repo.path(), repo.path() / "missing.json")
                .error()
                .message()
                .find("cannot read "),
            0u);
}

// Several sources can hold a marker at once; the steps below change one thing at a time to show
// which wins.
TEST(LoopMarkers, FilesBeforeOutputAndTheMinimumIteration) {
  test::TempDir dir{"dorv-markers"};
  launch_plan::LaunchPlan plan;
  plan.iterations = 4;
  // The 3 is the first iteration in which DONE counts. BLOCKED has no such limit.
  plan.loop_markers = launch_plan::LoopMarkers{(dir.path() / "DONE").string(),
                                               (dir.path() / "BLOCKED").string(), 3};
  using K = command::loop_task::MarkerSignal::Kind;
  const std::string done_line = "<<<DORV_LOOP_DONE: from output>>>>";
  // No marker files exist yet, so the output line is used. The fourth closing bracket does not
  // become part of the text.
  EXPECT_EQ(detect_loop_marker(plan, 3, done_line).text, "from output");
  std::ofstream(dir.path() / "DONE") << "  from file \n";
  std::ofstream(dir.path() / "BLOCKED") << "stuck";
  // Both files exist, but iteration 2 is below 3, so DONE is passed over and BLOCKED is reported.
  auto early = detect_loop_marker(plan, 2, done_line);
  EXPECT_EQ(early.kind, K::Blocked);
  // From iteration 3 on the DONE file goes before the BLOCKED file and before the marker in the
  // output. Its text is trimmed.
  auto m = detect_loop_marker(plan, 3, "<<<DORV_LOOP_BLOCKED: x>>>");
  EXPECT_EQ(m.kind, K::Done);
  EXPECT_EQ(m.text, "from file");
  EXPECT_TRUE(m.from_file);
  fs::remove(dir.path() / "BLOCKED");
  // A DONE file written too early is deleted. Left in place it would end the loop at iteration 3
  // without new work.
  EXPECT_FALSE(clear_early_done(plan, 2));
  EXPECT_FALSE(fs::exists(dir.path() / "DONE"));
  // The minimum also holds for a DONE line in the output, so with both files gone nothing is
  // found.
  EXPECT_EQ(detect_loop_marker(plan, 2, done_line).kind, K::None);
  // The last marker line wins; a result event is read through unless it is an error.
  EXPECT_EQ(detect_loop_marker(plan, 3, "<<<DORV_LOOP_BLOCKED: a>>>\n<<<DORV_LOOP_DONE:>>>").kind,
            K::Done);
  // A marker line without its closing brackets is not a marker.
  EXPECT_EQ(detect_loop_marker(plan, 3, "<<<DORV_LOOP_DONE: no close").kind, K::None);
  // The \n is a JSON escape inside the raw string, so the marker gets a line of its own only once
  // the event is decoded.
  EXPECT_EQ(detect_loop_marker(
                plan, 3,
                R"({"type":"result","is_error":false,"result":"work\n<<<DORV_LOOP_DONE: ok>>>"})")
                .text,
            "ok");
  EXPECT_EQ(detect_loop_marker(
                plan, 3, R"({"type":"result","is_error":true,"result":"<<<DORV_LOOP_DONE: ok>>>"})")
                .kind,
            K::None);
}

TEST(LoopVerdicts, AnswerLinesByHarnessAndVerdictRules) {
  using runner_loop_verification::answer_text;
  using runner_loop_verification::judge_answer;
  using H = launch_plan::HarnessKind;
  // Each harness has its own event shape for the final answer. A failed result or a line that is
  // not JSON gives no answer.
  EXPECT_EQ(answer_text(H::Claude, R"({"type":"result","result":"r"})"), "r");
  EXPECT_EQ(answer_text(H::Claude, R"({"type":"result","is_error":true,"result":"r"})"),
            std::nullopt);
  EXPECT_EQ(answer_text(H::Codex,
                        R"({"type":"item.completed","item":{"type":"agent_message","text":"c"}})"),
            "c");
  EXPECT_EQ(answer_text(H::DeepSeek, R"({"type":"final","text":"d"})"), "d");
  EXPECT_EQ(answer_text(H::OpenCode, R"({"type":"text","part":{"type":"text","text":"o"}})"), "o");
  EXPECT_EQ(answer_text(H::Antigravity,
                        R"({"event":"result","result":{"status":"SUCCESS","response":"a"}})"),
            "a");
  EXPECT_EQ(answer_text(H::Codex, "not json"), std::nullopt);

  // No error_part means that the verdict must be accepted; otherwise the message must contain that
  // text.
  struct Case {
    std::string answer;
    std::optional<std::string> error_part;
  };
  // Columns count from the start of the JSON, after the prefix: {"status":"Complete" ends at 20,
  // and the 7 after "reason": stands at 31. Extra members are allowed at any value. The x behind
  // 5000 spaces keeps them from being trimmed away, so the length limit is reached. A tab or
  // blanks alone make a reason invalid.
  const std::vector<Case> cases = {
      {R"(  DORV_LOOP_VERDICT {"status":"complete","reason":"ok"}  )", std::nullopt},
      {R"(DORV_LOOP_VERDICT {"status":"incomplete","reason":"gap","extra":1})", std::nullopt},
      {"all good", "verifier returned no verdict"},
      {"DORV_LOOP_VERDICT {\"status\":\"complete\",\n\"reason\":\"ok\"}", "one bounded line"},
      {"DORV_LOOP_VERDICT " + std::string(5000, ' ') + "x", "one bounded line"},
      {R"(DORV_LOOP_VERDICT {"status":"Complete","reason":"ok"})",
       "invalid verifier verdict: unknown variant `Complete`, expected `complete` or `incomplete` "
       "at line 1 column 20"},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":7})",
       "invalid verifier verdict: invalid type: integer `7`, expected a string at line 1 column "
       "31"},
      {R"(DORV_LOOP_VERDICT {"reason":"ok","x":[{"status":1}],"status":"incomplete"})",
       std::nullopt},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":"a","reason":"b"})",
       "invalid verifier verdict: duplicate field `reason`"},
      {R"(DORV_LOOP_VERDICT {"status":"complete","status":"incomplete","reason":"r"})",
       "invalid verifier verdict: duplicate field `status`"},
      // Only keys count as repeats: the word in a value or in a nested member is no key.
      {R"(DORV_LOOP_VERDICT {"status":"incomplete","reason":"reason"})", std::nullopt},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":"ok","extra":{"reason":1}})",
       std::nullopt},
      {R"(DORV_LOOP_VERDICT {"status":"complete"})", "invalid verifier verdict: missing field"},
      {R"(DORV_LOOP_VERDICT ["complete","ok"])", "invalid verifier verdict: invalid type"},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":"ok"} {})", "invalid verifier verdict: "},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":"a\tb"})", "nonempty and single-line"},
      {R"(DORV_LOOP_VERDICT {"status":"complete","reason":"   "})", "nonempty and single-line"},
  };
  for (const auto& c : cases) {
    auto v = judge_answer(c.answer);
    if (!c.error_part) {
      // An incomplete verdict passes here too: what is judged is the form of the answer, not
      // whether the work is finished.
      EXPECT_TRUE(v) << c.answer << (v ? "" : v.error().message());
    } else {
      ASSERT_FALSE(v) << c.answer;
      EXPECT_NE(v.error().message().find(*c.error_part), std::string::npos) << v.error().message();
    }
  }
  const auto prompt = runner_loop_verification::verifier_prompt("task", std::string(5000, 'c'));
  EXPECT_TRUE(prompt.starts_with("DORV LOOP COMPLETION VERIFIER\n"));
  // The worker's claim is cut from 5000 to 4096 characters, and the JSON input must be the very
  // end of the prompt.
  EXPECT_TRUE(prompt.ends_with("\nReview input: {\"original_task\":\"task\",\"worker_claim\":\"" +
                               std::string(4096, 'c') + "\"}"));
}

// A DONE file that is already there stays as it is. The second call reports failure and the first
// claim survives.
TEST(LoopVerdicts, RestoreDoneNeverOverwrites) {
  test::TempDir dir{"dorv-restore"};
  const auto done = dir.path() / "DONE";
  ASSERT_TRUE(runner_loop_verification::restore_done(done, "claim"));
  EXPECT_EQ(slurp(done), "claim");
  EXPECT_FALSE(runner_loop_verification::restore_done(done, "other"));
  EXPECT_EQ(slurp(done), "claim");
}

}  // namespace
}  // namespace dorv::runner
