#pragma once
// Batch-script agents and the appended system prompt moved into a file when the command line
// would be too long for the command interpreter.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dorv::foreground_runtime {

// True when the path's extension, ASCII lower-cased, is "cmd" or "bat".
bool is_batch_script(const std::optional<std::filesystem::path>& program);
// The sum over the words of their byte length plus 3.
std::size_t command_length_estimate(const std::vector<std::string>& command);
// Over 7000: the first "--append-system-prompt" (before any "--") and its text become
// "--append-system-prompt-file" and a kept file in <home>/.dorv/tmp. Never fails; any problem
// leaves the command as it was.
void spill_system_prompt_to_file(std::vector<std::string>& command);
// <home>/.dorv/tmp created with its parents (owner-only), or none.
std::optional<std::filesystem::path> owned_temp_fallback_dir();

}  // namespace dorv::foreground_runtime
