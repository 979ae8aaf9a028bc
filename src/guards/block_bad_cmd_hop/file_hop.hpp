#pragma once
// The file-hop guard: an agent that has not mapped a large source file tends to read it through
// the shell in many small pieces, each of which stays in the transcript. Per session and file it
// counts shell reads within a rolling 900-second window and refuses the read past the limit,
// pointing to the outline tool and one bounded read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_hop {

inline constexpr std::string_view kAllowWord = "DORV_ALLOW_FILE_HOPS=1";

bool command_sets_allow_flag(std::string_view command);

// The guard: the refusal, or none.
std::optional<std::string> check_file_hop(std::string_view tool_name,
                                          const nlohmann::ordered_json* tool_input,
                                          const std::optional<std::string>& session_id,
                                          std::string_view cwd);

struct HopReport {
  std::string path;
  std::uint32_t count = 0;
};
std::optional<HopReport> record_file_hops(const std::filesystem::path& state_dir,
                                          std::string_view session_id,
                                          const std::vector<std::string>& paths, std::uint64_t now,
                                          std::uint32_t limit);
std::string file_hop_message(std::string_view path, std::uint32_t count, std::uint32_t limit);

// Large regular files among the words: resolved like the guard resolves them, 8192 bytes or more.
std::vector<std::string> large_file_operands(const std::vector<std::string>& words,
                                             std::string_view cwd,
                                             const std::optional<std::string>& home);

}  // namespace dorv::block_bad_cmd_hop
