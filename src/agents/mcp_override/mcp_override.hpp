#pragma once
// The Codex CLI's `-c mcp_servers.<server>.<field>=<TOML>` overrides for an MCP server entry, with
// TOML strings chosen so that no argument carries a ">" (written as \u003E instead).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::mcp_override {

// Two arguments ("-c" and the override of `mcp_servers.<server>.<field>`) for a text, list or
// object field; nothing otherwise.
std::optional<std::vector<std::string>> mcp_override_arg(const nlohmann::ordered_json& entry,
                                                         std::string_view field,
                                                         std::string_view server = "dorv");
// `key=<TOML string>` when the value is a text; the key is neither quoted nor escaped.
std::optional<std::string> toml_key_value(std::string_view key,
                                          const nlohmann::ordered_json& value);
// The first TOML string form that fits the text.
std::string toml_string(std::string_view text);

}  // namespace dorv::mcp_override
