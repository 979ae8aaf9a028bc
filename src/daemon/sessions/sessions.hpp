#pragma once
// A user's session reference (full id, name or unique id prefix) resolved to a session id.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "common/error.hpp"

namespace dorv::daemon::sessions {

// A new daemon session id: "sess-<unix ms>-<counter>".
std::string new_session_id();
// A session id (or a reference to one) becomes a file name: not empty, not "." or "..", no "/"
// or "\" or NUL.
bool valid_session_id(std::string_view id);
common::Result<std::string> resolve_session_ref(const std::filesystem::path& state,
                                                std::string_view ref);

}  // namespace dorv::daemon::sessions
