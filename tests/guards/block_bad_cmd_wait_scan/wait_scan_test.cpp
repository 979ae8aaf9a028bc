/*
 * Checks the recognition of hand-written waits in shell commands, from the finding for one command
 * up to the refusal text. A command is first parsed, then scan_waits or check_hand_written_wait
 * judges the parsed form together with a WaitScanContext, which supplies the working folder, the
 * shim and fail-fast switches and the override lookup. Script files named by a command are read
 * through that folder, so they must be on disk before the scan. The helpers that strip wrapper
 * programs and spot status queries are tested directly at the end.
 */
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"

namespace dorv::block_bad_cmd_wait_scan {
namespace {

// Folds a finding into one string so that a table row can state it: the description, then " +pr"
// if pr_advice is set, then " +same" if nothing_changed is set. An empty result means that the
// scan found nothing.
std::string scan(std::string_view cmd, WaitScanContext ctx = {}) {
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      cmd, shell_ast::ShellDialect::Bash, ctx.cwd, std::nullopt);
  auto f = scan_waits(parsed, ctx, 0);
  if (!f) return "";
  return f->description + (f->pr_advice ? " +pr" : "") + (f->nothing_changed ? " +same" : "");
}

// The rows pin both sides of each boundary, so a change that widens or narrows a rule shows up as
// one named command.
TEST(WaitScanGuard, Shapes) {
  struct Case {
    const char* cmd;
    const char* out;
  };
  // Lengths are compared in seconds after units and exponents are read: 60 passes, 61 does not,
  // `2m` is 120 and `1e2` is 100. `timeout` excuses `tail -f` but not a long `sleep`. A
  // here-document fed to python3 is scanned as Python, while the same text written to poll.py
  // passes; a loop written to wait.sh is refused when it polls GitHub and passes when it just
  // sleeps.
  const Case cases[] = {
      {":", "a bare `:`, which returns at once and waits for nothing +same"},
      {"true", "a bare `true`, which returns at once and waits for nothing +same"},
      {"sleep 0", "`sleep 0`, which is not a wait +same"},
      {"echo \"Waiting for completion...\"",
       "`echo waiting`, which reports a wait instead of waiting +same"},
      {"true && ls", ""},
      {"sleep 30", ""},
      {"sleep 60", ""},
      {"sleep nan", ""},
      {"sleep 61", "a `sleep` longer than 60 s, or of non-literal length"},
      {"sleep 2m", "a `sleep` longer than 60 s, or of non-literal length"},
      {"sleep 1e2", "a `sleep` longer than 60 s, or of non-literal length"},
      {"sleep infinity", "a `sleep` longer than 60 s, or of non-literal length"},
      {"sleep $DELAY", "a `sleep` longer than 60 s, or of non-literal length"},
      {"sleep", "a `sleep` longer than 60 s, or of non-literal length"},
      {"nice -n 10 sleep 120", "a `sleep` longer than 60 s, or of non-literal length"},
      {"timeout 5 sleep 120", "a `sleep` longer than 60 s, or of non-literal length"},
      {"tail -f app.log", "`tail -f`/`--follow` without `timeout`"},
      {"timeout 60 tail -f app.log", ""},
      {"tail -n 20 app.log", ""},
      {"watch -n 5 ls", "`watch`"},
      {"while true; do date; done", "a `while`/`until`/infinite `for` loop"},
      {"for i in 1 2 3; do sleep 5; done", "a `for` loop that sleeps between iterations"},
      {"for i in 1 2 3; do echo $i; done", ""},
      {"sleep 30; gh pr checks 12", "a `sleep` chained to a GitHub status poll +pr"},
      {"gh pr view 12 --json state", ""},
      {"gh pr checks 12 --watch",
       "a native PR watcher (`gh pr checks --watch` outside a dorv gh-shim session) +pr"},
      {"while true; do gh pr checks 12 --watch; done",
       "a native PR watcher (`gh pr checks --watch`) retried in a loop +pr"},
      {"python3 -c \"while True: time.sleep(10)\"", "a Python loop that sleeps"},
      {"python3 -c \"import time; time.sleep(500)\"",
       "a `sleep` longer than 60 s, or of non-literal length"},
      {"python3 -c \"import time; time.sleep(n)\"",
       "a `sleep` longer than 60 s, or of non-literal length"},
      {"python3 -c \"import time; time.sleep(5)\"", ""},
      {"python3 - <<'EOF'\nfor i in range(3):\n    time.sleep(1)\nEOF",
       "a Python loop that sleeps"},
      {"cat > poll.py <<'EOF'\nfor i in range(3):\n    time.sleep(1)\nEOF", ""},
      {"cat > wait.sh <<'EOF'\nwhile true; do gh pr checks 12; sleep 30; done\nEOF",
       "a `while`/`until`/infinite `for` loop +pr"},
      {"cat > wait.sh <<'EOF'\nwhile true; do sleep 30; done\nEOF", ""},
      {"sleep 30; /usr/local/bin/GH pr checks 12", "a `sleep` chained to a GitHub status poll +pr"},
      {"sleep 30; env GH_TOKEN=x gh pr view 1 --json state",
       "a `sleep` chained to a GitHub status poll +pr"},
      {"sleep 30; bash -c 'gh pr checks 12'", "a `sleep` chained to a GitHub status poll +pr"},
      {"sleep 30; ghost pr checks 12", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed command tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(scan(c.cmd), c.out) << c.cmd;
  WaitScanContext shim;
  // The table refuses this same command under the default context, so the empty result comes from
  // this flag alone.
  shim.gh_shim_active = true;
  EXPECT_EQ(scan("gh pr checks 12 --watch", shim), "");
  WaitScanContext relaxed;
  // A fresh context is used here, so the shim flag stays at its default and fail_fast is the sole
  // difference from the table row.
  relaxed.fail_fast = false;
  EXPECT_EQ(scan("gh pr checks 12 --watch", relaxed), "");
}

TEST(WaitScanGuard, ScriptFilesAndRefusalText) {
  test::GuardSession s;
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the scan opens it.
  std::ofstream(std::filesystem::path(s.cwd()) / "ci-wait.sh")
      << "while true; do gh pr checks 12; sleep 30; done\n";
  WaitScanContext ctx;
  ctx.cwd = s.cwd();
  // Naming the script to bash and running it directly must both lead into the file and give the
  // finding of its loop.
  EXPECT_EQ(scan("bash ./ci-wait.sh", ctx), "a `while`/`until`/infinite `for` loop +pr");
  EXPECT_EQ(scan("./ci-wait.sh", ctx), "a `while`/`until`/infinite `for` loop +pr");
  // An option before the script name, or a name held in a variable, is not followed to a file, so
  // the scan stays silent.
  EXPECT_EQ(scan("bash -x ./ci-wait.sh", ctx), "");
  EXPECT_EQ(scan("bash $SCRIPT", ctx), "");

  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      "sleep 0", shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  std::vector<std::string> notes;
  // No override lookup is set in ctx yet, so the refusal text comes back and notes stays empty.
  auto text = check_hand_written_wait(parsed, "sleep 0", ctx, notes);
  ASSERT_TRUE(text);
  // With a start position of 0, rfind can match at the very beginning only, which makes this a
  // prefix check.
  EXPECT_EQ(text->rfind("[hand-written-wait] Refused `sleep 0`, which is not a wait (#1880). Never "
                        "poll.",
                        0),
            0u);
  EXPECT_NE(text->find("completion notification wakes you. Override: real env "
                       "DORV_BAD_CMD_OVERRIDE=\"hand-written-wait:<reason>\"."),
            std::string::npos);
  // The lookup answers for this one rule id, so the acceptance below also shows that the guard
  // asks under the right name.
  ctx.override_reason = [](std::string_view id) -> std::optional<std::string> {
    return id == "hand-written-wait" ? std::optional<std::string>("waiting for a lock")
                                     : std::nullopt;
  };
  // An accepted override returns no text and adds a note instead. The single note counted below
  // covers both calls, so the earlier refusal added none.
  EXPECT_EQ(check_hand_written_wait(parsed, "sleep 0", ctx, notes), std::nullopt);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "BAD_CMD_OVERRIDE accepted rule=hand-written-wait reason=waiting for a lock "
            "command=sleep 0");
}

TEST(WaitScanGuard, WordHelpers) {
  // The assignment, `nice -n 5`, `timeout -s KILL 30` and `tap` are peeled off in turn, each with
  // its option values, until the real program comes first.
  EXPECT_EQ(unwrap_wrapped_argv({"A=1", "nice", "-n", "5", "timeout", "-s", "KILL", "30", "tap",
                                 "gh", "pr", "checks"})
                .words,
            (std::vector<std::string>{"gh", "pr", "checks"}));
  EXPECT_TRUE(unwrap_wrapped_argv({"timeout", "5", "sleep", "1"}).timeout_seen);
  // The `-R o/r` pair ahead of `pr` is skipped, and the field list is matched despite the space
  // and the capital in `State`. Asking for `url` alone is no status query.
  EXPECT_TRUE(is_gh_status_query({"gh", "-R", "o/r", "pr", "view", "1", "--json", "url, State"}));
  EXPECT_FALSE(is_gh_status_query({"gh", "pr", "view", "1", "--json", "url"}));
  // The quotes, brackets and commas of the Python list must be blanked first, so that its items
  // read as the words of a command.
  EXPECT_TRUE(text_polls_github(
      blank_python_punctuation("subprocess.run([\"gh\", \"pr\", \"checks\", \"12\"])")));
  // Several operands add up: 1m is 60 and 30s is 30, which gives 90.
  EXPECT_EQ(block_bad_cmd_wait_loop::sleep_duration({"sleep", "1m", "30s"})->seconds, 90.0);
  EXPECT_EQ(block_bad_cmd_wait_loop::sleep_duration({"Start-Sleep", "-Milliseconds", "0"})->seconds,
            0.0);
  // The program `gh` in any case or path still reads as a status poll; a text without it does not.
  for (const char* t : {"sleep 1; GH pr checks 1", "/usr/bin/Gh pr checks 1", "'gh' pr checks 1",
                        "x=$(gH pr view 1 --json state)"})
    EXPECT_TRUE(text_polls_github(t)) << t;
  for (const char* t : {"sleep 1; g h pr checks 1", "ghx pr checks 1", "", "sleep 30"})
    EXPECT_FALSE(text_polls_github(t)) << t;
  // The second argument names the wrapper to strip: given "gate", `gate` goes, while `tap`, which
  // is stripped by default, stays.
  EXPECT_EQ(unwrap_wrapped_argv({"gate", "ls"}, "gate").words, (std::vector<std::string>{"ls"}));
  EXPECT_EQ(unwrap_wrapped_argv({"tap", "ls"}, "gate").words,
            (std::vector<std::string>{"tap", "ls"}));
  // The loop and the sleep stand inside a triple-quoted string, so they are text and not code.
  EXPECT_FALSE(has_python_loop("\"\"\"while x:\nsleep(1)\"\"\"\nprint(1)"));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_wait_scan
