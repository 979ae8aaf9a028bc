/*
 * Checks the per-session ledger that weighs verification runs against edits, from its bytes on
 * disk up to the advice it leads to. A call is classified first, then apply_pre_tool_use counts
 * it, notes it as pending and decides on advice or refusal, and record_tool_finish later adds the
 * elapsed time. These steps meet in the ledger file, so the tests store a ledger, make calls and
 * read it back. Locking, damaged files and overlapping processes are covered because separate hook
 * processes share that file.
 */
#include "guards/block_bad_cmd_verify_ratio/verify_ratio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/block_bad_cmd_state_files/golden_documents.hpp"
#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_verify_ratio {
namespace {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using shell_ast::ShellDialect;
using test::GuardSession;

HookToolCall bash_call(std::string cmd, std::string cwd = "/tmp") {
  HookToolCall c;
  c.tool_name = "Bash";
  // The command is copied into the JSON before the next line moves it away; in the other order the
  // JSON would hold a moved-from string.
  c.tool_input = nlohmann::ordered_json{{"command", cmd}};
  c.command = std::move(cmd);
  c.cwd = std::move(cwd);
  c.session_id = "s-1";
  return c;
}

std::optional<VerifyKind> kind_of(std::string cmd, ShellDialect d = ShellDialect::Bash) {
  return classify_call(bash_call(std::move(cmd)), d).kind;
}

// A ledger written as a hook without the session's lock writes it.
bool save_at(const fs::path& ledger, const Ledger& l) {
  auto file = open_ledger(ledger, std::nullopt);
  return save_ledger(file, l);
}

// The lock's name is cut from the ledger's as text where it can be; it is always the name the
// path's own parts give.
TEST(VerifyRatioLedger, LockNamesFollowTheLedgersParts) {
  // The reference answer built with path operations: /s/verify-ratio/ab.json gives
  // /s/verify-ratio-locks/ab.lock.
  auto by_parts = [](const fs::path& ledger) {
    fs::path name = ledger.filename();
    name.replace_extension("lock");
    return ledger.parent_path().parent_path() / "verify-ratio-locks" / name;
  };
  // The list mixes doubled slashes, dot names, missing extensions and relative paths, where
  // cutting text and splitting a path could part ways. Native strings are compared because path
  // equality would overlook a doubled slash.
  for (const char* ledger :
       {"/s/verify-ratio/ab.json", "s/verify-ratio/ab.json", "/s/x/y/verify-ratio/a.b.json",
        "/verify-ratio/a.json", "verify-ratio/a.json", "a.json", "/s//verify-ratio/a.json",
        "/s/verify-ratio//a.json", "/s/./a.json", "/s/../a.json", "/s/v/.json", "/s/v/x.",
        "/s/v/...", "/s/v/..", "/s/v/noext", "/s/v/", "//a/v/x.json", "/a/../v/x.json"})
    EXPECT_EQ(lock_path(ledger).native(), by_parts(ledger).native()) << ledger;
}

TEST(VerifyRatioLedger, FileLockAndRoundTrip) {
  GuardSession s;
  const auto a = ledger_path(s.state(), "a");
  EXPECT_EQ(a, ledger_path(s.state(), "a"));
  EXPECT_NE(a, ledger_path(s.state(), "b"));
  EXPECT_EQ(a.parent_path().filename(), "verify-ratio");
  // 64 characters of name and 5 of extension, whatever the length of the session id.
  EXPECT_EQ(a.filename().string().size(), 64u + 5u);
  EXPECT_EQ(lock_path(a).parent_path(), s.state() / "verify-ratio-locks");
  EXPECT_EQ(lock_path(a).extension(), ".lock");

  Ledger l;
  l.window = "evv";
  l.quiet = 3;
  l.totals[static_cast<std::size_t>(VerifyKind::test)] = Total{2, 1500};
  l.pending.push_back({"t1", VerifyKind::lint, 42});
  l.edit_pkgs = {"web"};
  l.seen = {"t1"};
  const std::string text = encode_ledger(l);
  EXPECT_EQ(text.rfind(R"({"window":"evv","quiet":3,"totals":{"test":{"calls":2,"ms":1500}},)", 0),
            0u);
  // The bytes of the earlier writer.
  EXPECT_EQ(text,
            R"({"window":"evv","quiet":3,"totals":{"test":{"calls":2,"ms":1500}},)"
            R"("pending":[{"id":"t1","kind":"lint","start_ms":42}],"noted":false,)"
            R"("escalated":false,"edit_pkgs":["web"],"last_verify":false,"wide_single":0,)"
            R"("seen":["t1"]})");
  EXPECT_EQ(decode_ledger(text), l);
  // An unknown kind rejects the whole ledger, not just the entry that holds it; the same goes for
  // the totals below.
  EXPECT_EQ(decode_ledger(R"({"window":"","quiet":0,"pending":[{"id":"x","kind":"nap",)"
                          R"("start_ms":1}]})"),
            std::nullopt);
  // Unknown keys are skipped and absent ones take their defaults, but window and quiet must both
  // be there, as the next check shows.
  auto sparse = decode_ledger(R"({"window":"","quiet":0,"unknown":1})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse, Ledger{});
  EXPECT_EQ(decode_ledger(R"({"window":""})"), std::nullopt);
  EXPECT_EQ(decode_ledger(R"({"window":"","quiet":0,"totals":{"lunch":{"calls":1,"ms":1}}})"),
            std::nullopt);

  // A stuck holder: the wait is bounded and the caller goes on without the lock.
  fs::create_directories(lock_path(a).parent_path());
  const int fd = ::open(lock_path(a).c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The child opens the lock file for itself, so its flock competes with the parent's even though
  // it inherited fd. It exits with 0 when the wait ran out and 1 when it got the lock; _exit keeps
  // it from running the test program's own cleanup.
  pid_t child = ::fork();
  if (child == 0) _exit(lock_ledger(a, std::chrono::milliseconds(100)) ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The wait is asked to end after 100 ms; two seconds leave room for a slow machine and still
  // catch a wait without a bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::close(fd);
  // A held lock shuts others out until the holder goes.
  const int other = ::open(lock_path(a).c_str(), O_WRONLY);
  ASSERT_GE(other, 0);
  {
    // flock belongs to the open file description, so the separate descriptor in other is shut out
    // even within one process.
    auto held = lock_ledger(a);
    ASSERT_TRUE(held);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  // The lock can be taken again once other is closed. The temporary result lets go of it at the
  // end of the statement.
  EXPECT_TRUE(lock_ledger(a));
}

// Ledgers written by earlier builds read as they did, and what is written back is byte for byte
// what those builds wrote; ledgers of other shapes (older layouts, edited or damaged by hand,
// unknown kinds, values out of range) read as the general reader reads them.
TEST(VerifyRatioLedger, LedgersReadAndWriteAsTheGoldenFiles) {
  const auto checked = test::check_golden_documents(
      DORV_TEST_SOURCE_DIR "/tests/guards/block_bad_cmd_verify_ratio/golden",
      [](const std::string& text) { return decode_ledger(text); },
      [](const auto& doc) { return encode_ledger(doc); });
  // The lower bound keeps the test from passing when the folder is empty or few documents are
  // found.
  EXPECT_GE(checked, 55u);
}

// A damaged ledger starts over, one in an older layout goes on, and each is written back in the
// one written form.
TEST(VerifyRatioLedger, DamagedAndOlderLedgers) {
  GuardSession s;
  Classification other;
  other.kind = VerifyKind::other;
  const fs::path path = ledger_path(s.state(), "s-1");
  auto slurp = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Reads the count of other calls from the file and, on the way, checks that encoding the decoded
  // ledger gives the same bytes, so each use also proves the written form.
  auto calls = [&] {
    const auto l = decode_ledger(slurp());
    EXPECT_TRUE(l);
    if (l) {
      EXPECT_EQ(encode_ledger(*l), slurp());
    }
    // The conditional makes a temporary optional, which the reference keeps alive until the lambda
    // returns.
    const auto& t = l ? l->totals[static_cast<std::size_t>(VerifyKind::other)] : std::nullopt;
    return t ? t->calls : 0;
  };
  apply_pre_tool_use(s.state(), "s-1", other, std::nullopt, 1000, 3, 70);
  // Neither call has an id, so the second cannot be taken for a repeat of the first and the count
  // reaches 2.
  apply_pre_tool_use(s.state(), "s-1", other, std::nullopt, 1001, 3, 70);
  EXPECT_EQ(calls(), 2u);
  const std::string good = slurp();
  // One text is broken JSON, with its last brace cut off; the other is valid JSON of the wrong
  // shape. Both lose the old count, so the call that follows is number 1.
  for (const std::string& damaged : {good.substr(0, good.size() - 1), std::string("[]")}) {
    std::ofstream(path, std::ios::binary) << damaged;
    apply_pre_tool_use(s.state(), "s-1", other, std::nullopt, 1002, 3, 70);
    EXPECT_EQ(calls(), 1u);
  }
  // The keys stand in another order and most are absent, yet the ledger is kept: 7 calls become 8,
  // and the window stays as it was because a call of kind other adds nothing to it.
  std::ofstream(path, std::ios::binary)
      << R"({"quiet":0,"window":"e","totals":{"other":{"ms":5,"calls":7}}})";
  apply_pre_tool_use(s.state(), "s-1", other, std::nullopt, 1003, 3, 70);
  EXPECT_EQ(calls(), 8u);
  EXPECT_EQ(decode_ledger(slurp())->window, "e");
}

// Under the session's lock the ledger is rewritten in place (it keeps its inode); without the
// lock it goes the atomic road. Both state folders are the owner's alone, and a ledger cut short
// between its new bytes and the cut reads as no ledger.
TEST(VerifyRatioLedger, RewrittenInPlaceOnlyUnderTheSessionLock) {
  GuardSession s;
  Classification other;
  other.kind = VerifyKind::other;
  const fs::path path = ledger_path(s.state(), "s");
  auto ino = [&] { return test::inode_of(path); };
  const auto mode = test::mode_of;
  apply_pre_tool_use(s.state(), "s", other, std::string("t0"), 1000, 3, 70);
  EXPECT_EQ(mode(lock_path(path).parent_path()), 0700u);
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // The first call creates the file, so the inode to compare with can be taken only after it.
  const auto first = ino();
  apply_pre_tool_use(s.state(), "s", other, std::string("t1"), 1001, 3, 70);
  EXPECT_EQ(ino(), first);
  record_tool_finish(s.state(), "s", "t1", 1500);
  EXPECT_EQ(ino(), first);
  {
    auto file = open_ledger(path, std::nullopt);
    EXPECT_FALSE(file.in_place());
    auto loaded = read_ledger(file);
    // Index 5 is the kind other. Two calls were counted, and t1 ran from 1001 to 1500, which gives
    // 499 ms; t0 has not finished and adds no time.
    EXPECT_EQ(loaded.ledger.totals[5], (Total{2, 499}));
    EXPECT_TRUE(save_ledger(file, loaded.ledger));
  }
  // Saving without the lock puts a new file in place of the old one, so a reader that ignores the
  // lock does not meet a half-written ledger.
  EXPECT_NE(ino(), first);

  Ledger longer;
  longer.window = "evevev";
  longer.seen = {"toolu_0123456789", "toolu_9876543210"};
  longer.pending.push_back({"toolu_9876543210", VerifyKind::test, 1700000000000});
  Ledger shorter = longer;
  shorter.seen.pop_back();
  // The shorter text followed by the longer one's tail is what the file holds when an in-place
  // write stops before the cut. The shorter document is complete in itself, so the decoder has to
  // refuse the bytes after its closing brace.
  const std::string a = encode_ledger(shorter), b = encode_ledger(longer);
  EXPECT_EQ(decode_ledger(a + b.substr(a.size())), std::nullopt);
  EXPECT_EQ(decode_ledger(encode_ledger(Ledger{}) + b.substr(encode_ledger(Ledger{}).size())),
            std::nullopt);
}

// Overlapping hooks of one session take turns under its lock: every call is counted.
TEST(VerifyRatioLedger, OverlappingHooksOfOneSessionLoseNoCall) {
  GuardSession s;
  Classification other;
  other.kind = VerifyKind::other;
  constexpr int kCalls = 100;
  // The process number is part of each id, as in t0-7 and t1-7; shared ids would be dropped as
  // repeats and hide a lost update. No call finishes, so the total is 200 calls and 0 ms.
  EXPECT_TRUE(test::run_in_processes(2, [&](int k) {
    for (int i = 0; i < kCalls; ++i)
      apply_pre_tool_use(s.state(), "s", other, "t" + std::to_string(k) + "-" + std::to_string(i),
                         1000, 3, 70);
    return 0;
  }));
  const auto l = load_ledger(ledger_path(s.state(), "s"));
  ASSERT_TRUE(l.read);
  EXPECT_EQ(l.ledger.totals[5], (Total{2 * kCalls, 0}));
}

TEST(VerifyRatioLedger, PostToolUseAddsWallTimeOfPendingCalls) {
  GuardSession s;
  // No ledger file: nothing is written, not even an empty one.
  record_tool_finish(s.state(), "s", "t1", 5000);
  EXPECT_FALSE(fs::exists(ledger_path(s.state(), "s")));
  // With the folder in place, opening the ledger could create it, so the check is repeated for
  // this case.
  fs::create_directories(ledger_path(s.state(), "s").parent_path());
  record_tool_finish(s.state(), "s", "t1", 5000);
  EXPECT_FALSE(fs::exists(ledger_path(s.state(), "s")));
  Ledger l;
  l.pending.push_back({"t1", VerifyKind::lint, 1000});
  ASSERT_TRUE(save_at(ledger_path(s.state(), "s"), l));
  record_tool_finish(s.state(), "s", "nope", 2500);
  // The unknown id before this changes nothing; t1 then adds 2500 - 1000 = 1500 ms to lint. The
  // call count stays 0 because calls are counted before the tool runs, not when it ends.
  record_tool_finish(s.state(), "s", "t1", 2500);
  auto got = load_ledger(ledger_path(s.state(), "s"));
  ASSERT_TRUE(got.read);
  EXPECT_TRUE(got.ledger.pending.empty());
  EXPECT_EQ(got.ledger.totals[1], (Total{0, 1500}));
  // The hook entry takes the id from either key.
  l.pending = {{"t2", VerifyKind::test, 0}};
  save_at(ledger_path(s.state(), "s-1"), l);
  on_post_tool_use(nlohmann::ordered_json{{"toolUseId", "t2"}}, std::string("s-1"));
  EXPECT_TRUE(load_ledger(ledger_path(s.state(), "s-1")).ledger.pending.empty());
}

TEST(VerifyRatioLedger, BreakdownAndWallShare) {
  GuardSession s;
  // A session without a ledger: nothing to show, and no lock file made for it.
  EXPECT_EQ(session_breakdown(s.state(), "none"), std::nullopt);
  EXPECT_FALSE(fs::exists(lock_path(ledger_path(s.state(), "none"))));
  EXPECT_EQ(duration_text(12345), "12.3s");
  EXPECT_EQ(duration_text(125000), "2m05s");
  Totals t;
  // Nine minutes of wall time give no share at all, while the twenty minutes below do: 600000 of
  // 1200000 ms is 50 percent.
  t[1] = Total{4, 540000};
  EXPECT_EQ(wall_share_percent(t), std::nullopt);
  t[1] = Total{4, 600000};
  t[5] = Total{2, 600000};
  EXPECT_EQ(wall_share_percent(t), 50u);
  Ledger l;
  l.totals = t;
  save_at(ledger_path(s.state(), "b"), l);
  // Edit and build both lack a total here, yet edit shows dashes where build shows zeros: edits
  // have no part in the wall time.
  EXPECT_EQ(*session_breakdown(s.state(), "b"),
            "kind    calls       wall   bash%\n"
            "edit        0          -       -\n"
            "lint        4     10m00s     50%\n"
            "build       0       0.0s      0%\n"
            "test        0       0.0s      0%\n"
            "ci          0       0.0s      0%\n"
            "other       2     10m00s     50%\n"
            "bash wall time: 20m00s\n"
            "verification share: 50%\n");
}

TEST(VerifyRatioClassify, Kinds) {
  EXPECT_EQ(kind_of("SED -I s/a/b/ f.txt"), VerifyKind::edit);
  // A path that contains lint does not make a lint run; the command that reads it decides.
  EXPECT_EQ(kind_of("cat ci/lint.py"), VerifyKind::other);
  // Two kinds in one command line give the first one, lint here. A statement of kind other, such
  // as git status below, is passed over in favour of a later one.
  EXPECT_EQ(kind_of("ruff check . && pytest"), VerifyKind::lint);
  EXPECT_EQ(kind_of("git status; cargo test"), VerifyKind::test);
  EXPECT_EQ(kind_of("echo cargo test"), VerifyKind::other);
  // Separators inside quotes do not split the command, so the quoted cargo test remains text for
  // echo.
  EXPECT_EQ(kind_of("echo 'a; cargo test'"), VerifyKind::other);
  EXPECT_EQ(kind_of("cargo check -p x"), VerifyKind::build);
  EXPECT_EQ(kind_of("   "), std::nullopt);
  auto fenk = classify_call(bash_call("fenk ci run --job lint"), ShellDialect::Bash);
  EXPECT_EQ(fenk.kind, VerifyKind::ci);
  // Naming a job narrows the run, so it is no workspace lint; the same command without a job is
  // one.
  EXPECT_FALSE(fenk.workspace_lint);
  EXPECT_TRUE(classify_call(bash_call("fenk ci run"), ShellDialect::Bash).workspace_lint);
  EXPECT_TRUE(
      classify_call(bash_call("cargo clippy --workspace"), ShellDialect::Bash).workspace_lint);
  auto wide = classify_call(bash_call("npm test -- --all"), ShellDialect::Bash);
  EXPECT_EQ(wide.kind, VerifyKind::test);
  EXPECT_TRUE(wide.wide);
  HookToolCall w;
  w.tool_name = "Write";
  w.tool_input = nlohmann::ordered_json{{"file_path", "packages/web/src/x.ts"}};
  EXPECT_EQ(classify_call(w, ShellDialect::Bash).edit_package, "web");
  // The package is the folder under packages or crates, and something must lie below it:
  // packages/web/src/x.ts gives web, crates/foo gives none.
  w.tool_input = nlohmann::ordered_json{{"file_path", "crates/foo"}};
  EXPECT_EQ(classify_call(w, ShellDialect::Bash).edit_package, std::nullopt);
  w.tool_name = "Read";
  EXPECT_EQ(classify_call(w, ShellDialect::Bash).kind, std::nullopt);
}

// A command with none of the kinds' texts is "other" at once; these must still be read whole.
TEST(VerifyRatioClassify, KindsInAnyCaseAndBehindOtherStatements) {
  // Upper case, a leading sudo or env, a pipe and an earlier statement must not hide a kind. A tab
  // between cargo and test does, as the words are matched with a space.
  const std::pair<const char*, std::optional<VerifyKind>> cases[] = {
      {"CARGO TEST -p x", VerifyKind::test},
      {"ls && Cargo Build --release", VerifyKind::build},
      {"sudo npm run lint", VerifyKind::lint},
      {"env CI=1 local-gate run", VerifyKind::ci},
      {"cd x; ./test --fast", VerifyKind::test},
      {"echo hi | bash lint", VerifyKind::lint},
      {"gh pr view 1", VerifyKind::other},
      {"ls -la src", VerifyKind::other},
      {"cargo", VerifyKind::other},
      {"cargo\ttest", VerifyKind::other},
  };
  for (const auto& [command, kind] : cases) EXPECT_EQ(kind_of(command), kind) << command;
  // The wide mark does not depend on the kind: ls is other and still carries it. The flag needs
  // both dashes.
  EXPECT_TRUE(classify_call(bash_call("ls --all"), ShellDialect::Bash).wide);
  EXPECT_FALSE(classify_call(bash_call("ls -all"), ShellDialect::Bash).wide);
  EXPECT_TRUE(
      classify_call(bash_call("CARGO CLIPPY --workspace"), ShellDialect::Bash).workspace_lint);
}

TEST(VerifyRatioClassify, PythonEditsOnlyInBash) {
  GuardSession s;
  const fs::path repo = fs::path(s.cwd()) / "r";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "src");
  std::ofstream(repo / "src/a.py") << "x = 1\n";
  const std::string write = "python3 -c \"open('src/a.py', 'w').write('x = 2')\"";
  // The result is kept so that the classification below can be held to the same answer for the
  // same directory.
  const bool edits = is_python_edit_command(write, repo.string());
  EXPECT_TRUE(edits);
  EXPECT_EQ(kind_of(write, ShellDialect::Bash) == VerifyKind::edit, false);  // cwd /tmp: no repo
  EXPECT_EQ(
      classify_call(bash_call(write, repo.string()), ShellDialect::Bash).kind == VerifyKind::edit,
      edits);
  // A second statement after the write makes the whole command no edit.
  EXPECT_FALSE(is_python_edit_command(write + " && echo done", repo.string()));
  EXPECT_EQ(classify_call(bash_call(write, repo.string()), ShellDialect::PowerShell).kind,
            VerifyKind::other);
}

// Plays a series of calls of one session against one ledger. The clock stands still at 1000000,
// and calls without an id get a fresh one, since a repeated id is counted once.
struct Guard {
  GuardSession s;
  std::uint32_t ratio = 3, wall = 70;
  int next = 0;
  VerifyOutcome run(std::string_view cmd, std::optional<std::string> id = std::nullopt,
                    std::optional<std::string> pkg = std::nullopt) {
    Classification c = classify_call(bash_call(std::string(cmd)), ShellDialect::Bash);
    // The package is set by hand because the sed commands used here name files outside any package
    // folder.
    if (pkg) c.edit_package = pkg;
    if (!id) id = "t" + std::to_string(next++);
    return apply_pre_tool_use(s.state(), "s", c, id, 1'000'000, ratio, wall);
  }
  Ledger ledger() const { return load_ledger(ledger_path(s.state(), "s")).ledger; }
  void store(const Ledger& l) const { save_at(ledger_path(s.state(), "s"), l); }
};

bool is_advice(const VerifyOutcome& o) {
  return std::holds_alternative<VerifyAdvice>(o);
}

TEST(VerifyRatioGuard, RatioAdviceThresholds) {
  struct Case {
    std::string window;
    bool advice;
  };
  // The call under test joins the window before it is judged. With a ratio of 3, 12 + 1 = 13 runs
  // against 3 edits are too many, since 13 is above 9; against 5 edits they are not, since 13 is
  // below 15. Without edits, 10 runs bring advice and 9 do not.
  const Case cases[] = {{std::string(12, 'v') + "eee", true},
                        {std::string(12, 'v') + "eeeee", false},
                        {std::string(9, 'v'), true},
                        {std::string(8, 'v'), false}};
  for (const auto& c : cases) {
    Guard g;
    Ledger l;
    l.window = c.window;
    g.store(l);
    auto out = g.run("cargo test -p a");
    EXPECT_EQ(is_advice(out), c.advice) << c.window;
    if (c.advice) {
      EXPECT_EQ(
          std::get<VerifyAdvice>(out).text.rfind("[dorv verify-ratio] Verification is crowding", 0),
          0u);
      EXPECT_EQ(g.ledger().quiet, 30u);
      // The next 29 calls give no advice.
      for (int i = 0; i < 29; ++i) EXPECT_FALSE(is_advice(g.run("cargo test"))) << i;
    }
  }
}

TEST(VerifyRatioGuard, RefusesOneWorkspaceLintAfterAnAdvice) {
  Guard g;
  Ledger l;
  // The run makes 13 against 2 edits. The ledger says that advice was given before, and quiet is
  // still at 20, so the refusal must come through even while advice is held back.
  l.window = std::string(12, 'v') + "ee";
  l.noted = true;
  l.quiet = 20;
  g.store(l);
  auto out = g.run("cargo clippy --workspace");
  ASSERT_TRUE(std::holds_alternative<VerifyRefusal>(out));
  EXPECT_EQ(std::get<VerifyRefusal>(out).text, refusal_text(3));
  EXPECT_TRUE(g.ledger().escalated);
  // The escalated mark is now set, so the same command is not refused a second time.
  EXPECT_FALSE(std::holds_alternative<VerifyRefusal>(g.run("cargo clippy --workspace")));
  // The same tool-use id delivered twice is counted once.
  g.run("ls", "dup");
  const auto calls = g.ledger().totals[5]->calls;
  g.run("ls", "dup");
  EXPECT_EQ(g.ledger().totals[5]->calls, calls);
}

TEST(VerifyRatioGuard, WideRunsAfterEditsToOnePackage) {
  Guard g;
  g.run("sed -i s/a/b/ x", std::nullopt, "a");
  g.run("sed -i s/a/b/ y", std::nullopt, "b");
  g.run("cargo test --workspace");
  // Edits to both a and b came before this wide run, so it does not count as a wide run for a
  // single package.
  EXPECT_EQ(g.ledger().wide_single, 0u);
  VerifyOutcome last;
  // Each round edits a and then runs wide, and the third round brings the advice. That b no longer
  // counts shows that the first edit after a verification starts the package list afresh.
  for (int i = 0; i < 3; ++i) {
    g.run("sed -i s/a/b/ x", std::nullopt, "a");
    last = g.run("cargo test --workspace");
  }
  ASSERT_TRUE(is_advice(last));
  EXPECT_EQ(std::get<VerifyAdvice>(last).text, wide_run_advice("a"));
  // The counter goes back to zero with the advice, while the package list outlives the run and
  // still holds a.
  EXPECT_EQ(g.ledger().wide_single, 0u);
  EXPECT_EQ(g.ledger().edit_pkgs, std::vector<std::string>{"a"});
}

TEST(VerifyRatioGuard, LimitsAndEntry) {
  GuardSession s;
  // The first argument wins when it parses, with a plus sign or a trailing blank allowed.
  // Otherwise the setting under the key is used, and then the default, so -1 leads to 7 and five
  // leads to 3.
  EXPECT_EQ(resolve_limit("+5", nullptr, "k", 3), 5u);
  EXPECT_EQ(resolve_limit("5 ", nullptr, "k", 3), 5u);
  nlohmann::json settings{{"hooks", {{"k", 7}, {"big", 99999999999ull}, {"neg", -1}}}};
  EXPECT_EQ(resolve_limit("-1", &settings, "k", 3), 7u);
  EXPECT_EQ(resolve_limit("five", nullptr, "k", 3), 3u);
  // A setting too large for 32 bits is cut to the highest value, 4294967295, whereas a negative
  // one is passed over for the default.
  EXPECT_EQ(resolve_limit(std::nullopt, &settings, "big", 3), 4294967295u);
  EXPECT_EQ(resolve_limit(std::nullopt, &settings, "neg", 3), 3u);
  {
    // A ratio of 0 switches the guard off before it touches the disk, so not even the ledger
    // folder appears.
    test::ScopedEnv off("DORV_VERIFY_EDIT_RATIO", "0");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(on_pre_tool_use(
        bash_call("cargo test"), nlohmann::ordered_json::object(), ShellDialect::Bash)));
    EXPECT_FALSE(fs::exists(s.state() / "verify-ratio"));
  }
  // The variable is gone with its scope, so the same command is now counted: one v in the window
  // and one pending call under x.
  on_pre_tool_use(bash_call("cargo test"), nlohmann::ordered_json{{"tool_use_id", "x"}},
                  ShellDialect::Bash);
  auto l = load_ledger(ledger_path(s.state(), "s-1"));
  ASSERT_TRUE(l.read);
  EXPECT_EQ(l.ledger.window, "v");
  EXPECT_EQ(l.ledger.pending.size(), 1u);
  EXPECT_EQ(session_stats_report(s.state(), "s-1").has_value(), true);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_verify_ratio
