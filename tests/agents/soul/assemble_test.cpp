#include "agents/soul/assemble.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

namespace fs = std::filesystem;

const auto put = dorv::test::write_file;

void skill(const fs::path& root, const std::string& slug, const std::string& body) {
  put(root / "skills" / slug / "SKILL.md", "---\nname: " + slug + "\n---\n" + body + "\n");
}

SoulBinding local(const fs::path& p) {
  return SoulBinding{p.string(), SoulSourceKind::local_dir, std::nullopt, 1};
}

TEST(SoulAssembly, DefaultThenOrganisationLaterWinsBySlug) {
  test::TempHome home;
  test::TempDir mine, team;
  put(mine.path() / "SOUL.md", "# mine");
  put(team.path() / "SOUL.md", "# team");
  skill(mine.path(), "Review", "mine");
  skill(mine.path(), "notes", "mine");
  skill(team.path(), "review", "team");
  SoulsConfig config;
  config.default_binding = local(mine.path());
  config.orgs["acme"] = local(team.path());
  remote_org::CheckoutRemote remote{"github.com", "acme", "widgets"};
  auto b = assemble_session_soul(home.path(), config, remote, true, false);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->layers.size(), 2u);
  EXPECT_FALSE(b->layers[0].org);
  EXPECT_EQ(b->layers[1].org, "acme");
  ASSERT_EQ(b->skills.size(), 2u);
  EXPECT_EQ(b->skills[0].slug, "notes");
  EXPECT_EQ(b->skills[1].slug, "review");
  EXPECT_NE(test::slurp(*b->skills_dir / "review" / "SKILL.md").find("team"), std::string::npos);

  auto env = soul_env_vars(*b);
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"DORV_SOUL_PATH",
                                                         (team.path() / "SOUL.md").string()}));
  EXPECT_EQ(env[3].second, "acme");
  EXPECT_EQ(env[4].second, b->skills_dir->string());
  auto prompt = render_soul_prompt(*b);
  EXPECT_EQ(prompt, "Active soul: read " + (mine.path() / "SOUL.md").string() + " + [org:acme] " +
                        (team.path() / "SOUL.md").string() +
                        " at session start and follow its persona, values, and boundaries. Extra "
                        "soul skills in " +
                        b->skills_dir->string() + ": notes, review.");
  auto notice = format_soul_active_notice(*b, false);
  EXPECT_TRUE(notice.starts_with("[dorv] soul active: "));
  EXPECT_NE(notice.find(" | "), std::string::npos);
  EXPECT_TRUE(notice.ends_with(" (+2 skills: notes, review)"));
  auto summary = summarize_session_soul(*b);
  EXPECT_EQ(summary.layers[1].scope, "org:acme");
  EXPECT_EQ(summary.layers[0].skill_count, 2u);
  EXPECT_EQ(summary.skills, (std::vector<std::string>{"notes", "review"}));
  EXPECT_EQ(format_soul_banner(summary),
            "soul: " + team.path().filename().string() + " [org:acme] \xC2\xB7 +2 skills");
}

TEST(SoulAssembly, DiscoveryNeedsTheSwitchAndTheGithubHost) {
  test::TempHome home;
  // The organisation's soul is cached as an auto-discovered one would be.
  const auto source = *remote_org::default_org_git_url("acme");
  ASSERT_TRUE(cache::commit_fetched_body(home.path(),
                                         SoulBinding{source, SoulSourceKind::git, std::nullopt, 0},
                                         "# Acme\n", std::nullopt));
  SoulsConfig config;
  remote_org::CheckoutRemote gh{"github.com", "acme", "w"};
  EXPECT_FALSE(assemble_session_soul(home.path(), config, gh, true, false));
  auto on = assemble_session_soul(home.path(), config, gh, true, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->layers[0].auto_discovered);
  EXPECT_TRUE(format_soul_active_notice(*on, false)
                  .ends_with(" (disable: dorv set-soul --auto-org false)"));
  remote_org::CheckoutRemote other{"gitlab.com", "acme", "w"};
  EXPECT_FALSE(assemble_session_soul(home.path(), config, other, true, true));
  // A binding for the organisation (even one never fetched) rules discovery out.
  config.orgs["acme"] = SoulBinding{"https://h/never.git", SoulSourceKind::git, std::nullopt, 1};
  EXPECT_FALSE(assemble_session_soul(home.path(), config, gh, true, true));
}

TEST(SoulAssembly, LaunchResolutionSaysDiscoveryIsOffOnce) {
  test::TempHome home;
  test::TempDir checkout;
  put(checkout.path() / ".git" / "config",
      "[remote \"origin\"]\n\turl = git@github.com:Acme/widgets.git\n");
  test::ScopedEnv no_env("DORV_SOUL_AUTO_ORG", std::nullopt);
  auto first = resolve_launch_soul(home.path(), checkout.path(), true);
  EXPECT_FALSE(first.bundle);
  ASSERT_TRUE(first.hint);
  EXPECT_NE(first.hint->find("dorv set-soul --auto-org true"), std::string::npos);
  EXPECT_FALSE(resolve_launch_soul(home.path(), checkout.path(), true).hint);
}

TEST(SoulLines, PromptAndNoticeLimits) {
  test::TempHome home;
  test::TempDir mine;
  put(mine.path() / "SOUL.md", "# mine");
  for (int i = 0; i < 9; ++i) skill(mine.path(), "s" + std::to_string(i), "x");
  SoulsConfig config;
  config.default_binding = local(mine.path());
  auto b = assemble_session_soul(home.path(), config, std::nullopt, true, false);
  ASSERT_TRUE(b);
  auto prompt = render_soul_prompt(*b);
  EXPECT_NE(prompt.find("s7 (+1 more)."), std::string::npos) << prompt;
  EXPECT_TRUE(format_soul_active_notice(*b, false).ends_with("s5, +3 more)"));
  EXPECT_EQ(soul_env_vars(*b).size(), 4u);
  // A very long path is cut to exactly 400 characters.
  b->layers[0].soul.soul_path = "/" + std::string(500, 'p');
  auto cut = render_soul_prompt(*b);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_TRUE(cut.ends_with("..."));
  // White space inside a path shows as one blank, yet the variable keeps it.
  b->layers[0].soul.soul_path = "/a\tb\nc/SOUL.md";
  EXPECT_NE(render_soul_prompt(*b).find("/a b c/SOUL.md"), std::string::npos);
  EXPECT_EQ(soul_env_vars(*b)[0].second, "/a\tb\nc/SOUL.md");
  EXPECT_EQ(format_soul_banner({}), "soul active");
}

TEST(SoulSwitch, NoSoulVariable) {
  for (auto [value, off] : {std::pair{" TRUE ", true}, std::pair{"yes", true},
                            std::pair{"on", false}, std::pair{"0", false}, std::pair{"", false}}) {
    test::ScopedEnv env("DORV_NO_SOUL", std::string(value));
    EXPECT_EQ(soul_disabled_by_env(), off) << value;
  }
}

}  // namespace
}  // namespace dorv::soul
