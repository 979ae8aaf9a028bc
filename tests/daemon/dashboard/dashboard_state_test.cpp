// /state.json assembled from a real state folder: daemon sessions, launch records, registry
// rows, the GC registry's answers, Ctrl+C events and the process tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/launch_plan/write.hpp"
#include "core/process_scan/scan.hpp"
#include "daemon/http_response/dashboard_state.hpp"
#include "daemon/state_files/state_files.hpp"
#include "test_support/temp_dir.hpp"

namespace hr = dorv::daemon::http_response;
namespace wire = dorv::daemon::wire;
namespace fs = std::filesystem;
using hr::Json;

namespace {

// Each test owns a fresh temporary state folder. Snapshots go through the daemon's own writer, so
// the reader is tested against the real format; `raw` bypasses it for files that writer wouldn't
// produce.
struct StateFolder {
  dorv::test::TempDir dir{"dash-state"};
  const fs::path& path() const { return dir.path(); }
  void snapshot(const std::string& file, wire::SessionSnapshot s) {
    ASSERT_TRUE(
        dorv::daemon::state_files::write_session_snapshot_file(path() / "sessions" / file, s));
  }
  // The temporary stream closes at the end of its statement, so the text is on disk before a build
  // reads it.
  void raw(const fs::path& rel, const std::string& text) {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel) << text;
  }
  // Passing a code makes the record an ended launch that ran 50 ms. Without one it has no exit
  // fields, and whether it is live depends on the pid.
  void launch(const std::string& id, std::uint32_t pid, std::uint64_t at,
              std::optional<std::int32_t> code = {}) {
    dorv::launch_plan::LaunchRecord r;
    r.id = id;
    r.source = "cli";
    r.dorv_pid = pid;
    r.backend = "claude";
    r.launch_mode = "pty";
    r.launched_at_ms = at;
    r.exit_code = code;
    if (code) r.exited_at_ms = at + 50;
    raw(fs::path("launches") / (id + ".json"), *dorv::launch_plan::launch_record_to_json(r));
  }
};

std::uint32_t self_pid() {
  return static_cast<std::uint32_t>(::getpid());
}
// Pid and start second together identify a process; the pid alone could since have gone to another
// one.
std::uint64_t self_start() {
  return *dorv::process_scan::process_start_secs(self_pid());
}

// On failure this records the error and returns null JSON, so the calling test goes on to its own
// checks.
Json build(const hr::DashboardStateInputs& in) {
  auto doc = hr::build_dashboard_state(in);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : Json();
}

// The pointer refers into `doc`, so the document must outlive it. It is null when no row has the
// id, so tests that expect absence check the pointer itself.
const Json* row(const Json& doc, std::string_view id) {
  for (const auto& r : doc["sessions"])
    if (r["id"] == id) return &r;
  return nullptr;
}

}  // namespace

TEST(DashboardState, EmptyFolderGivesEmptyListsAndZeroCounters) {
  StateFolder st;
  hr::DashboardStateInputs in;
  in.state = st.path();
  in.ipc_port = 4000;
  in.started_at_unix = 1;
  Json doc = build(in);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Key order is part of the check here and in the `stats` text below; neither is alphabetical, so
  // the document has to keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"daemon", "sessions", "gc", "repos", "ctrl_c_events",
                                            "stats", "process_tree", "board_repos"}));
  EXPECT_EQ(doc["sessions"], Json::array());
  EXPECT_EQ(
      doc["stats"].dump(),
      R"({"session_count":0,"live_session_count":0,"gc_count":0,"gc_by_kind":{},"repo_count":0})");
  EXPECT_TRUE(doc["process_tree"].is_null());
  EXPECT_EQ(doc["daemon"]["pid"], self_pid());
  EXPECT_EQ(doc["daemon"]["ipc_port"], 4000);
  EXPECT_TRUE(doc["daemon"]["dashboard_port"].is_null());
  EXPECT_GT(doc["daemon"]["uptime_secs"].get<std::uint64_t>(), 0u);
}

// Every pid used here is the test process itself, which is running. A row is therefore not live
// only because of its exit code or a start second that doesn't match.
TEST(DashboardState, DaemonSessionRowsAndTheirLiveness) {
  StateFolder st;
  wire::SessionSnapshot s;
  s.id = "exited";
  s.worker_pid = self_pid();
  s.exit_code = 0;
  s.created_at = 100;
  s.exited_at = 40;  // before the start: duration 0, not a wrap-around
  st.snapshot("exited.json", s);
  s = {};
  s.id = "reused";
  s.worker_pid = self_pid();
  // Seven seconds off the real start: the pid exists but belongs to a different process, so the
  // session isn't live.
  s.worker_pid_start = self_start() - 7;
  s.created_at = 300;
  st.snapshot("reused.json", s);
  s = {};
  s.id = "any-start";
  s.worker_pid = self_pid();
  // No start second is recorded here, so a running pid is enough to count as live.
  s.created_at = 200;
  s.ctrl_c = wire::CtrlCProfile{};
  st.snapshot("any-start.json", s);
  s = {};
  s.id = "no-time";
  st.snapshot("no-time.json", s);
  // None of these three files may add a row, and the unparsable one must not fail the whole
  // document: four sessions remain.
  st.raw("sessions/caps.JSON", "{}");
  st.raw("sessions/tmp.json.tmp", "{}");
  st.raw("sessions/broken.json", "{not json");

  hr::DashboardStateInputs in;
  in.state = st.path();
  Json doc = build(in);
  ASSERT_EQ(doc["sessions"].size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : doc["sessions"]) order.push_back(r["id"]);
  // Newest first by creation time (300, 200, 100), with the session that has no time last.
  EXPECT_EQ(order, (std::vector<std::string>{"reused", "any-start", "exited", "no-time"}));
  EXPECT_FALSE((*row(doc, "exited"))["live"]);
  EXPECT_EQ((*row(doc, "exited"))["duration_ms"], 0);
  EXPECT_FALSE((*row(doc, "reused"))["live"]);
  EXPECT_TRUE((*row(doc, "any-start"))["live"]);
  EXPECT_TRUE((*row(doc, "reused"))["ctrl_c"].is_null());
  EXPECT_TRUE((*row(doc, "any-start"))["ctrl_c"].is_object());
  EXPECT_EQ((*row(doc, "exited"))["source"], "daemon");
  EXPECT_EQ(doc["stats"]["live_session_count"], 1);
}

// A live launch and a registry entry with the same pid are one process, so only the launch row is
// shown. Once the launch has ended its pid no longer hides the entry, and 4242 appears both as
// `launch-done` and as `direct-4242`.
TEST(DashboardState, LaunchRowsSuppressTheirRegistryEntryOnlyWhileLive) {
  StateFolder st;
  st.launch("live", self_pid(), 5000);
  st.launch("done", 4242, 4000, 3);
  hr::DashboardStateInputs in;
  in.state = st.path();
  in.registry = {{self_pid(), "claude", "pty", "/w", 3}, {4242, "codex", "pty", "/v", -5}};
  Json doc = build(in);
  EXPECT_TRUE(row(doc, "launch-live"));
  EXPECT_TRUE((*row(doc, "launch-live"))["live"]);
  EXPECT_FALSE(row(doc, "direct-" + std::to_string(self_pid())));
  const Json* direct = row(doc, "direct-4242");
  ASSERT_TRUE(direct);
  // The entry's time of -5 is shown as 0, not as a negative or wrapped number.
  EXPECT_EQ((*direct)["created_at"], 0);
  EXPECT_EQ((*direct)["source"], "registry");
  EXPECT_EQ((*row(doc, "launch-done"))["duration_ms"], 50);
  EXPECT_FALSE(row(doc, "launch-done")->contains("soul"));
}

// Launch times run from 1000 to 1249. Keeping the newest 200 leaves l249 down to l50 and drops l0
// to l49.
TEST(DashboardState, AtMost200LaunchRecordsNewestFirst) {
  StateFolder st;
  for (int i = 0; i < 250; ++i) st.launch("l" + std::to_string(i), 0, 1000 + i, 0);
  hr::DashboardStateInputs in;
  in.state = st.path();
  Json doc = build(in);
  ASSERT_EQ(doc["sessions"].size(), 200u);
  EXPECT_EQ(doc["sessions"][0]["id"], "launch-l249");
  EXPECT_EQ(doc["sessions"][199]["id"], "launch-l50");
}

// Tree rows carry only a session id, and the folder is looked up among the session rows. An
// unknown id and a row without one both give "-".
TEST(DashboardState, ProcessTreeRowsGetTheirSessionCwd) {
  StateFolder st;
  wire::SessionSnapshot s;
  s.id = "s1";
  s.cwd = "/repo";
  s.exit_code = 0;
  st.snapshot("s1.json", s);
  hr::DashboardStateInputs in;
  in.state = st.path();
  in.proc_snapshot = [] {
    wire::ProcTreeSnapshot t;
    t.rows.resize(3);
    t.rows[0].session_id = "s1";
    t.rows[1].session_id = "unknown";
    return common::Result<wire::ProcTreeSnapshot>(t);
  };
  Json doc = build(in);
  ASSERT_EQ(doc["process_tree"]["rows"].size(), 3u);
  EXPECT_EQ(doc["process_tree"]["rows"][0]["cwd"], "/repo");
  EXPECT_EQ(doc["process_tree"]["rows"][1]["cwd"], "-");
  EXPECT_EQ(doc["process_tree"]["rows"][2]["cwd"], "-");
  // A failed process scan costs only the tree, which becomes null; the document is still built.
  in.proc_snapshot = [] { return common::Result<wire::ProcTreeSnapshot>(common::fail("refused")); };
  EXPECT_TRUE(build(in)["process_tree"].is_null());
}

TEST(DashboardState, GcRegistryRowsAndFailures) {
  StateFolder st;
  hr::DashboardStateInputs in;
  in.state = st.path();
  // Answers before returning, on the caller's thread, so the builder must cope with a reply that
  // arrives during the send.
  in.gc = [](wire::GcOp op, std::function<void(wire::GcReply)> reply) {
    wire::GcReply r;
    if (op.value()["gc_op"] == "list")
      r.value() = Json{{"gc_op", "list_ok"},
                     {"rows", Json::array({{{"id", 1}, {"kind", "worktree"}},
                                           {{"id", 2}, {"kind", "worktree"}},
                                           {{"id", 3}, {"kind", "trash"}}})}};
    else
      r.value() = Json{{"gc_op", "repo_visits_ok"}, {"rows", Json::array({{{"repo_root", "/r"}}})}};
    reply(r);
    return true;
  };
  Json doc = build(in);
  EXPECT_EQ(doc["gc"].size(), 3u);
  EXPECT_EQ(doc["stats"]["gc_by_kind"]["worktree"], 2);
  EXPECT_EQ(doc["stats"]["repo_count"], 1);

  // Unlike a failed process scan, a registry error fails the whole document, and the message names
  // the operation that failed.
  in.gc = [](wire::GcOp, std::function<void(wire::GcReply)> reply) {
    reply(wire::GcReply::error("db locked"));
    return true;
  };
  EXPECT_EQ(hr::build_dashboard_state(in).error().message(), "gc.list failed: db locked");
  // Returning false means the request wasn't accepted, so the builder must report that at once and
  // not wait for a reply.
  in.gc = [](wire::GcOp, std::function<void(wire::GcReply)>) { return false; };
  EXPECT_EQ(hr::build_dashboard_state(in).error().message(), "gc registry worker stopped");

  // A worker that never answers.
  hr::GcRegistrySender silent = [](wire::GcOp, std::function<void(wire::GcReply)>) { return true; };
  // The request is accepted but the callback is dropped, so only the timeout ends the wait.
  // Calling the helper directly lets the test choose a short one.
  auto got = hr::call_gc_registry(silent, {}, std::chrono::milliseconds(50));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gc registry worker timed out");
}
