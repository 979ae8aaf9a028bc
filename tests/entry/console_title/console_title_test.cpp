/*
 * Checks the terminal title logic on a clock moved by hand, with a string in place of the
 * terminal. TitleChannel passes the agent's output through, notes titles found in it and adds its
 * own between escape sequences, while TitleState chooses between the base title and the CPU flash.
 * keeper_round joins them: it gets a CPU reading from metrics.json or the query callback, puts the
 * wanted title back and returns how long to sleep. KeeperState must be carried from round to
 * round, since the back-off depends on it.
 */
#include "entry/console_title.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace dorv::console_title;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ConsoleTitle, BaseTitleFromTheFolder) {
  EXPECT_EQ(base_title_for(fs::path("/work/proj")), "dorv proj");
  EXPECT_EQ(base_title_for(fs::path("/work/proj/")), "dorv proj");
  EXPECT_EQ(base_title_for(fs::path("/")), "dorv /");
  EXPECT_EQ(base_title_for(std::nullopt), "dorv ?");
}

TEST(ConsoleTitle, ChannelNeverSplitsTheAgentsSequences) {
  std::string out;
  TitleChannel ch([&](std::string_view b) { out.append(b); });
  ch.write_output("hello \x1b[3");  // the agent is in the middle of a CSI sequence
  ch.set_title("dorv proj");
  EXPECT_EQ(out, "hello \x1b[3");  // held back
  // The final byte m completes the CSI sequence, so the pending title goes out after this chunk.
  ch.write_output("1mred");
  EXPECT_EQ(out, "hello \x1b[31mred\x1b]0;dorv proj\x07");
  ch.write_output("\x1b]2;agent title\x1b\\");
  EXPECT_EQ(ch.current_title(), "agent title");
  ch.write_output("\x1b]0;bell\x07");
  EXPECT_EQ(ch.current_title(), "bell");
  ch.set_title(
      "a\x07"
      "b\x1b"
      "c");  // control bytes cannot end the sequence early
  EXPECT_TRUE(out.ends_with("\x1b]0;abc\x07"));
}

TEST(ConsoleTitle, FlashAlternatesAndExpires) {
  TitleState s;
  s.set_base("dorv proj");
  auto t0 = Clock::now();
  s.set_cpu(70.0, t0);
  EXPECT_FALSE(s.flash());
  s.set_cpu(85.4, t0);
  EXPECT_EQ(s.flash(), "dorv proj CPU 85%");
  // The probes at 100, 600 and 1100 ms land on flash, base and flash again; by 2500 ms the flash
  // has run out and flash() is empty too.
  EXPECT_EQ(s.desired(t0 + 100ms), "dorv proj CPU 85%");
  EXPECT_EQ(s.desired(t0 + 600ms), "dorv proj");
  EXPECT_EQ(s.desired(t0 + 1100ms), "dorv proj CPU 85%");
  EXPECT_EQ(s.desired(t0 + 2500ms), "dorv proj");
  EXPECT_FALSE(s.flash());
  TitleState empty;
  // Without a base title there is nothing to flash, even at 99 %.
  empty.set_cpu(99, t0);
  EXPECT_FALSE(empty.flash());
}

TEST(ConsoleTitle, KeeperRestoresAndBacksOff) {
  std::string out;
  TitleChannel ch([&](std::string_view b) { out.append(b); });
  TitleState st;
  st.set_base("dorv proj");
  int queries = 0;
  auto now = Clock::now();
  KeeperEnv env{&ch, &st, fs::path("/nonexistent-state"),
                [&] {
                  ++queries;
                  return common::Result<double>(std::unexpected("no daemon"));
                },
                [&] { return now; }};
  KeeperState ks;
  std::vector<long> sleeps;
  // Four quiet rounds sleep 750 ms, four 1500 ms, then one 3000 ms: 12 s in all, still inside the
  // 15 s between queries.
  for (int i = 0; i < 9; ++i) {
    sleeps.push_back(keeper_round(ks, env).count());
    now += std::chrono::milliseconds(sleeps.back());
  }
  EXPECT_EQ(sleeps, (std::vector<long>{750, 750, 750, 750, 1500, 1500, 1500, 1500, 3000}));
  EXPECT_EQ(queries, 1);  // metrics.json absent: the daemon is asked every 15 s at most
  // A title set by the agent makes the next round restore the base title and drop the sleep back
  // to 750 ms.
  ch.write_output("\x1b]0;claude is thinking\x07");
  EXPECT_EQ(keeper_round(ks, env).count(), 750);
  EXPECT_EQ(ch.current_title(), "dorv proj");
  now += 15s;
  keeper_round(ks, env);
  EXPECT_EQ(queries, 2);
}

TEST(ConsoleTitle, MetricsFileDrivesTheFlashAndIsReadOnlyWhenChanged) {
  char tmpl[] = "/tmp/dorv-title-XXXXXX";
  fs::path state = ::mkdtemp(tmpl);
  std::ofstream(state / "metrics.json") << R"({"pid":1,"cpu_pct":91.6})";
  std::string out;
  TitleChannel ch([&](std::string_view b) { out.append(b); });
  TitleState st;
  st.set_base("dorv w");
  auto now = Clock::now();
  KeeperEnv env{&ch, &st, state, {}, [&] { return now; }};
  KeeperState ks;
  keeper_round(ks, env);
  EXPECT_EQ(ch.current_title(), "dorv w CPU 92%");
  // Same modification time: not parsed again, even if the bytes changed.
  auto mtime = fs::last_write_time(state / "metrics.json");
  std::ofstream(state / "metrics.json", std::ios::trunc) << "garbage";
  fs::last_write_time(state / "metrics.json", mtime);
  now += 600ms;
  keeper_round(ks, env);
  EXPECT_TRUE(st.flash());
  // The flash is only 600 ms old here, so it ends because the changed file was read and did not
  // parse, not because it expired.
  fs::last_write_time(state / "metrics.json", mtime + 1s);
  keeper_round(ks, env);
  EXPECT_FALSE(st.flash());
  EXPECT_EQ(ch.current_title(), "dorv w");
  fs::remove_all(state);
}
