#include "install/doctor/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/version.hpp"
#include "core/process_scan/scan.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::doctor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<std::string> uncovered(const std::string& matcher) {
  std::vector<std::string> out;
  for (const auto& t : guarded_tools())
    if (!matcher_covers_tool(matcher, t)) out.push_back(t);
  return out;
}

TEST(DoctorCoverage, MatchersAreAnchoredAndKnowTheToolAliases) {
  EXPECT_EQ(guarded_tools().size(), 20u);
  EXPECT_TRUE(uncovered("").empty());
  EXPECT_TRUE(uncovered("*").empty());
  EXPECT_EQ(uncovered("Bash|Read").size(), 15u);
  for (auto t : {"Bash", "Read", "exec_command", "shell_command", "run_command"})
    EXPECT_TRUE(matcher_covers_tool("Bash|Read", t)) << t;
  EXPECT_TRUE(matcher_covers_tool("Edit", "apply_patch"));
  EXPECT_FALSE(matcher_covers_tool("Edit", "Write"));
  EXPECT_FALSE(matcher_covers_tool("Edit|Write", "MultiEdit"));
  EXPECT_EQ(uncovered("[unclosed").size(), 20u);
}

TEST(DoctorCoverage, SettingsFilesAndMemberObjects) {
  const json settings = json::parse(R"({
    "hooks": {"PreToolUse": [
      {"matcher": "Bash", "hooks": [{"command": "other"}, {"command": "/x/dorv-cmd-scan"}]},
      {"matcher": "Read", "hooks": [{"command": "unrelated"}]},
      {"hooks": [{"command": "dorv __cmd-scan"}]}]},
    "off": {"enabled": false, "PreToolUse": [{"matcher": "Write", "hooks": [{"command": "dorv-block-bad-cmd"}]}]},
    "on": {"enabled": "no", "PreToolUse": [{"matcher": "Edit", "hooks": [{"command": "dorv-block-bad-cmd"}]}]}
  })");
  EXPECT_EQ(scanner_matchers_in_settings(settings), (std::vector<std::string>{"Bash", "", "Edit"}));
  test::TempDir home;
  test::write_file(
      home.path() / ".claude/settings.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"dorv-cmd-scan"}]}]}})");
  test::write_file(home.path() / ".codex/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"lint"}]}]}})");
  test::write_file(home.path() / ".agents/hooks.json", "not json");
  auto cov = hook_coverage(json::object(), home.path(), std::nullopt);
  ASSERT_EQ(cov.size(), 2u);  // the launch fragment, and the one file that runs the scanner
  EXPECT_EQ(cov[0].source, "dorv launch --settings fragment");
  EXPECT_EQ(cov[0].uncovered.size(), 20u);
  EXPECT_EQ(cov[1].source, (home.path() / ".claude/settings.json").string());
  EXPECT_EQ(cov[1].uncovered.size(), 16u);
}

TEST(DoctorAliases, FolderChecks) {
  test::TempDir t;
  const auto exe = t.path() / "dorv";
  test::write_file(exe, "binary");
  const std::string build = *build_identity(exe);
  EXPECT_EQ(build, std::string(common::kVersion) + "+6");
  const auto dir = t.path() / "helper-bin";
  {
    AliasCheckResult r;
    check_alias_dir(dir, {"dorv-cmd-scan"}, {"rm-file"}, build, true, r);
    EXPECT_TRUE(r.findings.empty());  // a missing folder reports nothing missing
  }
  fs::create_directories(dir);
  test::write_file(dir / "dorv-block-bad-cmd", "other build!");
  test::write_file(dir / "rm-file", "");
  test::write_file(dir / "notes.txt", "");
  test::write_file(dir / ".lock", "");
  fs::create_symlink(t.path() / "gone", dir / "dangling");
  AliasCheckResult r;
  check_alias_dir(dir, {"dorv-cmd-scan", "dorv-block-bad-cmd", "dangling"}, {"rm-file"}, build,
                  true, r);
  ASSERT_EQ(r.findings.size(), 3u);
  EXPECT_EQ(kind_name(r.findings[0]), "missing");
  EXPECT_EQ(kind_name(r.findings[1]), "stale");
  EXPECT_EQ(describe_finding(r.findings[1]),
            "stale alias " + (dir / "dorv-block-bad-cmd").string() + " (build " +
                std::string(common::kVersion) + "+12)");
  EXPECT_EQ(kind_name(r.findings[2]), "retired");
  EXPECT_EQ(r.unknown, std::vector<fs::path>{dir / "notes.txt"});
}

TEST(DoctorAliases, ScriptScannerOnPathReplacesEarlierFindings) {
  test::TempDir t;
  const auto exe = t.path() / "bin" / "dorv";
  test::write_file(exe, "binary");
  test::write_file(t.path() / "bin" / "dorv-cmd-scan", "#!/bin/sh\nexec dorv \"$@\"\n");
  ::chmod((t.path() / "bin" / "dorv-cmd-scan").c_str(), 0755);
  auto r = check_aliases(exe, *build_identity(exe), std::nullopt, (t.path() / "bin").string());
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(kind_name(r.findings.back()), "script_scanner");
  EXPECT_EQ(std::count_if(r.findings.begin(), r.findings.end(),
                          [&](const auto& f) {
                            return finding_path(f) == t.path() / "bin" / "dorv-cmd-scan";
                          }),
            1);
  EXPECT_EQ(r.relayed, 0u);
}

TEST(DoctorAliases, FixRelinksOnlyInsideDorvsOwnFolders) {
  test::TempDir t;
  const auto home = t.path() / "home";
  const auto exe = t.path() / "bin" / "dorv";
  test::write_file(exe, "the running build");
  const auto own = home / ".dorv/state/shims/gh";
  test::write_file(own, "old");
  const auto foreign = t.path() / "elsewhere" / "dorv-cmd-scan";
  test::write_file(foreign, "old");
  auto messages =
      fix_aliases(exe, {Stale{own, "x"}, ForeignScanner{foreign, "y"}, Missing{foreign}}, home);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "fixed: " + own.string() + " now runs " + exe.string());
  EXPECT_EQ(test::slurp(own), "the running build");
  EXPECT_TRUE(messages[1].starts_with("left alone: " + foreign.string()));
  EXPECT_TRUE(messages[2].starts_with("left alone: "));
  EXPECT_EQ(test::slurp(foreign), "old");
}

TEST(DoctorDaemon, OnlyARecordWithTheProcessStartTimeIsALiveDaemon) {
  test::TempDir state;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto start = process_scan::process_start_secs(pid);
  ASSERT_TRUE(start);
  auto write = [&](const json& doc) { test::write_file(state.path() / "daemon.json", doc.dump()); };
  write({{"pid", pid}, {"pid_start", 0}, {"version", "0.0.1"}});
  EXPECT_FALSE(live_daemon_info(state.path()));
  write({{"pid", pid}, {"pid_start", *start + 7}, {"version", "0.0.1"}});
  EXPECT_FALSE(live_daemon_info(state.path()));
  write({{"pid", pid}, {"pid_start", *start}});
  auto f = daemon_version_finding(state.path(), "2.8.78");
  ASSERT_TRUE(f);
  EXPECT_NE(describe_finding(*f).find("is version <unknown>, differs from this dorv 2.8.78"),
            std::string::npos);
  write({{"pid", pid}, {"pid_start", *start}, {"version", "9.0.0"}});
  EXPECT_NE(describe_finding(*daemon_version_finding(state.path(), "2.8.78"))
                .find("newer than this dorv"),
            std::string::npos);
  write({{"pid", pid}, {"pid_start", *start}, {"version", "2.8.78"}});
  EXPECT_FALSE(daemon_version_finding(state.path(), "2.8.78"));
  test::write_file(state.path() / "daemon.json", "{broken");
  EXPECT_FALSE(live_daemon_info(state.path()));
}

TEST(DoctorAliases, RelayedInvocationsAreCountedInBothLogs) {
  test::TempDir t;
  test::write_file(t.path() / "a.log",
                   "x {\"event\":\"HOOK-SKEW\"}\nno brace\n{bad\n{\"event\":\"other\"}\n");
  test::write_file(t.path() / "a.log.1", "{\"event\":\"HOOK-SKEW\"}\n");
  EXPECT_EQ(
      count_relayed_invocations({t.path() / "a.log", t.path() / "a.log.1", t.path() / "none"}), 2u);
}

// The census as the doctor prints it: totals first, then one line per session with orphans; a
// record of another shape is not a census.
TEST(DoctorCensus, LinesOfTheDaemonsRecord) {
  EXPECT_EQ(census_lines(json::parse(
                R"({"orphans_by_session":{},"stale_sessions":[],"unregistered_children":[]})")),
            "Session census: 0 orphaned children, 0 stale records, 0 unregistered children\n");
  EXPECT_EQ(census_lines(
                json::parse(R"({"orphans_by_session":{"a":2,"b":0,"c":1},"stale_sessions":["x"],)"
                            R"("unregistered_children":[7,9]})")),
            "Session census: 3 orphaned children, 1 stale records, 2 unregistered children\n"
            "  a: 2 orphaned children\n  c: 1 orphaned children\n");
  for (const char* bad : {R"({})", R"([])",
                          R"({"orphans_by_session":{"a":-1},"stale_sessions":[],)"
                          R"("unregistered_children":[]})"})
    EXPECT_EQ(census_lines(json::parse(bad)), std::nullopt) << bad;
}

}  // namespace
// The Antigravity part of the report: a CLI on PATH with its version line and the two MCP
// configuration files; without the CLI, one line, while the JSON form still has every member.
TEST(DoctorAntigravity, StatusLinesAndJson) {
  test::TempDir t;
  const auto home = t.path() / "home";
  const auto repo = t.path() / "repo";
  const auto bin = t.path() / "bin";
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (t.path() / "state").string());
  test::ScopedEnv local("XDG_DATA_HOME", (t.path() / "data").string());
  {
    test::ScopedEnv path("PATH", bin.string());
    auto none = antigravity_status(home, repo);
    EXPECT_FALSE(none.installed);
    EXPECT_EQ(antigravity_lines(none),
              "antigravity: not installed (run `dorv --antigravity install`)\n");
    const auto j = antigravity_json(none);
    EXPECT_EQ(j.dump(),
              R"({"installed":false,"executable":null,"version":null,"mcp":{"bridge_available":)" +
                  std::string(none.bridge_notice ? "false" : "true") + R"(,"bridge_notice":)" +
                  (none.bridge_notice ? nlohmann::ordered_json(*none.bridge_notice).dump()
                                      : std::string("null")) +
                  R"(,"user_config":null,"workspace_config":null}})");
  }
  test::write_file(bin / "agy",
                   "#!/bin/sh\n[ \"$1\" = --version ] && echo ' 1.2.3 ' && exit 0\nexit 2\n");
  ::chmod((bin / "agy").c_str(), 0755);
  test::write_file(home / ".gemini/config/mcp_config.json", "{}");
  test::write_file(repo / ".agents/mcp_config.json", "{}");
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  auto s = antigravity_status(home, repo);
  ASSERT_TRUE(s.installed);
  EXPECT_EQ(s.executable, bin / "agy");
  EXPECT_EQ(s.version, "1.2.3");
  const std::string mcp = s.bridge_notice ? "antigravity mcp: " + *s.bridge_notice + "\n"
                                          : "antigravity mcp: dorv bridge ready\n";
  EXPECT_EQ(antigravity_lines(s), "antigravity: " + (bin / "agy").string() + " (1.2.3)\n" + mcp +
                                      "antigravity mcp user config: " +
                                      (home / ".gemini/config/mcp_config.json").string() + "\n" +
                                      "antigravity mcp workspace config: " +
                                      (repo / ".agents/mcp_config.json").string() + "\n");
  // A CLI that cannot tell its version is still installed.
  s.version.reset();
  s.bridge_notice = "no bridge";
  s.user_config.reset();
  s.workspace_config.reset();
  EXPECT_EQ(antigravity_lines(s), "antigravity: " + (bin / "agy").string() +
                                      " (version unavailable)\nantigravity mcp: no bridge\n");
  const auto j = antigravity_json(s);
  EXPECT_EQ(j["mcp"]["bridge_available"], false);
  EXPECT_EQ(j["version"], nullptr);
  // A folder of the configuration's name is not a configuration file.
  fs::create_directories(t.path() / "home2/.gemini/config/mcp_config.json");
  AntigravityStatus other;
  antigravity_mcp_configs(t.path() / "home2", std::nullopt, other);
  EXPECT_FALSE(other.user_config);
  EXPECT_FALSE(other.workspace_config);
}

// Anything to tidy in the census makes the doctor exit 1; an empty census does not.
TEST(DoctorCensus, ProblemsDecideTheExitCode) {
  for (const auto& [doc, problem] : std::vector<std::pair<const char*, bool>>{
           {R"({"orphans_by_session":{},"stale_sessions":[],"unregistered_children":[]})", false},
           {R"({"orphans_by_session":{"s1":0},"stale_sessions":[],"unregistered_children":[]})",
            false},
           {R"({"orphans_by_session":{"s1":1},"stale_sessions":[],"unregistered_children":[]})",
            true},
           {R"({"orphans_by_session":{},"stale_sessions":["s2"],"unregistered_children":[]})",
            true},
           {R"({"orphans_by_session":{},"stale_sessions":[],"unregistered_children":[42]})", true},
           {"[]", false}})
    EXPECT_EQ(census_has_problems(json::parse(doc)), problem) << doc;
}

}  // namespace dorv::doctor
