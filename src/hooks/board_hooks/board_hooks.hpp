#pragma once
// The agents' side of the daemon's board, from inside the hook command: registering a card when
// the working directory is known, activity on prompts and tool completions (throttled), the
// release when a session stops, sub-agent cards, direct messages handed into hook answers, and
// the directory query of the stomp advisory. All of it best effort: no failure changes an answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::board_hooks {

using Json = nlohmann::ordered_json;

struct BoardIdentity {
  std::string id;
  std::optional<std::string> parent;
  std::optional<std::string> release_match_suffix;
};

std::optional<std::string> env_var_trimmed(std::string_view name);
std::string slugify_board_part(std::string_view text);
std::string short_agent_slug(std::string_view agent_id);
std::string subagent_board_id(const std::optional<std::string>& parent, std::string_view agent_type,
                              std::string_view agent_id);
std::optional<BoardIdentity> resolve_board_identity(const Json& payload);

// The reply of a card update when the daemon answered 200.
std::optional<Json> post_board_agent(const std::optional<std::filesystem::path>& state,
                                     const Json& update);
// The daemon's active agents of a directory (an agents listing) when it answered 200.
std::optional<Json> query_board_agents_for_cwd(const std::filesystem::path& state,
                                               const std::filesystem::path& cwd);
// "[dorv] note: active agent(s) on board in this worktree: ..." for the reply's conflicts.
std::optional<std::string> board_conflicts_note(const Json& reply,
                                                const std::optional<std::string>& parent);

std::filesystem::path throttle_stamp_path(const std::filesystem::path& state, std::string_view id);
bool activity_post_due(const std::filesystem::path& state, std::string_view id, std::uint64_t now);
void write_throttle_stamp(const std::filesystem::path& state, std::string_view id,
                          std::uint64_t now);
void clear_throttle_stamp(std::string_view id);

// Activity (prompts, tool completions) and release (Stop, SessionEnd); other events do nothing.
void handle_board_hook_event(std::string_view event, std::string_view payload_text);
// The card of the directory the agent moved to.
void register_on_board(const Json& payload, const std::filesystem::path& cwd);

// The agent's claimed direct messages as text for the answer's additional context, after a
// completed tool call, when DORV_BOARD_HOOK_DELIVER switches it on.
std::optional<std::string> deliver_board_messages(std::string_view event,
                                                  const block_bad_cmd::HookToolCall& call);
std::optional<std::string> read_hook_sender_filter();
std::optional<std::string> fetch_delivered_messages(const std::filesystem::path& state,
                                                    std::string_view board_id,
                                                    const std::optional<std::string>& senders);
struct DeliveredMessage {
  std::uint64_t cursor = 0;
  std::string from, body;
};
struct DeliveredPage {
  std::vector<DeliveredMessage> messages;
  bool claimed = false;
};
std::optional<DeliveredPage> read_delivered_page(const Json& reply);
std::string delivered_messages_text(std::string_view board_id, const DeliveredPage& page);

// SubagentStart: a card for the sub-agent and the answer telling it its board id. SubagentStop:
// the release. Both return 0.
int handle_subagent_start(std::string_view payload_text);
int handle_subagent_stop(std::string_view payload_text);
std::string subagent_board_context_text(std::string_view id, std::string_view parent,
                                        std::string_view cwd, std::string_view warning);

}  // namespace dorv::board_hooks
