/*
 * Checks the snapshot of processes taken around an interrupt, and the event record that carries
 * it. Real forked processes go through `capture_process_snapshot`, while hand-made tables go
 * through `snapshot_from_table`, which lets loops, long chains and absent pids be tested without
 * such processes existing. The snapshot is then placed in a `CtrlCEvent`, written with `to_json`,
 * read back with `read_ctrl_c_event`, and finally stored and loaded as files in a temporary state
 * folder. Exact JSON text is compared in several places, so key order and the leaving out of unset
 * keys are part of what is tested.
 */
#include "entry/ctrlc_forensics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace dorv::ctrlc_forensics;

namespace {

// Gives false both when the pid has no row and when its row lacks the role, so a failed
// expectation alone does not say which of the two happened.
bool has_role(const CtrlCForensics& f, std::uint32_t pid, std::string_view role) {
  for (const auto& p : f.processes) {
    if (p.pid == pid) return std::find(p.roles.begin(), p.roles.end(), role) != p.roles.end();
  }
  return false;
}

}  // namespace

// Running `sleep` in the background and then waiting keeps the shell alive as its parent. With a
// plain `sleep 30` some shells replace themselves with it, and there would be no grandchild to
// find.
TEST(CtrlCForensics, RealChildTreeIsFoundWithItsRoles) {
  // sh -> sleep: the shell is the child root, the sleep its descendant.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & wait", nullptr);
    ::_exit(127);
  }
  std::optional<std::uint32_t> grandchild;
  // The fork returns before the shell has started its own child, so the table is polled up to 200
  // times with 10 ms pauses, about two seconds plus the time of the reads.
  for (int i = 0; i < 200 && !grandchild; ++i) {
    for (const auto& e : read_process_table())
      if (e.parent_pid == std::uint32_t(child)) grandchild = e.pid;
    if (!grandchild) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(grandchild);
  // The snapshot has to come before the kills: it reads live processes, and both children must
  // still be there to get rows.
  auto f = capture_process_snapshot(std::uint32_t(child));
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  ::kill(*grandchild, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(f.current_pid, std::uint32_t(::getpid()));
  EXPECT_EQ(f.current_parent_pid, std::uint32_t(::getppid()));
  // The root is not part of its own tree: `child` is reported as the root and only the process
  // below it is listed here.
  EXPECT_EQ(f.child_tree_pids, std::vector<std::uint32_t>{*grandchild});
  EXPECT_TRUE(has_role(f, ::getpid(), "dorv"));
  // One pid can hold several roles. The direct parent is also the first ancestor, so it carries
  // both.
  EXPECT_TRUE(has_role(f, ::getppid(), "dorv_parent"));
  EXPECT_TRUE(has_role(f, ::getppid(), "dorv_ancestor"));
  EXPECT_TRUE(has_role(f, child, "child_root"));
  EXPECT_TRUE(has_role(f, *grandchild, "child_descendant"));
  EXPECT_TRUE(std::is_sorted(f.processes.begin(), f.processes.end(),
                             [](auto& a, auto& b) { return a.pid < b.pid; }));
  // This loop alone would pass if the grandchild had no row; the `child_descendant` check above
  // already requires one.
  for (const auto& p : f.processes) {
    if (p.pid == *grandchild) {
      EXPECT_EQ(p.exe, "sleep");
    }
  }
  // No console list and no foreground window here.
  EXPECT_TRUE(f.console_process_pids.empty());
  EXPECT_FALSE(f.foreground_window_pid);
  // Empty lists and unset optionals leave their key out altogether rather than writing `[]` or
  // `null`.
  auto json = to_json(f);
  EXPECT_EQ(json.find("console_process_pids"), std::string::npos);
  EXPECT_EQ(json.find("foreground_window_pid"), std::string::npos);
}

TEST(CtrlCForensics, WalksEndOnLoopsAndCapAncestors) {
  // 10 and 11 name each other as parent; self (5) descends from 10.
  std::vector<ProcessEntry> loop{{5, 10, "dorv"}, {10, 11, "a"}, {11, 10, "b"}};
  auto f = snapshot_from_table(loop, 5, 10, {}, std::nullopt, 1);
  EXPECT_EQ(f.ancestor_pids, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(f.child_tree_pids, (std::vector<std::uint32_t>{5, 11}));

  std::vector<ProcessEntry> chain;
  // Pids 1000 down to 901, each the child of the next lower one. That offers 99 ancestors with
  // rows, 999 to 901, so the walk is stopped by the cap and not by the end of the table.
  for (std::uint32_t p = 1000; p > 900; --p) chain.push_back({p, p - 1, "x"});
  auto g = snapshot_from_table(chain, 1000, std::nullopt, {}, std::nullopt, 1);
  EXPECT_EQ(g.ancestor_pids.size(), kMaxAncestors);
  // Without a child root there is no tree, no row with a child role and no `child_root_pid` key.
  EXPECT_FALSE(g.child_root_pid);
  EXPECT_TRUE(g.child_tree_pids.empty());
  for (const auto& p : g.processes) {
    EXPECT_EQ(std::count(p.roles.begin(), p.roles.end(), "child_root"), 0);
    EXPECT_EQ(std::count(p.roles.begin(), p.roles.end(), "child_descendant"), 0);
  }
  EXPECT_EQ(to_json(g).find("child_root_pid"), std::string::npos);
}

TEST(CtrlCForensics, RolesKeepTheirOrderAndMissingPidsGetNoRow) {
  std::vector<ProcessEntry> table{{5, 1, "dorv"}, {1, 0, "init"}, {7, 1, "term"}};
  // The console list {9, 7, 7} comes back sorted and without the repeat. Pid 9 stays in that list
  // although it has no row.
  auto f = snapshot_from_table(table, 5, std::nullopt, {9, 7, 7}, 7, 1);
  EXPECT_EQ(f.console_process_pids, (std::vector<std::uint32_t>{7, 9}));
  ASSERT_EQ(f.processes.size(), 3u);  // 9 is not in the table
  // Rows are sorted by pid, 1, 5, 7, so index 2 is the terminal and index 0 the parent. The role
  // lists are compared whole, which fixes the order of roles within a row too.
  EXPECT_EQ(f.processes[2].roles,
            (std::vector<std::string>{"same_console", "foreground_window_owner"}));
  EXPECT_EQ(f.processes[0].roles, (std::vector<std::string>{"dorv_parent", "dorv_ancestor"}));
}

TEST(CtrlCForensics, EventJsonRoundTripAndReadingRules) {
  CtrlCEvent e;
  e.pid = 42;
  e.observed_at_ms = 1000;
  e.exit_at_ms = 1500;
  e.elapsed_ms = 500;
  e.kind = CtrlCLaunchKind::Attach;
  e.exit_code = 130;
  e.ctrl_event_kind = CtrlEventKind::CtrlC;
  e.press_kind = CtrlCPressKind::SecondExit;
  e.forensics = snapshot_from_table({{42, 1, "dorv"}}, 42, std::nullopt, {}, std::nullopt, 9);
  auto text = to_json(e);
  // Only the start is compared, up to the opening of `forensics`; the equality check after reading
  // back covers the rest of the event.
  EXPECT_TRUE(text.starts_with(
      R"({"pid":42,"observed_at_ms":1000,"exit_at_ms":1500,"elapsed_ms":500,"kind":"attach","exit_code":130,"ctrl_event_kind":"ctrl_c","forensics":{)"))
      << text;
  EXPECT_EQ(text.find("handed_off"), std::string::npos);
  auto back = read_ctrl_c_event(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(back->handed_off);

  // Each row is an input and a piece of the message it must cause. The row with `pid` twice also
  // lacks the other required fields, yet the duplicate is what gets reported. Variant names must
  // match exactly, so `CTRL_C` is refused.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {R"({"pid":1,"observed_at_ms":1,"exit_at_ms":1,"elapsed_ms":0,"kind":"direct"})",
       "missing field `exit_code`"},
      {R"({"pid":1,"pid":2})", "duplicate field `pid`"},
      {R"({"pid":1,"observed_at_ms":1,"exit_at_ms":1,"elapsed_ms":0,"kind":"direct","exit_code":0,"ctrl_event_kind":"CTRL_C"})",
       "unknown variant `CTRL_C`"},
      {R"({"pid":1,"observed_at_ms":1,"exit_at_ms":1,"elapsed_ms":0,"kind":"direct","exit_code":0,"ctrl_event_kind":"sigint"})",
       "unknown variant `sigint`"},
      {"7", "expected struct CtrlCEvent"},
  };
  for (const auto& b : bad) {
    auto r = read_ctrl_c_event(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().message().find(b.error), std::string::npos) << r.error().message();
  }
  // Keys may come in any order, here the reverse of the written one, and the unknown key `note` is
  // ignored.
  auto extra = read_ctrl_c_event(
      R"({"note":1,"exit_code":3,"kind":"centralized","elapsed_ms":0,"exit_at_ms":2,"observed_at_ms":2,"pid":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->exit_code, 3);
}

TEST(CtrlCForensics, StoredEventsArePrivateAndCutToFifty) {
  char tmpl[] = "/tmp/dorv-ctrlc-XXXXXX";
  fs::path state = ::mkdtemp(tmpl);
  // Two events more than are kept. All share pid 7, so their file names differ only in the time,
  // which has the same number of digits throughout.
  for (std::uint64_t i = 0; i < 52; ++i) {
    CtrlCEvent e;
    e.pid = 7;
    e.exit_at_ms = 1'700'000'000'000 + i;
    auto p = store_event(state, e);
    ASSERT_TRUE(p) << p.error().message();
    if (i == 0) {
      EXPECT_EQ(p->filename(), "1700000000000-7.json");
    }
  }
  // Written after the last `store_event`, so no cut has counted it. Its name sorts after all the
  // real events, yet loading must pass over the broken text and still return three events, newest
  // first.
  std::ofstream(state / "ctrl_c_events" / "9999999999999-1.json") << "{broken";
  auto recent = load_recent_events(state, 3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].exit_at_ms, 1'700'000'000'051u);
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(state / "ctrl_c_events")) {
    ++files;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The broken file was made by the test itself with the default mode, so only the stored events
    // are held to 0600.
    if (entry.path().filename() != "9999999999999-1.json") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // Fifty kept events plus the broken file.
  EXPECT_EQ(files, 51u);
  struct stat dir {};
  ::stat((state / "ctrl_c_events").c_str(), &dir);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  fs::remove_all(state);
}

// Event files as the earlier writer wrote them: every optional key present, and none of them.
TEST(CtrlCForensics, EventFilesOfTheEarlierWriterKeepTheirBytes) {
  // `handed_off` is false here and must still be written, which sets it apart from an unset value.
  // The row for pid 1 has no `roles` key, and `source_limit` differs from the built-in text, so
  // the reader must keep what the file says.
  const std::string full =
      R"({"pid":42,"observed_at_ms":1000,"exit_at_ms":1500,"elapsed_ms":500,"kind":"attach",)"
      R"("exit_code":-2,"cwd":"/work/\"repo\"","handed_off":false,"handoff_reason":"no daemon",)"
      R"("ctrl_event_kind":"hup","forensics":{"captured_at_ms":9,"current_pid":42,)"
      R"("current_parent_pid":1,"child_root_pid":43,"child_tree_pids":[43,44],)"
      R"("ancestor_pids":[1],"console_process_pids":[42,43],"foreground_window_pid":43,)"
      R"("processes":[{"pid":1,"parent_pid":0,"exe":"init"},{"pid":43,"parent_pid":42,)"
      R"("exe":"sh","roles":["child_root","same_console"]}],"source_limit":"s"},)"
      R"("press_kind":"second_exit","elapsed_since_prior_ms":250})";
  const std::string bare =
      R"({"pid":1,"observed_at_ms":2,"exit_at_ms":3,"elapsed_ms":1,"kind":"direct",)"
      R"("exit_code":0})";
  // With nothing else set, three keys remain, and `source_limit` falls back to `kSourceLimit`.
  const std::string bare_forensics =
      R"({"captured_at_ms":0,"current_pid":0,"source_limit":")" + std::string(kSourceLimit) +
      R"("})";
  for (const auto& text : {full, bare}) {
    auto e = read_ctrl_c_event(text);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(to_json(*e), text);
  }
  auto f = read_forensics(bare_forensics);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, CtrlCForensics{});
  EXPECT_EQ(to_json(CtrlCForensics{}), bare_forensics);
  // A truncated file is refused, not half read.
  auto cut = read_ctrl_c_event(full.substr(0, full.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("EOF while parsing"), std::string::npos)
      << cut.error().message();
}
