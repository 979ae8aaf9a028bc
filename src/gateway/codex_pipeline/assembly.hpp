#pragma once
// One Messages answer assembled from the Messages events a Codex turn relays, for a client that
// asked for no stream: the message's id and model, its content blocks with their text and tool
// input joined once per block, the stop reason, the token counts and an error event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::codex_pipeline {

struct AssemblyError {
  std::string type;
  std::string message;
  std::optional<std::string> detail;
};

struct MessageAssembly {
  std::string id;
  std::string model;
  std::vector<nlohmann::ordered_json> blocks;
  std::vector<std::string> text_pieces;        // of the current block
  std::vector<std::string> tool_input_pieces;  // of the current block
  std::string stop_reason = "end_turn";
  std::optional<AssemblyError> error;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // What the upstream served from its prompt cache; in the answer's usage only when not 0.
  std::uint64_t cache_read_input_tokens = 0;
  bool error_seen = false;
};

MessageAssembly new_turn_state();
// Finishes the current block: its joined text, or its joined tool input parsed (an empty object
// when it does not parse).
void normalize_input_items(MessageAssembly& assembly);
// Finishes the current block and gives the Messages answer object.
nlohmann::ordered_json build_codex_request(MessageAssembly& assembly);
// Feeds one chunk (the relay writes one event per chunk: only its first data line counts).
void feed_messages_sse(MessageAssembly& assembly, std::string_view chunk);

// The text at a JSON pointer, or at a member; empty when it leads nowhere or to a non-text.
std::string json_string_at(const nlohmann::ordered_json& value, std::string_view pointer);
std::string json_string_field(const nlohmann::ordered_json& value, std::string_view name);

}  // namespace dorv::codex_pipeline
