/*
 * Rebuilds a hook definition as JSON and digests its text, so key order and spacing are part of
 * the result: ordered_json keeps the insertion order below and dump() writes no whitespace.
 */
#include "agents/codex_cmd_scan.hpp"

#include <nlohmann/json.hpp>

#include "vantor_api/sha256.hpp"

namespace dorv::codex_cmd_scan {

std::string hook_trust_hash(std::string_view matcher, std::string_view command,
                            std::uint64_t timeout_secs) {
  nlohmann::ordered_json hook;
  hook["async"] = false;
  hook["command"] = std::string(command);
  hook["timeout"] = timeout_secs;
  hook["type"] = "command";
  nlohmann::ordered_json def;
  def["event_name"] = "pre_tool_use";
  def["hooks"] = nlohmann::ordered_json::array({hook});
  def["matcher"] = std::string(matcher);
  return "sha256:" + vantor_api::hash::sha256::hash_hex(def.dump());
}

}  // namespace dorv::codex_cmd_scan
