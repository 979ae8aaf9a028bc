#include "settings/antigravity_cli/hooks.hpp"

#include <fmt/core.h>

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

Json build_hook_table(bool reduced) {
  auto handler = [](std::string_view event) {
    Json h = Json::object();
    h["type"] = "command";
    h["command"] = fmt::format("dorv-cmd-scan --format antigravity --event {}", event);
    h["timeout"] = 30;
    return h;
  };
  auto matched = [&](std::string_view matcher, std::string_view event) {
    Json e = Json::object();
    e["matcher"] = matcher;
    e["hooks"] = Json::array({handler(event)});
    return Json::array({e});
  };
  Json events = Json::object();
  events["PreToolUse"] = matched("*", "PreToolUse");
  if (!reduced) {
    events["PostToolUse"] = matched("run_command", "PostToolUse");
    events["PreInvocation"] = Json::array({handler("PreInvocation")});
    events["Stop"] = Json::array({handler("Stop")});
  }
  Json table = Json::object();
  table["dorv-cmd-scan"] = std::move(events);
  return table;
}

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
  auto nonempty = [](std::optional<std::string> t) { return t && !t->empty() ? t : std::nullopt; };
  const bool blocked = exit_code != 0;
  if (event == "Stop") {
    if (blocked || text_of(member(root, "decision")) == "block") {
      out["decision"] = "continue";
      if (auto r = nonempty(text_of(member(root, "reason")))) out["reason"] = *r;
    } else {
      out["decision"] = "allow";
    }
    return out;
  }
  if (event != "PreToolUse") return out;
  const Json* inner = member(root, "hookSpecificOutput");
  auto decision = text_of(member(inner, "permissionDecision"));
  // A blocking exit status is the guard's verdict: an "ask" or "allow" beside it never lets the
  // call through.
  if (blocked || (decision != "allow" && decision != "deny" && decision != "ask"))
    decision = blocked ? "deny" : "allow";
  out["decision"] = *decision;
  const Json* why = member(inner, "permissionDecisionReason");
  if (!why) why = member(inner, "additionalContext");
  auto reason = nonempty(text_of(why));
  if (!reason && *decision == "deny") reason = "blocked by dorv safety hook";
  if (reason) out["reason"] = *reason;
  if (const Json* upd = member(inner, "updatedInput"); upd && upd->is_object())
    out["overwrite"] = *upd;
  return out;
}

}  // namespace dorv::antigravity_cli::hooks
