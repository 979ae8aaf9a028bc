#pragma once
// The soul of one session: the default layer, then the checkout organisation's layer, their
// skills merged into one session plugin; and what a launch makes of it (environment, prompt
// sentence, notice, summary).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/soul/cache.hpp"
#include "agents/soul/config.hpp"
#include "agents/soul/remote_org.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::soul {

struct SoulLayer {
  cache::LoadedSoul soul;
  std::optional<std::string> org;
  bool auto_discovered = false;
};

struct ActiveSoulBundle {
  std::vector<SoulLayer> layers;  // never empty: default first
  std::vector<cache::ScannedSkill> skills;
  std::optional<std::string> cwd_org;
  std::optional<std::filesystem::path> plugin_dir;
  std::optional<std::filesystem::path> skills_dir;
};

std::optional<ActiveSoulBundle> assemble_session_soul(
    const std::filesystem::path& home, const SoulsConfig& config,
    const std::optional<remote_org::CheckoutRemote>& remote, bool materialize, bool auto_org);

// DORV_NO_SOUL of "1", "yes" or "true" (trimmed, any case).
bool soul_disabled_by_env();

std::vector<std::pair<std::string, std::string>> soul_env_vars(const ActiveSoulBundle& bundle);
std::string render_soul_prompt(const ActiveSoulBundle& bundle);
std::string format_soul_active_notice(const ActiveSoulBundle& bundle, bool color);
launch_plan::SoulSessionSummary summarize_session_soul(const ActiveSoulBundle& bundle);
std::string format_soul_banner(const launch_plan::SoulSessionSummary& summary);

// What a launch resolves: the bundle, and a one-time hint when discovery is off for a GitHub
// organisation without a binding.
struct LaunchSoul {
  std::optional<ActiveSoulBundle> bundle;
  std::optional<std::string> hint;
};
// `probe` fetches a not yet cached organisation soul when discovery is on (never offline).
LaunchSoul resolve_launch_soul(const std::filesystem::path& home, const std::filesystem::path& cwd,
                               bool offline);

}  // namespace dorv::soul
