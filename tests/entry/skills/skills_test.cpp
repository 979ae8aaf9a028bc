/*
 * Checks that the embedded skills have the right shape and that installing them into a home
 * respects what the user already has there. Each install test builds a temporary home, creates the
 * folders that mark a harness as present, runs the installer and reads back both the report and
 * the disk. A report sorts skill names into created, updated, unchanged and conflicts. The
 * ownership test needs its steps in order: a first install fills the targets, hand-written files
 * then replace some copies, and a second install and a prune are judged against them.
 */
#include "entry/skills/skills.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/temp_home.hpp"

namespace dorv::skills {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BuiltinSkills, TableShape) {
  const auto& t = embedded_skills();
  // The count is fixed here, as are the 25 for Codex below, so adding or removing a skill means
  // changing these numbers too.
  ASSERT_EQ(t.size(), 34u);
  for (const auto& row : t) {
    EXPECT_TRUE(row.skill_md.starts_with("---\nname: " + std::string(row.name) + "\n")) << row.name;
    // The marker must follow the closing front matter line directly. The ownership test below
    // depends on such a marker: a file that carries it may be rewritten or removed.
    EXPECT_NE(row.skill_md.find("\n---\n<!-- managed-by: dorv -->\n"), std::string::npos)
        << row.name;
    EXPECT_EQ(row.skill_md.back(), '\n');
  }
  const auto& d = *std::find_if(t.begin(), t.end(), [](auto& r) { return r.name == "do"; });
  // The flag keeps the model from starting this skill by itself, and `$ARGUMENTS` is where the
  // user's own words are put in.
  EXPECT_NE(d.skill_md.find("disable-model-invocation: true"), std::string::npos);
  EXPECT_NE(d.skill_md.find("do-prompt $ARGUMENTS"), std::string::npos);
}

TEST(BuiltinSkills, CodexOnlyMachine) {
  test::TempHome home;
  fs::create_directories(home.path() / ".codex");
  auto first = install_embedded_skills(home.path());
  ASSERT_TRUE(first) << first.error().message();
  // Only `.codex` exists, so there is one target, and its report sits at index 0.
  ASSERT_EQ(first->size(), 1u);
  const auto& report = (*first)[0].second;
  EXPECT_EQ(report.created.size(), 25u);
  const auto dir = home.path() / ".codex" / "skills";
  // Not every skill goes to every harness: 25 of the 34 reach Codex, and grind is not among them.
  EXPECT_FALSE(fs::exists(dir / "grind"));
  EXPECT_TRUE(fs::is_regular_file(dir / "do" / "agents" / "openai.yaml"));
  EXPECT_TRUE(fs::is_regular_file(dir / "video-use" / "agents" / "openai.yaml"));
  EXPECT_TRUE(fs::is_regular_file(dir / "dorv-computer-use" / "SKILL.md"));
  auto second = install_embedded_skills(home.path());
  ASSERT_TRUE(second);
  // A second run over untouched files must report the same 25 names as unchanged and write
  // nothing.
  EXPECT_EQ((*second)[0].second.unchanged.size(), 25u);
  EXPECT_TRUE((*second)[0].second.created.empty() && (*second)[0].second.updated.empty());
}

TEST(BuiltinSkills, OwnershipDecidesWhatIsWrittenOrRemoved) {
  test::TempHome home;
  fs::create_directories(home.path() / ".claude");
  fs::create_directories(home.path() / ".codex");
  ASSERT_TRUE(install_embedded_skills(home.path()));
  const auto claude = home.path() / ".claude" / "skills";
  const auto codex = home.path() / ".codex" / "skills";
  const auto& review = *std::find_if(embedded_skills().begin(), embedded_skills().end(),
                                     [](auto& r) { return r.name == "dorv-review"; });
  // Only white space differs: unchanged. A changed word: updated.
  std::string spaced = review.skill_md;
  // Every line feed becomes a space, and the next line adds two leading spaces and a CRLF, so a
  // byte comparison would fail while the words stay the same.
  std::replace(spaced.begin(), spaced.end(), '\n', ' ');
  home.write(claude / "dorv-review" / "SKILL.md", "  " + spaced + "\r\n");
  // The managed marker is present but the words differ, so this copy counts as outdated and is
  // rewritten.
  home.write(claude / "dorv-edit" / "SKILL.md", "<!-- managed-by: dorv --> old words\n");
  // The user's own grind file and a preserve-marked file.
  home.write(claude / "grind" / "SKILL.md", "my own grind\n");
  // This text has no managed marker. The preserve wording alone lets the install replace it,
  // whereas the unmarked grind file above is reported as a conflict.
  home.write(claude / "dorv-git" / "SKILL.md",
             "preserve until the updated dorv binary is installed\n");
  // A managed grind copy where it does not belong, and a retired one in a target not present.
  home.write(codex / "grind" / "SKILL.md", "<!-- managed-by: dorv -->\n");
  // Both files of the Codex grind copy carry a marker, in Markdown and in YAML comment form, so
  // the whole folder can go.
  home.write(codex / "grind" / "agents" / "openai.yaml", "# managed-by: dorv\n");
  home.write(home.path() / ".gemini" / "config" / "skills" / "dorv-pr" / "SKILL.md",
             "<!-- managed-by: dorv -->\n");
  // Without a marker this file is the user's, so it stays although its name is one of the embedded
  // skills.
  home.write(home.path() / ".agents" / "skills" / "dorv-edit" / "SKILL.md", "mine\n");
  auto got = install_embedded_skills(home.path());
  ASSERT_TRUE(got);
  // With both harnesses present, index 0 is the Claude target.
  const auto& c = (*got)[0].second;
  EXPECT_NE(std::find(c.unchanged.begin(), c.unchanged.end(), "dorv-review"), c.unchanged.end());
  // Sorted first, so the test does not depend on the order in which the installer reports names.
  EXPECT_EQ(sorted(c.updated), (std::vector<std::string>{"dorv-edit", "dorv-git"}));
  EXPECT_EQ(c.conflicts, (std::vector<std::string>{"grind"}));
  EXPECT_EQ(test::slurp(claude / "grind" / "SKILL.md"), "my own grind\n");
  EXPECT_FALSE(fs::exists(codex / "grind"));
  EXPECT_FALSE(fs::exists(home.path() / ".gemini" / "config" / "skills" / "dorv-pr" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(home.path() / ".agents" / "skills" / "dorv-edit" / "SKILL.md"));
  // A preserve-marked file is rewritten by an install but never removed by pruning.
  home.write(claude / "dorv-pr" / "SKILL.md",
             "preserve until the updated dorv binary is installed\n");
  auto pruned = prune_retired_skills(home.path());
  // The list of kept names holds just this one: neither the user's grind nor the unmarked
  // dorv-edit under `.agents` is reported.
  EXPECT_EQ(pruned.kept, (std::vector<std::string>{"dorv-pr"}));
}

TEST(BuiltinSkills, AntigravityTargetsAndSubsets) {
  test::TempHome home;
  // Presence is judged by `.gemini/antigravity`, while the skills are written to
  // `.gemini/config/skills`.
  fs::create_directories(home.path() / ".gemini" / "antigravity");
  auto one = install_skills_for_harness(home.path(), 2);
  // Two layers are checked: the call succeeded, and it holds a report. An absent harness gives
  // success with no report, as the last line of this test shows for Codex.
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE(fs::exists(home.path() / ".gemini" / "config" / "skills" / "video-use" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(home.path() / ".gemini" / "config" / "skills" / "dorv-computer-use"));
  test::TempDir overlay;
  auto sub = install_antigravity_skills(overlay.path(), {"video-use"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->created, (std::vector<std::string>{"video-use"}));
  // An empty list installs nothing; it does not stand for all skills.
  EXPECT_TRUE(install_antigravity_skills(overlay.path(), {})->created.empty());
  EXPECT_FALSE(*install_skills_for_harness(home.path(), 1));  // Codex is not present
}

}  // namespace
}  // namespace dorv::skills
