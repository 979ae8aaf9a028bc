#pragma once
// A Messages conversation as Responses input items for the Codex backend: one message at a time
// (roles, text, images, tool calls and results, reasoning blobs, shortened ids, the spilling of
// long shell output), and the newest turn of a request body as ready JSON values.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "gateway/messages_api/messages_request.hpp"
#include "gateway/messages_api/responses.hpp"

namespace dorv::codex_translate {

using messages_api::Json;
using ShellCallIds = std::unordered_set<std::string>;

// A tool-call id or name of at most 64 bytes as it is; a longer one as its first 47 bytes (moved
// back to a character boundary), "_" and the first 16 hex digits of its SHA-256.
std::string clamp_tool_id(std::string_view id);
// A call id of the backend as the client is shown it and the history keeps it: every byte other
// than an ASCII letter, digit, "_" or "-" becomes "_" (an empty id "call"), then clamped.
std::string client_call_id(std::string_view id);

// Whether a thinking signature is an encrypted reasoning token the backend handed out.
bool is_encrypted_reasoning(std::string_view signature);

// The ids of every shell-tool call ("Bash", "bash", "Shell", "shell", "exec_command",
// "shell_command") in the conversation.
ShellCallIds collect_shell_call_ids(const std::vector<messages_api::Message>& messages);

// Where a shell result longer than its cap goes: `tool_result_cap` bytes at most (0: no cap),
// the rest kept whole in a file in `spill_dir` (empty: the temp folder).
struct SpillSettings {
  std::uint64_t tool_result_cap = 4096;
  std::string spill_dir;
};
// The cap of DORV_TOOL_RESULT_MAX_BYTES, spilled into the temp folder.
SpillSettings current_spill_settings();

// Appends the items of one message in the order of its content.
common::Result<void> translate_message(const messages_api::Message& message,
                                       std::vector<messages_api::InputItem>& items,
                                       const ShellCallIds& shell_ids,
                                       const SpillSettings& spill = current_spill_settings());

// The JSON value of each item, in order.
common::Result<std::vector<Json>> collect_translated_values(
    const std::vector<messages_api::InputItem>& items);

// The index of the first message of the newest turn: the one after the last "assistant"
// message, or the last message when there is none after it. `count` is at least 1.
std::size_t new_turn_start(const std::vector<messages_api::Message>& messages);

// The items of the newest turn of a request body.
common::Result<std::vector<Json>> translate_new_turn(
    std::string_view body, const SpillSettings& spill = current_spill_settings());

// Where a conversation's next request picks up: the positions (over the client's whole
// `messages`) of assistant messages whose answers the stored history already holds, ascending,
// and the first message to translate.
struct TurnContinuation {
  std::vector<std::uint64_t> skip;
  std::uint64_t start = 0;
};

// One request made ready for a Codex turn: the body to build the request from (without the
// skipped assistant messages), the items of the messages still to send, where they start, how
// many messages the client sent, and how many tool outputs came from before its current turn.
struct PreparedTurn {
  std::string body;
  std::vector<Json> input;
  std::uint64_t start_index = 0;
  std::uint64_t message_count = 0;
  std::uint64_t earlier_outputs = 0;
};
common::Result<PreparedTurn> prepare_turn_input(
    std::string_view body, const TurnContinuation* continuation, bool resume_known,
    std::uint64_t resume_position, const SpillSettings& spill = current_spill_settings());
// Removes from a `messages` array the assistant messages at the listed positions.
void drop_skipped_assistant_messages(Json& messages, const TurnContinuation& continuation);

}  // namespace dorv::codex_translate
