#include "daemon/proc_sampler/sampler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "daemon/runtime_config/runtime_config.hpp"
#include "ravelproc/native_process.hpp"
#include "strict_json/writer.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;
namespace ps = dorv::daemon::proc_sampler;
namespace wire = dorv::daemon::wire;
using dorv::process_scan::ProcInfo;

namespace {

ps::ProcFacts facts(std::uint32_t pid, std::uint32_t ppid, const char* comm, float cpu = 0,
                    std::uint64_t start = 100, std::uint64_t rss = 0) {
  ps::ProcFacts f;
  f.info.pid = pid;
  f.info.ppid = ppid;
  f.info.comm = comm;
  f.info.state = 'S';
  f.info.start_secs = start;
  f.info.rss_bytes = rss;
  f.cpu_pct = cpu;
  return f;
}

const wire::ProcRow* row_of(const wire::ProcTreeSnapshot& s, std::uint32_t pid) {
  for (const auto& r : s.rows)
    if (r.pid == pid) return &r;
  return nullptr;
}

ps::ProcSamplerState state() {
  return ps::new_sampler_state("/nonexistent", nullptr, 2000);
}

TEST(ProcSampler, IntervalSettingIsUsedOnlyInsideItsRange) {
  struct Case {
    const char* doc;
    std::uint64_t interval;
  } cases[] = {
      {R"({"daemon":{"proc_sampler":{"interval_ms":250}}})", 250},
      {R"({"daemon":{"proc_sampler":{"interval_ms":60000}}})", 60000},
      {R"({"daemon":{"proc_sampler":{"interval_ms":249}}})", 2000},
      {R"({"daemon":{"proc_sampler":{"interval_ms":60001}}})", 2000},
      {R"({"daemon":{"proc_sampler":{"interval_ms":2000.5}}})", 2000},
      {R"({"daemon":{"proc_sampler":{"interval_ms":-500}}})", 2000},
      {R"({"daemon":{"proc_sampler":{"interval_ms":"500"}}})", 2000},
      {R"({})", 2000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dorv::daemon::runtime_config::daemon_settings_from(nlohmann::json::parse(c.doc))
                  .proc_sampler_interval_ms,
              c.interval)
        << c.doc;
}

TEST(ProcSampler, OriginatorRulesSessionsAndDepth) {
  auto st = state();
  // 4242's marker names originator 4242; a session's worker (500) sits above it.
  st.originators[600] = {"DORV:4242", "agent --flag", 100, 4242};
  std::map<std::uint32_t, ps::ProcFacts> table = {
      {1, facts(1, 0, "init")},
      {500, facts(500, 1, "worker")},
      {600, facts(600, 500, "node")},
      {601, facts(601, 600, "bash")},
      {700, facts(700, 1, "DORV")},  // a running dorv, upper-case image name
      {701, facts(701, 700, "child")},
      {800, facts(800, 1, "dorv-shim")},  // only starts with the name: not dorv
      {801, facts(801, 800, "stray")},
      // 900's parent id was reused by a dorv that started after it.
      {902, facts(902, 1, "dorv", 0, 200)},
      {903, facts(903, 902, "old", 0, 150)},
  };
  std::vector<ps::LiveSession> sessions = {{"s1", "nightly", 500, std::nullopt}};
  auto snap = ps::build_snapshot(st, table, sessions, 1'000'000);

  const auto* marked = row_of(snap, 600);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->originator, "DORV:4242");
  EXPECT_EQ(marked->originator_pid, 4242u);
  EXPECT_EQ(marked->session_id, "s1");
  EXPECT_EQ(marked->session_name, "nightly");
  EXPECT_EQ(marked->command, "agent --flag");
  EXPECT_EQ(marked->depth, 0u);  // the chain never reaches 4242
  const auto* below = row_of(snap, 601);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->originator, "DORV:4242");
  const auto* worker = row_of(snap, 500);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->originator, "DORV:500");
  EXPECT_EQ(worker->depth, 0u);
  const auto* child = row_of(snap, 701);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->originator, "DORV:700");
  EXPECT_EQ(child->depth, 1u);
  EXPECT_FALSE(child->session_id);
  EXPECT_FALSE(row_of(snap, 801));  // "dorv-shim" is not the program
  EXPECT_FALSE(row_of(snap, 1));    // not a candidate
  EXPECT_TRUE(row_of(snap, 902));
  const auto* reused = row_of(snap, 903);
  // 903 is a candidate below the dorv 902, but 902 started later: the walk stops there.
  EXPECT_FALSE(reused);
  // Sorted by originator (bytes), then depth, then pid.
  for (std::size_t i = 1; i < snap.rows.size(); ++i) {
    const auto &a = snap.rows[i - 1], &b = snap.rows[i];
    EXPECT_TRUE(a.originator < b.originator ||
                (a.originator == b.originator &&
                 (a.depth < b.depth || (a.depth == b.depth && a.pid < b.pid))));
  }
  EXPECT_EQ(snap.summary.process_count, snap.rows.size());
}

TEST(ProcSampler, TiersSmoothingAndFrozenRows) {
  EXPECT_EQ(ps::tier_for(0.4f, 0.6f, 0), wire::Tier::Warm);
  EXPECT_EQ(ps::tier_for(6, 0, 0), wire::Tier::Hot);
  EXPECT_EQ(ps::tier_for(0, 0, 104857600), wire::Tier::Warm);
  EXPECT_EQ(ps::tier_for(0, 0, 104857599), wire::Tier::Cold);

  auto st = state();
  auto table = [](float cpu) {
    return std::map<std::uint32_t, ps::ProcFacts>{{70, facts(70, 1, "dorv", cpu)}};
  };
  auto s1 = ps::build_snapshot(st, table(10), {}, 1000);
  EXPECT_FLOAT_EQ(row_of(s1, 70)->cpu_ewma_pct, 10.0f);
  auto s2 = ps::build_snapshot(st, table(0), {}, 2000);
  EXPECT_FLOAT_EQ(row_of(s2, 70)->cpu_ewma_pct, 7.0f);
  auto gone = ps::build_snapshot(st, {}, {}, 3000);
  const auto* frozen = row_of(gone, 70);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->tier, wire::Tier::Frozen);
  EXPECT_FALSE(frozen->live);
  EXPECT_EQ(frozen->exited_at_ms, 3000u);
  EXPECT_FLOAT_EQ(frozen->cpu_pct, 0.0f);
  EXPECT_NEAR(frozen->cpu_ewma_pct, 4.9f, 1e-5);
  EXPECT_TRUE(row_of(ps::build_snapshot(st, {}, {}, 63000), 70));   // 60000 ms old: kept
  EXPECT_FALSE(row_of(ps::build_snapshot(st, {}, {}, 63001), 70));  // 60001 ms: gone
  EXPECT_TRUE(st.smoothed_cpu.empty());

  // A new process reusing the id replaces its frozen row.
  auto st2 = state();
  (void)ps::build_snapshot(st2, table(1), {}, 1000);
  (void)ps::build_snapshot(st2, {}, {}, 2000);
  auto back = ps::build_snapshot(st2, table(1), {}, 3000);
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_TRUE(back.rows[0].live);
}

TEST(ProcSampler, ParentCyclesAndTheCandidateCap) {
  auto st = state();
  std::map<std::uint32_t, ps::ProcFacts> cyc = {{10, facts(10, 11, "dorv")},
                                                {11, facts(11, 10, "x")}};
  auto snap = ps::build_snapshot(st, cyc, {}, 1);  // ends, whatever the walks meet
  EXPECT_EQ(snap.rows.size(), 2u);

  auto big = state();
  std::map<std::uint32_t, ps::ProcFacts> many = {{2, facts(2, 1, "dorv")}};
  for (std::uint32_t p = 3; p < 6003; ++p) many.emplace(p, facts(p, 2, "w"));
  auto capped = ps::build_snapshot(big, many, {}, 1);
  EXPECT_EQ(capped.rows.size(), 5000u);
  std::uint32_t highest = 0;
  for (const auto& r : capped.rows) highest = std::max(highest, r.pid);
  EXPECT_EQ(highest, 5001u);  // the lowest 5000 candidate ids: 2..5001
}

TEST(ProcSampler, ReadsFilterExitedRowsAndWakeTheSampler) {
  auto h = ps::new_proc_sampler_handle(2000);
  std::uint64_t now = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  {
    std::lock_guard lock(h.slot->mu);
    wire::ProcRow live, old, recent;
    live.pid = 1;
    live.originator = "DORV:1";
    old.pid = 2;
    old.originator = "DORV:1";
    old.exited_at_ms = now - 120000;
    recent.pid = 3;
    recent.originator = "DORV:1";
    recent.exited_at_ms = now - 1000;
    h.slot->snapshot.rows = {live, old, recent};
    h.slot->snapshot.sampled_at_ms = now - 5;
  }
  auto only_live = ps::read_proc_snapshot(h, 0);
  ASSERT_EQ(only_live.rows.size(), 1u);
  EXPECT_EQ(only_live.summary.process_count, 1u);
  EXPECT_GE(only_live.sample_age_ms, 5u);
  auto with_dead = ps::read_proc_snapshot(h, 60000);
  EXPECT_EQ(with_dead.rows.size(), 2u);
  EXPECT_EQ(with_dead.summary.process_count, 2u);
  EXPECT_EQ(with_dead.sampled_at_ms, only_live.sampled_at_ms);
  EXPECT_GE(with_dead.sample_age_ms, only_live.sample_age_ms);

  // A read during a long wait ends it within the 100 ms step.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> demand{7};
  auto t0 = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    demand.store(8);
  });
  ps::wait_for_next_pass(60000, stop, demand, 7);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(ProcSampler, RealProcessWithAMarkerIsSampledAndFrozenAfterItExits) {
  dorv::test::TempDir dir;
  std::atomic<bool> stop{false};
  auto cache = std::make_shared<dorv::process_scan::ScanCache>();
  auto st = ps::new_sampler_state(dir.path(), cache, 250);
  std::string marker = "DORV:" + std::to_string(::getpid());
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args({"/bin/sleep", "30"});
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) != "RAVELPROC_ORIGINATOR")
      env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  env.emplace_back("RAVELPROC_ORIGINATOR", marker);
  cfg.env = env;
  ravelproc::NativeProcess child(cfg);
  ASSERT_TRUE(child.start());
  std::uint32_t pid = *child.pid();
  const wire::ProcRow* row = nullptr;
  wire::ProcTreeSnapshot snap;
  for (int i = 0; i < 50 && !row; ++i) {  // the child's environment is readable once it exec'd
    st.last_marker_scan.reset();
    cache->latest.reset();
    snap = ps::sample_process_tree(st, false);
    row = row_of(snap, pid);
    if (!row) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->originator, marker);
  EXPECT_EQ(row->originator_pid, std::uint32_t(::getpid()));
  EXPECT_NE(row->command.find("sleep 30"), std::string::npos);
  (void)child.kill();
  (void)child.wait();
  (void)child.close();
  // The child was started detached, so whoever reaps orphans here reaps it: until then it is a
  // zombie whose row is not live; once it is gone the pass keeps a frozen row.
  wire::ProcTreeSnapshot after;
  const wire::ProcRow* frozen = nullptr;
  for (int i = 0; i < 100; ++i) {
    after = ps::sample_process_tree(st, false);
    frozen = row_of(after, pid);
    if (!frozen || !frozen->live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(frozen->live);
  if (frozen->tier == wire::Tier::Frozen) {
    EXPECT_TRUE(frozen->exited_at_ms);
  }
  strict_json::Writer w;
  wire::write_json(w, after);
  EXPECT_NE(w.str().find("\"originator\":\"" + marker + "\""), std::string::npos);
}

}  // namespace

namespace {

TEST(ProcSampler, RowJsonFormOmissionsAndDefaults) {
  wire::ProcRow r;
  r.pid = 5;
  r.originator = "DORV:1";
  r.tier = wire::Tier::Frozen;
  strict_json::Writer w;
  wire::write_json(w, r);
  EXPECT_EQ(w.str(),
            R"({"pid":5,"ppid":null,"originator":"DORV:1","originator_pid":null,"cpu_pct":0.0,)"
            R"("cpu_ewma_pct":0.0,"rss_bytes":0,"age_secs":0,"start_time":0,"command":"",)"
            R"("depth":0,"tier":"frozen","live":true})");
  wire::ProcRow back;
  back.live = false;
  ASSERT_TRUE(strict_json::parse_into(w.str(), back));
  EXPECT_EQ(back, r);

  constexpr const char* kBase =
      R"("pid":1,"originator":"DORV:1","cpu_pct":0,"cpu_ewma_pct":0,"rss_bytes":0,"age_secs":0,)"
      R"("command":"x")";
  wire::ProcRow lean;
  ASSERT_TRUE(
      strict_json::parse_into(std::string("{") + kBase + R"(,"depth":0,"tier":"cold"})", lean));
  EXPECT_EQ(lean.start_time, 0u);
  EXPECT_TRUE(lean.live);
  wire::ProcRow bad;
  EXPECT_FALSE(strict_json::parse_into(std::string("{") + kBase + R"(,"tier":"cold"})", bad));
  EXPECT_FALSE(
      strict_json::parse_into(std::string("{") + kBase + R"(,"depth":0,"tier":"dead"})", bad));

  wire::ProcTreeSnapshot s;
  wire::ProcRow a, b;
  a.originator = "DORV:10";
  b.originator = "DORV:9";
  a.rss_bytes = UINT64_MAX - 1;
  b.rss_bytes = 5;
  s.rows = {a, b};
  wire::summarize_rows(s);
  EXPECT_EQ(s.summary.originator_count, 2u);
  EXPECT_EQ(s.summary.total_rss_bytes, UINT64_MAX);
}

}  // namespace
