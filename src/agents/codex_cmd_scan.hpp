#pragma once
// The digest Codex stores for a hook the user trusted, for the pre-tool-use hook dorv installs.
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::codex_cmd_scan {

// "sha256:" and the lower-case hex SHA-256 of the compact hook definition
// {"event_name":"pre_tool_use","hooks":[{"async":false,"command":..,"timeout":..,"type":"command"}],
//  "matcher":..}.
std::string hook_trust_hash(std::string_view matcher, std::string_view command,
                            std::uint64_t timeout_secs);

}  // namespace dorv::codex_cmd_scan
