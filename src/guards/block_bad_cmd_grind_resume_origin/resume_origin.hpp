#pragma once
// Receipts of native workflow runs: written by the hook when a graph run is launched under a
// runtime with branch-local native caches, and checked before a later call resumes that run, so a
// resume only ever continues the very run that produced the cache, with its own arguments.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd_grind_resume_origin {

using Version = std::array<std::uint64_t, 3>;
inline constexpr Version kMinimumRuntime = {2, 1, 306};
inline constexpr std::size_t kReceiptLimit = 8192;
inline constexpr std::size_t kRunRecordLimit = 1048576;

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_valid_run_id(std::string_view id);
// The transcript path without its extension.
std::optional<std::filesystem::path> session_folder(const block_bad_cmd::HookToolCall& call);
std::optional<std::filesystem::path> resume_receipt_path(const block_bad_cmd::HookToolCall& call,
                                                         std::string_view run_id);
bool record_native_cache(const block_bad_cmd::HookToolCall& call,
                         const block_bad_cmd::Json& payload, const Version& version);
bool has_verified_resume_origin(const block_bad_cmd::HookToolCall& call);
bool resume_args_match_origin(const block_bad_cmd::HookToolCall& call);

}  // namespace dorv::block_bad_cmd_grind_resume_origin
