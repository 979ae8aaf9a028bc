#pragma once
// The command-line side of API sessions: a small client of the daemon's HTTP API, the `inject`
// command and `session new`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli/session_args.hpp"
#include "common/error.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::daemon::api_sessions {

struct ApiJsonReply {
  std::uint16_t status = 0;
  strict_json::OptionalJson body;  // none when the body was not JSON
};

struct DaemonApiClient {
  std::string base_url;  // http://127.0.0.1:<port>
  std::string token;
  std::chrono::seconds deadline{30};

  // A failure text when the call did not reach the daemon.
  common::Result<ApiJsonReply> get(const std::string& path) const;
  common::Result<ApiJsonReply> post(const std::string& path, const std::string& body) const;
};

// "cli-" and the first 8 bytes of SHA-256("<session>\n<message>") in lower-case hex.
std::string default_client_msg_id(const std::string& session, const std::string& message);
// One path segment: everything but ASCII letters, digits and -._~ percent-encoded.
std::string path_segment(const std::string& text);

int run_inject_command(const std::filesystem::path& state, const cli::InjectArgs& args);
int run_session_new_command(const std::filesystem::path& state, const cli::SessionNewArgs& args);

}  // namespace dorv::daemon::api_sessions
