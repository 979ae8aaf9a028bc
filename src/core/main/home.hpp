#pragma once
// The user's home folder and the current session id.
#include <filesystem>
#include <optional>
#include <string>

namespace dorv::main {
// USERPROFILE, else HOME (empty values count as unset), else the user's passwd entry.
std::optional<std::filesystem::path> home_dir();
// The same folder as text.
std::optional<std::string> home_dir_text();
// DORV_SESSION_ID, else CLAUDE_CODE_SESSION_ID (set, UTF-8 and not empty).
std::optional<std::string> current_session_id();
}  // namespace dorv::main
