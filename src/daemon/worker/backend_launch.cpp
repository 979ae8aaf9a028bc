/*
 * Turns a launch plan and an environment list into what the agent is spawned with, branching on
 * the harness in effect. Antigravity, DeepSeek and OpenCode return early with the environment,
 * adjusted only for Antigravity. Claude and Codex go on to the foreground preparation, whose
 * result is kept whole beside a copy of its environment.
 */
#include "daemon/worker/backend_launch.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/ascii.hpp"
#include "common/log.hpp"

namespace dorv::daemon::worker {

using launch_plan::HarnessKind;

// Blank entries are skipped rather than taken as the value: DORV_BOARD_ID=a followed by
// DORV_BOARD_ID=" " still gives the owner "a". With no usable source the list stays as it was.
void ensure_board_owner_env(EnvList& env) {
  auto last_nonempty = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const auto& [k, v] : env)
      if (common::ascii::iequals(k, name)) {
        auto t = std::string(common::ascii::trim(v));
        if (!t.empty()) out = t;
      }
    return out;
  };
  if (last_nonempty("DORV_BOARD_OWNER")) return;
  auto owner = last_nonempty("DORV_BOARD_ID");
  if (!owner) owner = last_nonempty("DORV_SESSION_ID");
  if (!owner) return;
  // Only blank owner entries can be left here; removing them keeps the new one the sole entry.
  remove_env_ci(env, "DORV_BOARD_OWNER");
  env.emplace_back("DORV_BOARD_OWNER", *owner);
}

std::optional<std::string> pinned_model_notice(const launch_plan::LaunchPlan& plan,
                                               bool stderr_is_terminal) {
  if (!plan.pinned_from_previous_selection || plan.allowed_models.empty()) return std::nullopt;
  std::string models;
  for (std::size_t i = 0; i < plan.allowed_models.size(); ++i) {
    if (i) models += ", ";
    models += plan.allowed_models[i];
  }
  std::string text = common::log::format_message(
      common::log::Level::plain,
      "info: no --model given; pinned to previous model selection: " + models);
  if (stderr_is_terminal) text = "\x1b[32m" + text + "\x1b[0m";
  return text;
}

common::Result<PreparedBackendLaunch> prepare_backend_launch(const WorkerServices& services,
                                                             const launch_plan::LaunchPlan& plan,
                                                             EnvList env) {
  auto pending = pinned_model_notice(plan, ::isatty(2) != 0);
  PreparedBackendLaunch out;
  switch (plan.harness_in_effect()) {
    case HarnessKind::Antigravity:
      ensure_board_owner_env(env);
      if (!plan.unsafe_mode) {
        // Dropping every spelling first leaves exactly one entry, whatever the client sent. In
        // unsafe mode an inherited value stays untouched.
        remove_env_ci(env, "DORV_HOOK_DISPATCH");
        env.emplace_back("DORV_HOOK_DISPATCH", "1");
      }
      out.env = std::move(env);
      return out;
    case HarnessKind::DeepSeek:
    case HarnessKind::OpenCode:
      // These harnesses read their set-up from their own files; the environment goes as built.
      if (pending) {
        std::fprintf(stderr, "%s\n", pending->c_str());
        out.notices.push_back(*pending);
      }
      out.env = std::move(env);
      return out;
    case HarnessKind::Claude:
    case HarnessKind::Codex:
      break;
  }
  auto prepared = foreground_runtime::prepare_launch_with_settings(
      services.hook_tables, plan, std::move(env),
      foreground_runtime::credential_from_environment(plan), services.gateway);
  if (!prepared) return common::fail(prepared.error().message());
  // The pinned-model notice goes ahead of the preparation's notes, and the loop below prints them
  // in that order.
  if (pending) out.notices.push_back(*pending);
  for (const auto& n : prepared->notes) out.notices.push_back(n);
  for (const auto& n : out.notices) std::fprintf(stderr, "%s\n", n.c_str());
  // Copied, not moved: the next line moves the whole preparation into the result, so this must
  // come first.
  out.env = prepared->env;
  out.foreground.emplace(std::move(*prepared));
  return out;
}

}  // namespace dorv::daemon::worker
