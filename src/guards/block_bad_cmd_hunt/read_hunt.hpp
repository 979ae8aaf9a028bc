#pragma once
// The read-hunt guard: one shell command that prints several sed line ranges of large source
// files lands every range in the transcript. Past the limit within an hour each new multi-range
// command is refused once with the one-call slice-tool form; the same command sent again passes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_hunt {

inline constexpr std::string_view kAllowReadHunt = "DORV_ALLOW_READ_HUNT=1";

bool command_sets_allow_flag(std::string_view command);

struct ResolvedSlice {
  std::string path;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
struct HuntReport {
  std::vector<ResolvedSlice> slices;
  std::uint32_t hunts = 0;
};

std::optional<std::string> check_read_hunt(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id,
                                           std::string_view cwd);
std::optional<HuntReport> record_read_hunt(const std::filesystem::path& state_dir,
                                           std::string_view session_id,
                                           const std::vector<ResolvedSlice>& slices,
                                           std::uint64_t now, std::uint32_t limit);
std::string read_hunt_message(const std::vector<ResolvedSlice>& slices, std::size_t count,
                              std::uint32_t hunts, std::uint32_t limit);

}  // namespace dorv::block_bad_cmd_hunt
