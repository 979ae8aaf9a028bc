#pragma once
// The process-scan guard: `ps` with full arguments or `pgrep -a` prints every match's whole argv,
// and a build process can carry a heredoc in its argv, so one listing can run to tens of
// kilobytes that every later request re-sends. Per session it lets a few such listings through
// and then refuses each new shape once, suggesting the same command with its width bounded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_proc_scan {

inline constexpr std::string_view kAllowProcScan = "DORV_ALLOW_PROC_SCAN=1";

enum class ProcScanKind { ps, pgrep };
struct ProcScanMatch {
  std::string segment;
  ProcScanKind kind = ProcScanKind::ps;
  friend bool operator==(const ProcScanMatch&, const ProcScanMatch&) = default;
};
struct ProcScanRefusal {
  std::string segment;
  ProcScanKind kind = ProcScanKind::ps;
  std::uint32_t count = 0;
};

bool command_sets_allow_flag(std::string_view command);
std::optional<std::string> check_proc_scan(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id);
std::vector<ProcScanMatch> find_proc_scans(std::string_view command);
std::optional<ProcScanRefusal> record_proc_scan(const std::filesystem::path& state_dir,
                                                std::string_view session_id,
                                                const ProcScanMatch& match, std::uint64_t now,
                                                std::uint32_t limit);
std::string refusal_message(std::string_view segment, ProcScanKind kind, std::uint32_t count,
                            std::uint32_t limit);

}  // namespace dorv::block_bad_cmd_proc_scan
