#pragma once
// A user's session reference (full id, name or unique id prefix) resolved to a session id.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace dorv::daemon::sessions {

// A reference becomes a file name, so it is checked like a session id first: not empty, not "."
// or "..", no "/" or "\" or NUL.
bool is_valid_reference(std::string_view ref);
common::Result<std::string, std::string> resolve_session_ref(const std::filesystem::path& state,
                                                             std::string_view ref);

}  // namespace dorv::daemon::sessions
