#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "entry/loop_console/managed_files.hpp"
#include "entry/skills/skills.hpp"

namespace dorv::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "managed-by: dorv";
constexpr std::string_view kPreserve = "preserve until the updated dorv binary is installed";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

enum class Read { ok, missing, failed };
std::pair<Read, std::string> read_text(const fs::path& p) {
  auto t = common::read_file(p, 4 * common::kMiB);
  if (!t) return {t.error().code == ENOENT ? Read::missing : Read::failed, {}};
  if (!common::utf8::valid(*t)) return {Read::failed, {}};
  return {Read::ok, std::move(*t)};
}

common::Result<void> write_text(const fs::path& p, std::string_view text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return common::fail(ec.message());
  if (auto w = common::atomic_file::write(p, text, 0644); !w)
    return common::fail(w.error().message());
  return {};
}

bool applicable(const EmbeddedSkill& row, const SkillTarget& t) {
  return std::all_of(row.harness_kinds.begin(), row.harness_kinds.end(), [&](int k) {
    return std::find(t.harness_kinds.begin(), t.harness_kinds.end(), k) != t.harness_kinds.end();
  });
}

void remove_if_empty(const fs::path& p) {
  std::error_code ec;
  if (is_dir(p) && fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
}

void remove_managed_openai_yaml(const fs::path& skill_dir) {
  const auto f = skill_dir / "agents" / "openai.yaml";
  if (!is_file(f)) return;
  auto [st, text] = read_text(f);
  if (st != Read::ok || text.find(kMarker) == std::string::npos) return;
  std::error_code ec;
  fs::remove(f, ec);
  remove_if_empty(skill_dir / "agents");
}

void remove_managed_skill(const fs::path& skill_dir, std::string_view name, bool openai,
                          SkillPruneReport& report) {
  auto [st, text] = read_text(skill_dir / "SKILL.md");
  if (st != Read::ok) {
    report.failed.emplace_back(name);
    return;
  }
  if (text.find(kMarker) == std::string::npos) {
    report.kept.emplace_back(name);
    return;
  }
  if (openai) remove_managed_openai_yaml(skill_dir);
  std::error_code ec;
  fs::remove(skill_dir / "SKILL.md", ec);
  if (ec) {
    report.failed.emplace_back(name);
    return;
  }
  report.removed.emplace_back(name);
  remove_if_empty(skill_dir);
}

}  // namespace

fs::path harness_skills_dir(const SkillTarget& t, const fs::path& home) {
  return home / std::string(t.config_dir) / std::string(t.skills_subdir);
}

bool is_target_present(const SkillTarget& t, const fs::path& home) {
  return std::any_of(t.detection.begin(), t.detection.end(),
                     [&](std::string_view d) { return is_dir(home / std::string(d)); });
}

common::Result<SkillInstallReport> install_skill_rows(
    const fs::path& skills_dir, const std::vector<const EmbeddedSkill*>& rows) {
  SkillInstallReport report;
  for (const auto* row : rows) {
    const std::string name(row->name);
    const auto file = skills_dir / name / "SKILL.md";
    auto [st, text] = read_text(file);
    if (st == Read::missing) {
      DORV_TRY(write_text(file, row->skill_md));
      report.created.push_back(name);
    } else if (st == Read::failed) {
      report.unchanged.push_back(name);
    } else if (text.find(kMarker) != std::string::npos ||
               text.find(kPreserve) != std::string::npos) {
      if (loop_console::normalize_whitespace(text) ==
          loop_console::normalize_whitespace(row->skill_md)) {
        report.unchanged.push_back(name);
      } else {
        DORV_TRY(write_text(file, row->skill_md));
        report.updated.push_back(name);
      }
    } else {
      // The user's own file: never written.
      if (loop_console::normalize_whitespace(text) !=
          loop_console::normalize_whitespace(row->skill_md))
        report.conflicts.push_back(name);
      report.unchanged.push_back(name);
    }
  }
  return report;
}

SkillPruneReport prune_inapplicable_skills(const fs::path& home, const SkillTarget& t) {
  SkillPruneReport report;
  const auto dir = harness_skills_dir(t, home);
  if (!is_dir(dir)) return report;
  for (const auto& row : embedded_skills()) {
    if (applicable(row, t)) continue;
    const auto skill_dir = dir / std::string(row.name);
    if (is_file(skill_dir / "SKILL.md")) {
      remove_managed_skill(skill_dir, row.name, t.writes_openai_yaml, report);
    } else if (t.writes_openai_yaml) {
      remove_managed_openai_yaml(skill_dir);
      remove_if_empty(skill_dir);
    }
  }
  return report;
}

common::Result<SkillInstallReport> install_into_target(const fs::path& home, const SkillTarget& t) {
  (void)prune_inapplicable_skills(home, t);
  std::vector<const EmbeddedSkill*> rows;
  for (const auto& row : embedded_skills())
    if (applicable(row, t)) rows.push_back(&row);
  const auto dir = harness_skills_dir(t, home);
  auto report = DORV_TRY(install_skill_rows(dir, rows));
  if (t.writes_openai_yaml) {
    for (const auto* row : rows) {
      if (!row->openai_yaml) continue;
      const auto skill_dir = dir / std::string(row->name);
      auto [st, text] = read_text(skill_dir / "SKILL.md");
      if (st != Read::ok || text.find(kMarker) == std::string::npos) continue;
      const auto yaml = skill_dir / "agents" / "openai.yaml";
      auto [yst, ytext] = read_text(yaml);
      if (yst == Read::missing || (yst == Read::ok && ytext.find(kMarker) != std::string::npos &&
                                   loop_console::normalize_whitespace(ytext) !=
                                       loop_console::normalize_whitespace(*row->openai_yaml)))
        DORV_TRY(write_text(yaml, *row->openai_yaml));
    }
  }
  return report;
}

SkillPruneReport prune_legacy_agents_skills(const fs::path& home) {
  SkillPruneReport report;
  const auto dir = home / ".agents" / "skills";
  if (!is_dir(dir)) return report;
  for (const auto& row : embedded_skills())
    if (is_file(dir / std::string(row.name) / "SKILL.md"))
      remove_managed_skill(dir / std::string(row.name), row.name, false, report);
  remove_if_empty(dir);
  return report;
}

SkillPruneReport prune_retired_skills(const fs::path& home) {
  SkillPruneReport report;
  for (const auto& t : skill_targets()) {
    const auto dir = harness_skills_dir(t, home);
    if (!is_dir(dir)) continue;
    for (auto name : retired_skill_names())
      if (is_file(dir / std::string(name) / "SKILL.md"))
        remove_managed_skill(dir / std::string(name), name, false, report);
  }
  return report;
}

common::Result<std::vector<std::pair<const SkillTarget*, SkillInstallReport>>>
install_embedded_skills(const fs::path& home) {
  (void)prune_legacy_agents_skills(home);
  (void)prune_retired_skills(home);
  std::vector<std::pair<const SkillTarget*, SkillInstallReport>> out;
  for (const auto& t : skill_targets()) {
    if (!is_target_present(t, home)) continue;
    out.emplace_back(&t, DORV_TRY(install_into_target(home, t)));
  }
  return out;
}

common::Result<std::optional<SkillInstallReport>> install_skills_for_harness(const fs::path& home,
                                                                             int harness) {
  const auto& targets = skill_targets();
  const auto& t = harness == 0 ? targets[0] : harness == 1 ? targets[1] : targets[2];
  if (t.prunes_legacy) (void)prune_legacy_agents_skills(home);
  (void)prune_retired_skills(home);
  if (!is_target_present(t, home)) return std::optional<SkillInstallReport>();
  auto report = DORV_TRY(install_into_target(home, t));
  if (t.installs_agents)
    if (auto a = loop_console::install_claude_agents_and_workflows(home); !a)
      return common::fail(a.error().message());
  return std::optional<SkillInstallReport>(std::move(report));
}

common::Result<SkillInstallReport> install_antigravity_skills(
    const fs::path& folder, const std::vector<std::string>& names) {
  std::vector<const EmbeddedSkill*> rows;
  for (const auto& row : embedded_skills())
    if (std::find(names.begin(), names.end(), row.name) != names.end()) rows.push_back(&row);
  return install_skill_rows(folder / "skills", rows);
}

}  // namespace dorv::skills
