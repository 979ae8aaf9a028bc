/*
 * Checks process event watching from the single filter up to a live process tree. Handmade events
 * are first put straight to the filter rules, then sent through a watch, where dispatch offers an
 * event to the subscriptions and queues a numbered delivery for those that accept it, until drain
 * takes the queue away. The last test hangs a watch on a real child through its configuration and
 * reads the events of the grandchild from the same queue. Subscriptions are made before the
 * process starts, so that early events are not missed.
 */
#include "ravelproc/process_watch.hpp"

#include <gtest/gtest.h>

#include "ravelproc/native_process.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;

namespace {

// Arguments left out stay unset in the event, which matters to the filters: an exit without a code
// is a different case from an exit with code 0.
ProcessEvent ev(ProcessEvent::Kind k, std::optional<std::string> program = std::nullopt,
                std::optional<int> code = std::nullopt, std::optional<int> sig = std::nullopt) {
  ProcessEvent e;
  e.kind = k;
  if (program) e.program = *program;
  e.exit_code = code;
  e.signal = sig;
  return e;
}

WatchSubscription sub(std::string id, WatchFilter f) {
  WatchSubscription s;
  s.id = std::move(id);
  s.filter = std::move(f);
  return s;
}

}  // namespace

TEST(ProcessWatch, FilterRules) {
  using K = ProcessEvent::Kind;
  EXPECT_TRUE(filter_matches(SpawnFilter{}, ev(K::Spawn)));
  EXPECT_FALSE(filter_matches(SpawnFilter{}, ev(K::Exec)));
  // A bare name is compared with the last component of the program path, and case counts: "git"
  // accepts /usr/bin/git, "Git" does not. An event without a program cannot satisfy a named
  // filter.
  EXPECT_TRUE(filter_matches(ExecFilter{"git", {}}, ev(K::Exec, "/usr/bin/git")));
  EXPECT_FALSE(filter_matches(ExecFilter{"Git", {}}, ev(K::Exec, "/usr/bin/git")));
  EXPECT_FALSE(filter_matches(ExecFilter{"git", {}}, ev(K::Exec)));
  // A path decides alone, component by component.
  EXPECT_TRUE(filter_matches(ExecFilter{"other", "/usr/bin/git"}, ev(K::Exec, "/usr/bin/git")));
  EXPECT_FALSE(filter_matches(ExecFilter{{}, "/usr/bin/Git"}, ev(K::Exec, "/usr/bin/git")));
  // Exits of the job backend carry neither code nor signal.
  EXPECT_FALSE(filter_matches(ExitFilter{{}, {}, {}, true}, ev(K::Exit, "/bin/x")));
  EXPECT_TRUE(filter_matches(ExitFilter{}, ev(K::Exit)));
  // Exit codes agree when their low eight bits do, as -1 reaches a POSIX parent as 255. The filter
  // value -1 therefore accepts both 255 and -1.
  EXPECT_TRUE(filter_matches(ExitFilter{{}, -1, {}, false}, ev(K::Exit, {}, 255)));
  EXPECT_TRUE(filter_matches(ExitFilter{{}, -1, {}, false}, ev(K::Exit, {}, -1)));
  EXPECT_FALSE(filter_matches(ExitFilter{{}, 3, {}, false}, ev(K::Exit, {}, 4)));
  EXPECT_TRUE(filter_matches(ExitFilter{{}, {}, 9, false}, ev(K::Exit, {}, {}, 9)));
  EXPECT_TRUE(filter_matches(ExitFilter{{}, {}, {}, true}, ev(K::Exit, {}, 2)));
}

TEST(ProcessWatch, LimitsIntervalsOverflowAndOriginCapture) {
  ProcessWatch w;
  auto once = sub("once", SpawnFilter{});
  once.max_deliveries = 1;
  auto slow = sub("slow", SpawnFilter{});
  // The 300 dispatches below must finish within this one second, or a second delivery falls due
  // and the totals change.
  slow.min_interval = 1s;
  auto origin = sub("origin", SpawnFilter{});
  origin.origin_capture = OriginCapture{std::nullopt, true};
  auto all = sub("all", SpawnFilter{});
  w.subscribe(once);
  w.subscribe(slow);
  w.subscribe(origin);
  w.subscribe(all);
  for (int i = 0; i < 300; ++i) w.dispatch(ev(ProcessEvent::Kind::Spawn));
  auto got = w.drain();
  ASSERT_EQ(got.size(), 256u);
  // 1 + 1 + 300 + 300 deliveries were made; the oldest beyond 256 were dropped.
  EXPECT_EQ(w.overflow_count(), 602u - 256u);
  // Numbering starts at 0 and counts dropped deliveries too, so 602 deliveries end at 601 and the
  // 256 kept ones run from 346 to 601 without a gap.
  EXPECT_EQ(got.back().sequence, 601u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1);
  for (const auto& d : got) {
    if (d.subscription_id == "origin") {
      EXPECT_EQ(d.origin_failure, "owner all-thread capture is unavailable from this backend");
    }
    if (d.subscription_id == "all") {
      EXPECT_FALSE(d.origin_failure);
    }
  }
  w.close();
  w.dispatch(ev(ProcessEvent::Kind::Spawn));
  EXPECT_TRUE(w.drain().empty());
  EXPECT_EQ(start_exact_supervisor().error().message(),
            "the exact DEBUG_PROCESS supervisor is not available in this build");
}

TEST(ProcessWatch, ReportsDescendantsOfARealChild) {
  auto watch = std::make_shared<ProcessWatch>();
  watch->subscribe(sub("spawn", SpawnFilter{}));
  watch->subscribe(sub("exec", ExecFilter{"ravel_child", {}}));
  watch->subscribe(sub("exit", ExitFilter{}));
  auto cfg =
      ProcessConfig::captured(rptest::child({"sleep", "100", "grandchild", "300", "sleep", "600"}));
  cfg.watch = watch;
  NativeProcess p(cfg);
  ASSERT_TRUE(p.start());
  std::uint32_t root = *p.pid();
  auto line = p.read_line_timeout(StreamKind::Stdout, 5s);
  ASSERT_TRUE(line.is_line());
  std::uint32_t gc = std::uint32_t(std::stoul(line.line.substr(line.line.find('=') + 1)));
  ASSERT_TRUE(p.wait(10s));
  std::vector<std::string> seen;
  // Each drain empties the queue, so the ids are gathered across polls. Their order is the order
  // of delivery, which the checks on the first two entries rely on.
  ASSERT_TRUE(rptest::eventually([&] {
    for (auto& d : watch->drain()) {
      EXPECT_NE(d.event.pid, root);
      if (d.event.pid == gc) seen.push_back(d.subscription_id);
    }
    return std::find(seen.begin(), seen.end(), "exit") != seen.end();
  }));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "spawn");
  EXPECT_EQ(seen[1], "exec");
  EXPECT_TRUE(rptest::eventually([&] { return watch->finished(); }));

  auto exact = ProcessConfig::captured(rptest::child({"exit", "0"}));
  exact.watch = std::make_shared<ProcessWatch>();
  exact.exact_watch = true;
  NativeProcess q(exact);
  auto r = q.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os.kind, common::IoKind::Unsupported);
}
