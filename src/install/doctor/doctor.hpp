#pragma once
// `dorv doctor`: the health of the system's hooks and aliases on this machine, as text or one JSON
// document; exits 1 when anything is wrong. `--fix` relinks stale or missing aliases, but only
// inside dorv's own alias folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::doctor {

struct Stale {
  std::filesystem::path path;
  std::string build;
};
struct Retired {
  std::filesystem::path path;
};
struct Missing {
  std::filesystem::path path;
};
struct ForeignScanner {
  std::filesystem::path path;
  std::string build;
};
struct ScriptScanner {
  std::filesystem::path path;
};
struct SessionMismatch {
  std::filesystem::path path;
  std::filesystem::path expected;
};
struct DaemonVersionMismatch {
  std::filesystem::path path;
  std::string daemon_version;
  std::string this_version;
  std::uint32_t pid = 0;
};
using DoctorFinding = std::variant<Stale, Retired, Missing, ForeignScanner, ScriptScanner,
                                   SessionMismatch, DaemonVersionMismatch>;

std::string kind_name(const DoctorFinding& f);
std::string describe_finding(const DoctorFinding& f);
const std::filesystem::path& finding_path(const DoctorFinding& f);

// The version, "+" and the file's size: what aliases of one build share.
std::optional<std::string> build_identity(const std::filesystem::path& file);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct AliasCheckResult {
  std::vector<DoctorFinding> findings;
  std::vector<std::filesystem::path> unknown;
  std::uint64_t relayed = 0;
};
void check_alias_dir(const std::filesystem::path& folder, const std::vector<std::string>& expected,
                     const std::vector<std::string>& retired, const std::string& build,
                     bool current, AliasCheckResult& out);
AliasCheckResult check_aliases(const std::filesystem::path& exe, const std::string& build,
                               const std::optional<std::filesystem::path>& home,
                               const std::optional<std::string>& path_env);
std::vector<std::string> fix_aliases(const std::filesystem::path& exe,
                                     const std::vector<DoctorFinding>& findings,
                                     const std::optional<std::filesystem::path>& home);
std::uint64_t count_relayed_invocations(const std::vector<std::filesystem::path>& logs);

// Hook coverage.
const std::vector<std::string>& guarded_tools();
bool matcher_covers_tool(const std::string& matcher, const std::string& tool);
std::vector<std::string> scanner_matchers_in_settings(const nlohmann::json& settings);
struct HookCoverage {
  std::string source;
  std::vector<std::string> matchers;
  std::vector<std::string> uncovered;
};
// `launch_settings`: the hook settings a launch writes (the first entry).
std::vector<HookCoverage> hook_coverage(const nlohmann::json& launch_settings,
                                        const std::optional<std::filesystem::path>& home,
                                        const std::optional<std::filesystem::path>& repo);

// The Antigravity CLI and its MCP configuration, as the doctor shows them.
struct AntigravityStatus {
  bool installed = false;
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> version;
  // Why the dorv MCP server is not connected for a launch; none when the bridge can start.
  std::optional<std::string> bridge_notice;
  std::optional<std::filesystem::path> user_config;
  std::optional<std::filesystem::path> workspace_config;
};
// `<exe> --version` within 5 s: its first non-blank line, trimmed; none when it cannot tell. The
// answer is kept per executable file state, so an unchanged CLI is not run again.
std::optional<std::string> probe_version(const std::filesystem::path& exe);
AntigravityStatus antigravity_status(const std::optional<std::filesystem::path>& home,
                                     const std::optional<std::filesystem::path>& repo);
// The user's and the workspace's MCP configuration files, where they are files.
void antigravity_mcp_configs(const std::optional<std::filesystem::path>& home,
                             const std::optional<std::filesystem::path>& repo,
                             AntigravityStatus& status);
// The report's "antigravity..." lines, each ending in a line feed.
std::string antigravity_lines(const AntigravityStatus& status);
nlohmann::ordered_json antigravity_json(const AntigravityStatus& status);

// The daemon of the state folder: daemon.json's path, version and pid, when its process runs
// with the recorded start time. A record without a start time vouches for nothing.
struct LiveDaemon {
  std::filesystem::path file;
  std::optional<std::string> version;
  std::uint32_t pid = 0;
};
std::optional<LiveDaemon> live_daemon_info(const std::filesystem::path& state_dir);
std::optional<DoctorFinding> daemon_version_finding(const std::filesystem::path& state_dir,
                                                    const std::string& this_version);

// The daemon's session census of a state directory as its JSON record (keys
// `orphans_by_session`, `stale_sessions`, `unregistered_children`); passed down by main.
using SessionCensus = std::function<std::string(const std::filesystem::path& state_dir)>;
// Whether the census shows anything to tidy: an orphaned child, a stale record or an unregistered
// child (the doctor then exits 1).
bool census_has_problems(const nlohmann::json& census);
// "Session census: {} orphaned children, {} stale records, {} unregistered children" and one
// "  {}: {} orphaned children" line per session with orphans; none for a record it cannot read.
std::optional<std::string> census_lines(const nlohmann::json& census);

int run_doctor(bool json, bool fix, const std::optional<std::filesystem::path>& census_state_dir,
               const nlohmann::json& launch_settings, const SessionCensus& session_census = {});

}  // namespace dorv::doctor
