#pragma once
// The capability tokens of the daemon's HTTP listener (the dashboard token, the API token) and of
// the GitHub replay address: 16 random bytes as unpadded URL-safe base64, always 22 characters.
#include <string>

namespace dorv::dashboard_auth {

// Draws from getrandom; a failing system source aborts with
// "OS CSPRNG unavailable for dashboard capability" (the daemon cannot run unguarded).
std::string new_capability_token();

}  // namespace dorv::dashboard_auth
