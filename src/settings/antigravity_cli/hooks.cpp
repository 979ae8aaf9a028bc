#include "settings/antigravity_cli/hooks.hpp"

#include <nlohmann/json.hpp>

namespace dorv::antigravity_cli::hooks {

namespace {

const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_antigravity_payload(const Json& payload) {
  if (!payload.is_object()) return false;
  if (const Json* tc = member(&payload, "toolCall"); tc && tc->is_object()) return true;
  auto conv = text_of(member(&payload, "conversationId"));
  if (!conv || conv->empty()) return false;
  for (std::string_view k :
       {"workspacePaths", "artifactDirectoryPath", "invocationNum", "terminationReason"})
    if (payload.contains(k)) return true;
  return false;
}

Json translate_hook_output(std::string_view event, const std::optional<Json>& native,
                           int exit_code) {
  Json out = Json::object();
  const Json* root = native ? &*native : nullptr;
  if (event == "Stop") {
    const bool blocked = text_of(member(root, "decision")) == "block" || exit_code != 0;
    if (blocked) {
      out["decision"] = "continue";
      if (auto r = text_of(member(root, "reason"))) out["reason"] = *r;
    } else {
      out["decision"] = "allow";
    }
    return out;
  }
  if (event != "PreToolUse") return out;
  const Json* inner = member(root, "hookSpecificOutput");
  auto decision = text_of(member(inner, "permissionDecision"));
  if (decision != "allow" && decision != "deny" && decision != "ask")
    decision = exit_code != 0 ? "deny" : "allow";
  out["decision"] = *decision;
  auto reason = text_of(member(inner, "permissionDecisionReason"));
  if (!reason) reason = text_of(member(inner, "additionalContext"));
  if (!reason && *decision == "deny") reason = "blocked by dorv safety hook";
  if (reason) out["reason"] = *reason;
  if (const Json* upd = member(inner, "updatedInput")) out["overwrite"] = *upd;
  return out;
}

}  // namespace dorv::antigravity_cli::hooks
