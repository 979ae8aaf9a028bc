#include "agents/command/texts.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "agents/command/goal_compact.hpp"
#include "common/ascii.hpp"
#include "core/assets.hpp"
#include "settings/settings/file.hpp"

namespace dorv::command::builder {

namespace {

std::string_view asset(std::string_view name) {
  auto found = assets::find(fmt::format("agents/prompts/{}.txt", name));
  // The texts are compiled in; a missing one is a build fault, never a user error.
  if (!found) std::abort();
  return *found;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

bool blank(std::string_view s) {
  return common::ascii::trim(s).empty();
}

}  // namespace

namespace text {
std::string_view tool_call_rules() {
  return asset("tool_call_rules");
}
std::string_view github_context() {
  return asset("github_context");
}
std::string_view source_reading() {
  return asset("source_reading");
}
std::string_view git_state() {
  return asset("git_state");
}
std::string_view pr_status() {
  return asset("pr_status");
}
std::string_view board() {
  return asset("board");
}
std::string_view secrets() {
  return asset("secrets");
}
std::string_view computer_use() {
  return asset("computer_use");
}
std::string_view land_pr() {
  return asset("land_pr");
}
std::string_view land_merge() {
  return asset("land_merge");
}
std::string_view rebase() {
  return asset("rebase");
}
std::string_view do_stop() {
  return asset("do_stop");
}
std::string_view subagents() {
  return asset("subagents");
}
std::string_view commit_base() {
  return asset("commit");
}
std::string_view ci_fix_base() {
  return asset("ci_fix");
}
std::string_view loop_contract() {
  return asset("loop_contract");
}
}  // namespace text

std::string loop_inbox_preamble(const std::string& inbox_path) {
  return "\nAt the start of every iteration, check whether this file exists:\n\n    " + inbox_path +
         "\n\nIf it does, it holds messages the operator queued for this iteration. Read it first "
         "and follow its instructions; they take priority over the original task text where they "
         "conflict. Do not edit or delete it; dorv manages it.\n";
}

std::string video_prompt(const std::string& dir) {
  return fmt::format(
      "/{0} Use the {0} skill to edit the videos in the current directory. Follow its flow: "
      "inventory the source files, propose an edit plan, and wait for my OK before transcribing "
      "(each transcription is a paid ElevenLabs call) or rendering. The skill's helpers live in "
      "{1}; run them with `uv run --project {1} python {1}/helpers/<script>.py`.",
      "video-use", dir);
}

void push_prompt_argument(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                          std::string prompt) {
  if (harness == launch_plan::HarnessKind::Claude) argv.emplace_back("-p");
  argv.push_back(std::move(prompt));
}

std::string do_procedure_or_stop(const std::optional<std::string>& procedure) {
  if (procedure && !blank(*procedure)) return *procedure;
  return std::string(text::do_stop());
}

std::string do_goal_from_procedure(const std::optional<std::string>& procedure) {
  return "/goal " + do_procedure_or_stop(procedure);
}

std::string do_goal_for_target(const std::string& target,
                               const std::vector<std::string>& constraints, bool prepared) {
  if (!prepared) return "/goal " + std::string(text::do_stop());
  std::string t = target;
  for (const auto& c : constraints) t += " " + c;
  // A condition past its limit keeps the brief's hard constraints; one that cannot hold them
  // tells the agent to stop.
  auto goal = goal_compact::goal_for_prompt(goal_compact::plain_head(), t);
  if (auto* too_long = std::get_if<goal_compact::GoalTooLong>(&goal))
    return "/goal Stop and tell the user: " + too_long->message() + ".";
  return "/goal " + std::get<goal_compact::Goal>(goal).goal;
}

std::string commit_to_master_prompt(const std::optional<std::string>& message, bool publish) {
  std::string out(text::commit_base());
  static constexpr std::string_view kStep6 =
      "6. Once everything passes and is clean, run:\n   brenic -m \"<your one-line summary>\"";
  std::string replacement;
  if (message)
    replacement = "6. Once everything passes and is clean, run:\n   brenic -m \"" + *message + "\"";
  else if (publish)
    replacement = std::string(kStep6);
  else
    return out;
  if (publish) replacement += " -p";
  if (auto at = out.find(kStep6); at != std::string::npos)
    out.replace(at, kStep6.size(), replacement);
  return out;
}

std::string ci_fix_prompt(const std::optional<std::string>& target) {
  auto github = [](std::string_view t) {
    return t.starts_with("https://github.com/") || t.starts_with("http://github.com/");
  };
  if (target && github(*target)) {
    std::string out(text::ci_fix_base());
    replace_all(out, "{validation}",
                "run `lint-test` upto 5 times, fixing on each time or until it passes. If you run "
                "into a locked file then try two times, same with misc system error. Else halt.");
    // The address goes in last so a "{validation}" inside it stays as the user wrote it.
    replace_all(out, "{url}", *target);
    return out;
  }
  return "Look for linting like ./lint, or npm or python, choose the most likely one, then look "
         "for unit tests like ./test or pytest or npm test, run the most likely one. For each "
         "stage fix until it works, rerunning it until it does.";
}

common::Result<std::optional<std::string>> read_land_bias_setting(
    const std::filesystem::path& home) {
  auto doc = settings::load_user_settings(home);
  if (!doc) return common::fail(doc.error().message());
  auto launch = doc->find("launch");
  if (launch == doc->end()) return std::optional<std::string>{};
  if (!launch->is_object()) return std::optional<std::string>{std::string()};
  auto bias = launch->find("land_bias");
  if (bias == launch->end()) return std::optional<std::string>{};
  if (!bias->is_string()) return std::optional<std::string>{std::string()};
  return std::optional<std::string>{bias->get<std::string>()};
}

launch_plan::Coauthor resolve_coauthor(const std::optional<std::string>& flag,
                                       const std::optional<std::string>& env_value) {
  if (flag) {
    auto v = std::string(common::ascii::trim(*flag));
    if (v.empty()) return launch_plan::CoauthorHarness{};
    return launch_plan::CoauthorTag{v};
  }
  if (env_value) {
    auto v = std::string(common::ascii::trim(*env_value));
    auto lower = common::ascii::lower(v);
    if (v.empty() || lower == "0" || lower == "off" || lower == "false")
      return launch_plan::CoauthorHidden{};
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true")
      return launch_plan::CoauthorHarness{};
    return launch_plan::CoauthorTag{v};
  }
  return launch_plan::CoauthorHidden{};
}

const std::vector<DeletePolicyRule>& delete_policy_rules() {
  using K = DeletePolicyRule::Kind;
  static const std::vector<DeletePolicyRule> rules = {
      {K::Redirect, "rm", "delete/rm.redirect"},
      {K::Redirect, "rmdir", "delete/rmdir.redirect"},
      {K::Redirect, "unlink", "delete/unlink.redirect"},
      {K::Refuse, "find -delete", "delete/find-delete.refuse"},
      {K::Tool, "safe-rm", "delete/safe-rm"},
      {K::Root, "", "delete/roots.session"},
      {K::Root, "", "delete/roots.checkout"},
      {K::Root, "", "delete/roots.task-dirs"},
  };
  return rules;
}

SafeRmGuidance collect_safe_rm_grants(const std::vector<DeletePolicyRule>& rules) {
  SafeRmGuidance g;
  std::vector<std::string> unavailable;
  for (const auto& r : rules) {
    switch (r.kind) {
      case DeletePolicyRule::Kind::Redirect:
        g.redirected_commands.emplace_back(r.value);
        g.bash_deny_rules.push_back(fmt::format("Bash({} *)", r.value));
        unavailable.emplace_back(r.value);
        break;
      case DeletePolicyRule::Kind::Refuse:
        unavailable.emplace_back(r.value);
        break;
      case DeletePolicyRule::Kind::Tool:
        g.tools.emplace_back(r.value);
        break;
      case DeletePolicyRule::Kind::Root:
        break;
    }
  }
  std::string joined;
  for (const auto& u : unavailable) joined += (joined.empty() ? "" : ", ") + u;
  g.text = fmt::format(
      "Delete with {} (moves to trash; limited to this session's allowed locations). {} are "
      "unavailable.",
      g.tools.empty() ? std::string("safe-rm") : g.tools.front(), joined);
  return g;
}

}  // namespace dorv::command::builder
