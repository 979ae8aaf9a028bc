/*
 * Checks which process listings count as unbounded, and when a session that keeps running them is
 * refused. find_proc_scans picks the listings out of a command line; check_proc_scan counts them
 * per session and refuses past the limit, once for each shape. The second test is one running
 * count, so adding or moving a call changes the numbers expected after it.
 */
#include "guards/block_bad_cmd_proc_scan/proc_scan.hpp"

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_proc_scan {
namespace {

using test::GuardSession;

bool counted(std::string_view cmd) {
  return !find_proc_scans(cmd).empty();
}

TEST(ProcScanGuard, RecognisesUnboundedListings) {
  for (const char* c :
       {"ps aux", "ps aux 2>&1 | grep x", "ps -eo pid,args", "ps -o pid,cmd -p 1",
        "ps -e -o pid,args", "pgrep -af name", "pgrep -la name", "pgrep --list-full name",
        "sleep 1; ps aux", "true && ps aux", "ps -ef | grep node"})
    EXPECT_TRUE(counted(c)) << c;
  // Not counted: output cut by a later pipe stage, given a width or sent to a file, columns
  // without the arguments, and listings inside a substitution or a quoted script.
  for (const char* c :
       {"ps aux | head -c 4000", "ps aux | cut -c1-200", "ps aux | fold", "ps --width=200 aux",
        "ps aux > procs.txt", "ps aux 2>/dev/null", "ps auxww", "ps -eo pid,comm", "pgrep -f name",
        "echo $(ps aux)", "echo `ps aux`", "bash -c \"ps aux\""})
    EXPECT_FALSE(counted(c)) << c;
  // Every spelling of the program that still reads `ps` or `pgrep` is looked at.
  for (const char* c : {"/bin/ps aux", "sudo ps -ef", "X=1 ps aux", "/usr/bin/pgrep -a x",
                        "watch ps aux", "ps\taux"})
    EXPECT_TRUE(counted(c)) << c;
  for (const char* c : {"PS aux", "pgrp -a x", "p s aux", "ls -la", ""})
    EXPECT_FALSE(counted(c)) << c;
  // Runs of blanks shrink to one in the recorded text, so differently spaced spellings are one
  // shape.
  EXPECT_EQ(find_proc_scans("sleep 1;   ps    aux"),
            (std::vector<ProcScanMatch>{{"ps aux", ProcScanKind::ps}}));
}

TEST(ProcScanGuard, FourthListingRefusedEachShapeOnce) {
  GuardSession s;
  auto call = [&](std::string_view cmd, std::string tool = "Bash") {
    auto in = GuardSession::bash(cmd);
    return check_proc_scan(tool, &in, std::string("p"));
  };
  // Calls 1 to 3 are within the limit of 3; the fourth is the first past it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("ps aux"), std::nullopt);
  auto r = call("ps aux");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, refusal_message("ps aux", ProcScanKind::ps, 4, 3));
  EXPECT_NE(r->find("`ps aux | cut -c1-160`"), std::string::npos);
  EXPECT_EQ(call("ps aux"), std::nullopt);  // the refused shape repeated passes (count 5)
  // The count runs over all shapes: the refused call was 4, its repeat 5, and this new shape makes
  // 6.
  auto other = call("ps -ef");
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("already run 6 unbounded process dumps"), std::string::npos);
  EXPECT_EQ(call("DORV_ALLOW_PROC_SCAN=1 ps -eo pid,args"), std::nullopt);
  EXPECT_EQ(call("ps -eo pid,args", "powershell"), std::nullopt);
  // The same listing passed twice above, yet it is refused here, so neither the escape nor the
  // other tool used up its one refusal.
  EXPECT_TRUE(call("ps -eo pid,args", "mcp.shell"));
  // A new window after an hour forgets the refused shapes.
  ProcScanMatch m{"ps aux", ProcScanKind::ps};
  for (int i = 0; i < 4; ++i) record_proc_scan(s.state(), "w", m, 1000, 3);
  EXPECT_EQ(record_proc_scan(s.state(), "w", m, 1000, 3), std::nullopt);
  EXPECT_EQ(record_proc_scan(s.state(), "w", m, 1000 + 3601, 3), std::nullopt);
  // A limit of 0 turns the guard off.
  test::ScopedEnv off("DORV_PROC_SCAN_LIMIT", "0");
  EXPECT_EQ(call("ps -A"), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_proc_scan
