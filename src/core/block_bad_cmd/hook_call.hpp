#pragma once
// The tool call of one hook event, normalised from every agent dialect, and the tool-name
// vocabulary that the dispatcher and the guards share. Guards borrow the call read-only.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "strict_json/function_ref.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::block_bad_cmd {

using Json = nlohmann::ordered_json;

struct HookToolCall {
  // As sent; "?" when the payload names no tool or names it with a non-string.
  std::string tool_name = "?";
  strict_json::OptionalJson tool_input;
  std::string command;  // empty when the input holds none
  std::string cwd;      // never empty
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> session_id;
  std::optional<std::string> transcript_path;
};

// The nesting budget of a hook payload. Copying and writing a document recurse once per level,
// so a deeper payload is refused before anything copies it.
inline constexpr std::size_t kMaxPayloadDepth = 128;
// Whether the JSON text opens more than `limit` arrays and objects inside one another (brackets
// inside strings do not count). Linear, and safe on text that is not JSON.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

// Nothing when the payload is not a JSON object; every object yields a record, however sparse.
std::optional<HookToolCall> read_hook_tool_call(const Json& payload, std::string_view default_cwd);
// The same, asking for the default working directory only when the payload names none.
std::optional<HookToolCall> read_hook_tool_call(const Json& payload,
                                                strict_json::FunctionRef<std::string()> default_cwd);

// The part after the last ".", ASCII-lower-cased ("functions.shell" -> "shell").
std::string tool_name_key(std::string_view name);
bool is_shell_tool_name(std::string_view name);
// "agent" or "spawn_agent" in any ASCII case.
bool is_agent_spawn_tool(std::string_view name);

// The input keys that may hold the command, in order, chosen by the tool-name key.
std::span<const std::string_view> command_field_keys(std::string_view name_key);
// The first of those keys present in the object with a string value; nothing otherwise.
Json* tool_input_command_field(std::string_view tool_name, Json& input);

}  // namespace dorv::block_bad_cmd
