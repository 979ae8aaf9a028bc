#pragma once
// The reread guard stops an agent from reading the same unchanged part of a large file again in
// one session (every read stays in the conversation and is re-sent), and the persisted-read guard
// refuses the first whole read of a session artifact (a persisted tool output, a dorv scratch or
// task file) and points to ranged reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_reread {

std::optional<std::string> check_reread(std::string_view tool_name,
                                        const nlohmann::ordered_json* tool_input,
                                        const std::optional<std::string>& session_id);
// The refusal text; `range` is the requested (offset, end) span.
std::string refusal_message(const std::filesystem::path& path, std::uint64_t offset,
                            std::uint64_t end, std::uint64_t age_secs, std::uint64_t size_kib);

std::optional<std::string> check_persisted_read(std::string_view tool_name,
                                                const nlohmann::ordered_json* tool_input,
                                                const std::optional<std::string>& session_id);
// Size of a regular file (links followed) of at least 8192 bytes.
std::optional<std::uint64_t> large_regular_file(const std::filesystem::path& path);
bool record_persisted_refusal(const std::filesystem::path& state_dir, std::string_view session_id,
                              std::string_view path, std::uint64_t now);
std::string persisted_read_message(std::string_view path, std::uint64_t size);

}  // namespace dorv::block_bad_cmd_reread
