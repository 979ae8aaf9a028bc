#pragma once
// Origin names of API sessions.
#include <string_view>

#include "strict_json/reader.hpp"

namespace dorv::daemon::api_session_lifecycle {
enum class SessionOrigin { Cli, Mcp, Daemon, Test, Unknown };
std::string_view session_origin_name(SessionOrigin origin);
// Exact names; anything else is the reader's unknown-variant error.
strict_json::Result<SessionOrigin> session_origin_from_name(std::string_view name);
strict_json::Status deserialize_session_origin(strict_json::Reader& r, SessionOrigin& out);
}  // namespace dorv::daemon::api_session_lifecycle
