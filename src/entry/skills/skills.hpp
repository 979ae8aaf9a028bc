#pragma once
// The skills this executable carries: installed into each agent harness's user-level skills folder,
// kept current by newer executables, pruned where a harness should not have them or where they
// were retired, and never written over when the user owns the file (no "managed-by: dorv" in it).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::skills {

struct EmbeddedSkill {
  std::optional<std::string_view> openai_yaml;
  std::string_view name;
  std::string skill_md;
  std::vector<int> harness_kinds;  // empty: every target
};

struct SkillTarget {
  std::vector<std::string_view> detection;  // any one of these folders makes it present
  std::string_view display_name;
  std::string_view config_dir;
  std::string_view skills_subdir;
  std::vector<int> harness_kinds;
  bool writes_openai_yaml = false;
  bool installs_agents = false;
  bool prunes_legacy = false;
  int harness = 0;
};

struct SkillInstallReport {
  std::vector<std::string> created, unchanged, updated, conflicts;
};
struct SkillPruneReport {
  std::vector<std::string> removed, kept, failed;
};

const std::vector<EmbeddedSkill>& embedded_skills();
const std::vector<std::string_view>& retired_skill_names();
const std::vector<SkillTarget>& skill_targets();

std::filesystem::path harness_skills_dir(const SkillTarget& target,
                                         const std::filesystem::path& home);
bool is_target_present(const SkillTarget& target, const std::filesystem::path& home);

common::Result<SkillInstallReport> install_skill_rows(
    const std::filesystem::path& skills_dir, const std::vector<const EmbeddedSkill*>& rows);
common::Result<SkillInstallReport> install_into_target(const std::filesystem::path& home,
                                                       const SkillTarget& target);
SkillPruneReport prune_legacy_agents_skills(const std::filesystem::path& home);
SkillPruneReport prune_retired_skills(const std::filesystem::path& home);
SkillPruneReport prune_inapplicable_skills(const std::filesystem::path& home,
                                           const SkillTarget& target);

// Every present target, in table order, with its report.
common::Result<std::vector<std::pair<const SkillTarget*, SkillInstallReport>>>
install_embedded_skills(const std::filesystem::path& home);
// One harness (0 Claude Code, 1 Codex, other Antigravity); nothing when it is not present.
common::Result<std::optional<SkillInstallReport>> install_skills_for_harness(
    const std::filesystem::path& home, int harness);
common::Result<SkillInstallReport> install_antigravity_skills(
    const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace dorv::skills
