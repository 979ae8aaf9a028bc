#pragma once
// Chat Completions requests into Messages requests: the top-level fields, the tools and the tool
// choice, and the history (roles onto the two Messages roles, parts onto blocks, tool calls and
// tool messages onto tool_use and tool_result blocks, reasoning details onto thinking blocks).
// Objects keep the key order they are written in; that order is part of the output.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "gateway/openai_ingress/ingress_error.hpp"

namespace dorv::openai_ingress {

using Json = nlohmann::ordered_json;

struct IngressTurn {
  std::string role;
  std::vector<Json> content;
};

common::Result<Json, IngressError> translate_chat_request(std::string_view body);
// The Messages tool choice of a Chat Completions `tool_choice`, or null for none.
Json translate_tool_choice(const Json* choice);
// ASCII letters, digits, "_" and "-" kept, every other character one "_", at most 64 bytes.
std::string sanitize_tool_name(std::string_view name);
// The same character mapping without the cut (call ids).
std::string map_tool_characters(std::string_view text);
// A call's `input` from its `arguments`: the object a JSON text or an object holds, else {}.
Json arguments_input(const Json* arguments);

common::Result<void, IngressError> translate_chat_messages(const Json& messages,
                                                           std::vector<Json>& system,
                                                           std::vector<IngressTurn>& turns);
// One text block, or none for a blank text.
std::vector<Json> text_blocks(std::string_view text);
void push_turn(std::vector<IngressTurn>& turns, std::string_view role, std::vector<Json> blocks);
void place_system_blocks(bool leading, std::vector<Json> blocks, std::vector<Json>& system,
                         std::vector<IngressTurn>& turns);
// A thinking or redacted thinking block, or null.
Json block_from_reasoning_detail(const Json& detail);
std::vector<Json> collect_reasoning_blocks(const Json* details);
Json turns_to_json(const std::vector<IngressTurn>& turns);
// Tool results first in every user turn of more than one block, each group in its own order.
void tool_results_first(std::vector<IngressTurn>& turns);
// Copies the source's `cache_control` onto the target, replacing one there.
Json& add_cache_control(Json& target, const Json& source);

}  // namespace dorv::openai_ingress
