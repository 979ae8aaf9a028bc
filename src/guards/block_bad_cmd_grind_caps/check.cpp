/*
 * Picks the rule set for one tool call and returns its refusal, worded for the hook, or none.
 * Workflow calls are tested for a graph resume first, then the agent type leads to the gate
 * checks, the role caps or the router caps. The gate is refused when its facts are missing, while
 * the other roles go on under strict caps and the router is let through when no feature is known.
 */
#include "guards/block_bad_cmd_grind_caps/check.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/block_bad_cmd/hook_log.hpp"
#include "guards/block_bad_cmd_grind_caps/caps.hpp"
#include "guards/block_bad_cmd_grind_caps/feature_caps.hpp"
#include "guards/block_bad_cmd_grind_caps/graph_resume.hpp"
#include "guards/block_bad_cmd_grind_caps/role_caps.hpp"
#include "guards/block_bad_cmd_grind_gate_evidence/gate_evidence.hpp"
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"
#include "guards/grind_directives/directives.hpp"
#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::block_bad_cmd_grind_caps {

namespace gate = block_bad_cmd_grind_gate_evidence;

namespace {

std::string role_caps_text(std::string_view r) {
  return fmt::format("Blocked by the /grind role caps: {}.", r);
}

// Gives null unless the outcome holds a JSON object. The pointer comes from the outcome, which has
// to stay alive while it is used.
const nlohmann::json* loaded(const grind_facts::FactsOutcome& outcome) {
  auto* l = std::get_if<grind_facts::LoadedFacts>(&outcome);
  return l && l->facts && l->facts->is_object() ? l->facts.get() : nullptr;
}

std::optional<std::string> gate_reason(const block_bad_cmd::HookToolCall& call) {
  const auto outcome = grind_facts::load_session_facts(call.session_id);
  const nlohmann::json* facts = loaded(outcome);
  if (!facts) return std::string("missing valid run facts");
  // The gate's report is checked against the facts here, and the shell rules below are not
  // reached.
  if (call.tool_name == "StructuredOutput") {
    auto r = gate::check_gate_report(call, *facts);
    return r ? std::nullopt : std::optional<std::string>(r.error().message());
  }
  if (!block_bad_cmd::is_shell_tool_name(call.tool_name)) return std::nullopt;
  // Validated before it is started, so a command that is refused does not start an execution.
  if (auto r = gate::validate_gate_command(call, *facts); !r) return r.error().message();
  if (auto r = gate::start_gate_execution(call, *facts); !r) return r.error().message();
  return std::nullopt;
}

}  // namespace

bool mentions_router_trigger(std::string_view command) {
  // A plain substring search that may hit too often, as with `merge` inside `emerge`. A false hit
  // merely costs the full check, which makes the decision.
  for (std::string_view w :
       {"worktree", "close", "state=closed", "merge", "delete", "branch", ":grind/"})
    if (command.find(w) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string> check_grind_caps(const block_bad_cmd::HookToolCall& call) {
  if (call.tool_name == "Workflow") {
    const auto outcome = grind_facts::load_session_facts(call.session_id);
    // Without a refusal the call goes on to the role rules below.
    if (auto refusal = check_graph_resume(call, loaded(outcome))) return refusal;
  }
  const std::string role = call.agent_type.value_or("");
  if (role == "grind-gate") {
    // The tool itself is judged first, so a tool the role may not use does not reach the evidence
    // checks.
    if (auto r = check_role_tool(role, call.tool_name, false)) return role_caps_text(*r);
    if (auto reason = gate_reason(call))
      return role_caps_text(fmt::format("{}: {}", role, *reason));
    return std::nullopt;
  }
  if (grind_directives::is_grind_agent_type(role)) {
    const GrindCaps caps = load_grind_caps(call.session_id, call.cwd);
    // The notice is logged and does not refuse by itself; the strict caps that came with it
    // decide.
    if (caps.notice) block_bad_cmd::append_hook_log(fmt::format("{}: {}", role, *caps.notice));
    if (auto r = check_role_caps(role, RoleCall{call.tool_name, call.command, call.cwd}, caps))
      return role_caps_text(*r);
    return std::nullopt;
  }
  // Keeps the facts from being loaded for ordinary calls.
  if (!block_bad_cmd::is_shell_tool_name(call.tool_name) || !mentions_router_trigger(call.command))
    return std::nullopt;
  const GrindCaps caps = load_grind_caps(call.session_id, call.cwd);
  if (!caps.feature) return std::nullopt;
  auto lists = block_bad_cmd_pr_checks::command_word_lists(call.command);
  auto* words = std::get_if<block_bad_cmd_pr_checks::WordLists>(&lists);
  // A command that cannot be split into word lists is let through here.
  if (!words) return std::nullopt;
  if (auto r = check_router_caps(*words, caps))
    return fmt::format("Blocked by the /grind feature-mode caps: {}.", *r);
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_grind_caps
