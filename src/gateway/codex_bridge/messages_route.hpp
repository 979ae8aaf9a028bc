#pragma once
// POST /v1/messages on the Codex discovery bridge: the body's checks, the model rules that decide
// which Codex model serves the requested name, and the hand-over to the Codex turn.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/router.hpp"

namespace dorv::codex_bridge {

// "dorv-claude-codex-sol, dorv-claude-codex-terra, ...": the slot names of the Codex rows.
std::string codex_slot_names();

// The outcome of the model rules for one requested name.
struct ModelDecision {
  bool accepted = false;
  std::optional<std::string> rewritten;  // the new "model", when it changes
  bool anthropic_name = false;           // a Claude name served by the served model
  std::string reason;                    // a rejection's reason code
  std::string message;                   // a rejection's message
};
ModelDecision apply_model_rules(const GatewayOptions& options, std::string_view model);

// The conversation of a request whose session id the gateway made (client-token mode): requests
// of one client conversation share it by their prompt-cache key, their user, or their opening
// (model, system, instructions, tools and first message). None without a synthetic scope.
std::optional<std::string> derive_conversation_id(const TurnContext& context,
                                                  const nlohmann::ordered_json& body);

// Whether the launch's allow-list (empty: everything) admits the model; Claude names other than
// haiku always pass, since the launch's own model serves them.
bool model_allowed(const std::vector<std::string>& allowed, std::string_view model);

// Answers the request; the head's conversation identity picks its conversation.
void handle_messages(http_server::Request request, const TurnContext& context,
                     const RequestHead& head, const ConversationIdentity& identity);

}  // namespace dorv::codex_bridge
