// The launch's reaper: spawn records, the tracked table a real child fills, tool-shell exits,
// the report, and the listener's health file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process_scan/scan.hpp"
#include "runner/runner/reaper.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv;
using namespace std::chrono_literals;

namespace {

pid_t start_shell(const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

template <class F>
bool wait_for(F done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::uint32_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::uint32_t pid = 0;
  in >> pid;
  return pid;
}

bool tracked_alive(runner::ReapListenerHandle& h, std::uint32_t pid) {
  std::lock_guard lk(h.state_mu);
  auto it = h.state.tracked.find(pid);
  return it != h.state.tracked.end() && it->second.alive;
}

}  // namespace

TEST(Reaper, SpawnRecordImages) {
  EXPECT_EQ(runner::spawn_record_for(7, "/usr/bin/Claude", 9).images,
            (std::vector<std::string>{"claude.exe", "node.exe"}));
  EXPECT_EQ(runner::spawn_record_for(7, "codex", 0).images, std::vector<std::string>{"codex.exe"});
  EXPECT_EQ(runner::spawn_record_for(7, "C:\\x\\dsh.EXE", 0).images,
            std::vector<std::string>{"dsh.exe"});
}

TEST(Reaper, TracksAChildOnceCountsItsShellExitAndReports) {
  runner::ReapListenerHandle h;
  // Nothing seen: no pending exits, no report even when verbose.
  EXPECT_EQ(runner::sweep_abandoned_at_exit(h), 0u);
  EXPECT_TRUE(runner::take_reaper_report(h, true).empty());

  const pid_t shell = start_shell("sleep 0.4; true");
  std::this_thread::sleep_for(100ms);
  (void)runner::track_spawned_child(h, static_cast<std::uint32_t>(shell), "claude");
  (void)runner::track_spawned_child(h, static_cast<std::uint32_t>(shell), "claude");
  {
    std::lock_guard lk(h.spawned_mu);
    ASSERT_EQ(h.spawned.size(), 1u);
    EXPECT_EQ(h.spawned[0].pid, static_cast<std::uint32_t>(shell));
  }
  {
    std::lock_guard lk(h.state_mu);
    EXPECT_EQ(h.state.tracked.count(static_cast<std::uint32_t>(shell)), 1u);
  }
  ::waitpid(shell, nullptr, 0);
  (void)h.reconcile();  // the shell is gone: one tool-shell exit
  EXPECT_EQ(runner::sweep_abandoned_at_exit(h), 1u);
  const auto lines = runner::take_reaper_report(h, true);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("reaper: ", 0), 0u);
  EXPECT_NE(lines[0].find("| 1 shell exits | 0 finalized, 1 abandoned, 0 still pending"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines.back().find("peak_batch="), std::string::npos);
  // The report moves what is pending into the totals: a second one shows the same totals.
  EXPECT_EQ(runner::take_reaper_report(h, false)[0], lines[0]);
}

TEST(Reaper, ListenerWritesTheHealthFileAndLogUnderTheStateDirectory) {
  test::TempHome home;
  test::ScopedEnv tests("DORV_INTEGRATION_TESTS", "1");
  auto h = runner::start_reap_listener();
  ASSERT_TRUE(h);
  std::optional<std::filesystem::path> log, health;
  {
    std::lock_guard lk(h->log_mu);
    log = h->log.path;
    health = h->log.health_path;
  }
  ASSERT_TRUE(log && health);
  EXPECT_NE(log->string().find("/test-sessions/" + std::to_string(::getpid()) + "__"),
            std::string::npos)
      << *log;
  const pid_t child = start_shell("sleep 0.5; true");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(*health); }));
  ::waitpid(child, nullptr, 0);
  // A shell outside every agent has no role: it is given up 3 s after the first pass saw it.
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lk(h->log_mu);
    return h->log.pending.abandoned == 1;
  }));
  const auto lines = runner::take_reaper_report(*h, false);
  h.reset();
  std::ifstream in(*health);
  const auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_GT(doc["counters"]["ticks"].get<std::uint64_t>(), 0u);
  ASSERT_FALSE(lines.empty());
  std::ifstream log_in(*log);
  std::string first;
  ASSERT_TRUE(std::getline(log_in, first));
  const auto entry = nlohmann::json::parse(first);
  EXPECT_EQ(entry["pid"], static_cast<std::uint32_t>(child));
  EXPECT_EQ(entry["action"], "abandoned");
  EXPECT_EQ(entry["reason"], "deferral_ttl_expired");
  EXPECT_EQ(entry["phase"], "runtime");
  EXPECT_TRUE(entry["parent_pid"].is_null());
}

// A real agent whose tool shell leaves a listening server and an idle child behind: once the
// shell exits, the idle child is killed as a leaked tool client and the server is spared.
TEST(Reaper, ToolShellLeavingAListenerAndAnIdleChild) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  test::TempHome home;
  test::ScopedEnv tests("DORV_INTEGRATION_TESTS", "1");
  test::TempDir dir("reap-run");
  const auto d = dir.path();
  auto h = runner::start_reap_listener();
  ASSERT_TRUE(h);
  // The agent (bash) runs a tool shell (bash) that starts both children, then waits for "go".
  std::ofstream(d / "tool.sh")
      << "/usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
         "s.bind((\"127.0.0.1\", 0)); s.listen(); open(\"ready\", \"w\").close(); "
         "time.sleep(300)' &\necho $! > py.pid\nsleep 300 &\necho $! > idle.pid\n"
         "while [ ! -e go ]; do sleep 0.05; done\ntrue\n";
  const std::string agent = "cd '" + d.string() + "' && bash tool.sh; sleep 300; true";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so the clean-up ends the whole run; and no descendant holds this
    // test's output open after it.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::execl("/bin/bash", "bash", "-c", agent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::uint32_t py = 0, idle = 0;
  // Whatever fails, nothing of this run outlives the test (it would hold the test's output open).
  struct Cleanup {
    pid_t agent;
    std::uint32_t *py, *idle;
    ~Cleanup() {
      if (agent > 0) ::kill(-agent, SIGKILL);
      for (auto p : {static_cast<pid_t>(*py), static_cast<pid_t>(*idle), agent})
        if (p > 0) ::kill(p, SIGKILL);
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end &&
             (process_scan::process_start_secs(*py) || process_scan::process_start_secs(agent))) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  } cleanup{pid, &py, &idle};
  // Registered at once, while the child may still show this process's image before its exec.
  (void)runner::track_spawned_child(*h, static_cast<std::uint32_t>(pid), "bash");
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(d / "ready") && std::filesystem::exists(d / "idle.pid");
  }));
  py = read_pid(d / "py.pid");
  idle = read_pid(d / "idle.pid");
  ASSERT_TRUE(wait_for([&] { return tracked_alive(*h, py) && tracked_alive(*h, idle); }));
  std::ofstream(d / "go").close();

  EXPECT_TRUE(wait_for([&] { return !process_scan::process_start_secs(idle); }))
      << "the idle child was not reaped";
  EXPECT_TRUE(process_scan::process_start_secs(py)) << "the listening server was killed";
  const auto report = runner::take_reaper_report(*h, false);
  std::optional<std::filesystem::path> log;
  {
    std::lock_guard lk(h->log_mu);
    log = h->log.path;
  }
  h.reset();
  ASSERT_TRUE(log);
  std::ifstream in(*log);
  std::map<std::uint32_t, nlohmann::json> by_pid;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["pid"].is_number()) by_pid[j["pid"].get<std::uint32_t>()] = j;
  }
  ASSERT_TRUE(by_pid.contains(idle) && by_pid.contains(py)) << "log of " << log->string();
  EXPECT_EQ(by_pid[idle]["action"], "reaped");
  EXPECT_EQ(by_pid[idle]["reason"], "leaked_tool_client");
  EXPECT_EQ(by_pid[py]["action"], "spared");
  EXPECT_EQ(by_pid[py]["reason"], "listening_endpoint");
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report[1].find("1 reaped (1 runtime + 0 at exit) | 1 spared"), std::string::npos)
      << report[1];
}

// What is still below the launcher when it ends: an idle leftover is killed as a job member, a
// listening server is spared, and a process the originator scan already judged is left to it.
TEST(Reaper, JobMembersAtExitAreKilledOrSparedOnceEach) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  test::TempHome home;
  test::ScopedEnv tests("DORV_INTEGRATION_TESTS", "1");
  test::TempDir dir("reap-exit");
  const auto d = dir.path();
  auto h = runner::start_reap_listener();
  ASSERT_TRUE(h);
  std::ofstream(d / "run.sh")
      << "/usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
         "s.bind((\"127.0.0.1\", 0)); s.listen(); open(\"ready\", \"w\").close(); "
         "time.sleep(300)' &\necho $! > py.pid\nsleep 300 &\necho $! > idle.pid\n"
         "sleep 300 &\necho $! > judged.pid\nexit 0\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::chdir(d.c_str());
    ::execl("/bin/sh", "sh", "run.sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::uint32_t py = 0, idle = 0, judged = 0;
  struct Cleanup {
    std::uint32_t *py, *idle, *judged;
    ~Cleanup() {
      for (auto p : {*py, *idle, *judged})
        if (p > 0) ::kill(static_cast<pid_t>(p), SIGKILL);
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end && ::waitpid(-1, nullptr, WNOHANG) >= 0)
        std::this_thread::sleep_for(20ms);
    }
  } cleanup{&py, &idle, &judged};
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(d / "ready") && std::filesystem::exists(d / "judged.pid");
  }));
  (void)::waitpid(pid, nullptr, 0);  // the agent has ended; its children came back here
  py = read_pid(d / "py.pid");
  idle = read_pid(d / "idle.pid");
  judged = read_pid(d / "judged.pid");
  ASSERT_TRUE(py && idle && judged);

  EXPECT_EQ(runner::reap_job_members_at_exit(*h, {judged}), 1u);
  EXPECT_TRUE(wait_for([&] {
    while (::waitpid(static_cast<pid_t>(idle), nullptr, WNOHANG) > 0) {
    }
    return !process_scan::process_start_secs(idle);
  })) << "the idle leftover was not killed";
  EXPECT_TRUE(process_scan::process_start_secs(py)) << "the listening server was killed";
  EXPECT_TRUE(process_scan::process_start_secs(judged)) << "the judged process was decided twice";
  const auto report = runner::take_reaper_report(*h, false);
  std::optional<std::filesystem::path> log;
  {
    std::lock_guard lk(h->log_mu);
    log = h->log.path;
  }
  h.reset();
  ASSERT_TRUE(log);
  std::ifstream in(*log);
  std::map<std::uint32_t, nlohmann::json> by_pid;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["pid"].is_number()) by_pid[j["pid"].get<std::uint32_t>()] = j;
  }
  ASSERT_TRUE(by_pid.contains(idle) && by_pid.contains(py)) << "log of " << log->string();
  EXPECT_FALSE(by_pid.contains(judged));
  EXPECT_EQ(by_pid[idle]["action"], "reaped");
  EXPECT_EQ(by_pid[idle]["reason"], "job_member");
  EXPECT_EQ(by_pid[idle]["phase"], "exit");
  EXPECT_EQ(by_pid[py]["action"], "spared");
  EXPECT_EQ(by_pid[py]["reason"], "listening_endpoint");
  ASSERT_GE(report.size(), 2u);
  EXPECT_NE(report[1].find("1 reaped (0 runtime + 1 at exit) | 1 spared"), std::string::npos)
      << report[1];
}
