#pragma once
// Capability tokens: 16 bytes of the system's random source as 22 characters of URL-safe base64
// without padding. The daemon's dashboard and API tokens are made this way.
#include <array>
#include <cstdint>
#include <string>
#include "common/error.hpp"

namespace dorv::daemon::dashboard_auth {

common::Result<std::string> new_capability_token();
// The encoding alone, for fixed bytes.
std::string encode_capability_token(const std::array<std::uint8_t, 16>& bytes);

}  // namespace dorv::daemon::dashboard_auth
