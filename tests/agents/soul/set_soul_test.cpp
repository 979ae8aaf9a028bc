#include "agents/soul/set_soul.hpp"

#include <gtest/gtest.h>

#include "agents/soul/config.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

namespace fs = std::filesystem;

struct Run {
  bool ok;
  std::string out;
  std::string error;
};

Run run(const fs::path& home, const fs::path& cwd, const cli::SetSoulArgs& a) {
  std::string out;
  auto r = run_set_soul(home, cwd, a, out);
  return {r.has_value(), out, r ? "" : r.error().message()};
}

TEST(SetSoul, ActionsInOrder) {
  test::TempHome home;
  test::TempDir work;
  home.write(work.path() / "me" / "SOUL.md", "# me");
  home.write(work.path() / "me" / "skills" / "a" / "SKILL.md", "---\nname: A\n---\n");

  cli::SetSoulArgs none;
  auto fresh = run(home.path(), work.path(), none);
  EXPECT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.out,
            "[dorv] no soul configured. Set one with `dorv set-soul <url-or-path>` or "
            "`dorv set-soul --org <github-org>`.\n");

  cli::SetSoulArgs set;
  set.source = "me";
  auto s = run(home.path(), work.path(), set);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.out, "[dorv] set default soul: me (" + (fs::canonical(work.path()) / "me").string() +
                       ") -> " + (fs::canonical(work.path()) / "me" / "SOUL.md").string() +
                       " (+1 skills: a)\n");

  // A set whose fetch fails leaves souls.json exactly as it was.
  const auto before = test::slurp(souls_config_path(home.path()));
  cli::SetSoulArgs broken;
  broken.source = "http://127.0.0.1:1/x.md";
  broken.org = "Acme";
  auto b = run(home.path(), work.path(), broken);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.error.starts_with("HTTP fetch failed for `http://127.0.0.1:1/x.md`")) << b.error;
  EXPECT_EQ(test::slurp(souls_config_path(home.path())), before);
  cli::SetSoulArgs bad_org = broken;
  bad_org.org = "-x";
  EXPECT_EQ(run(home.path(), work.path(), bad_org).error,
            "invalid org name `-x`: must start with a letter or digit");

  // --auto-org wins over --refresh; it is the only action run.
  cli::SetSoulArgs auto_org;
  auto_org.auto_org = true;
  auto_org.refresh = true;
  auto_org.json = true;
  EXPECT_EQ(run(home.path(), work.path(), auto_org).out, "{\"auto_discover_github_org\":true}\n");
  EXPECT_TRUE(load_souls_config(home.path())->auto_discover_github_org);

  cli::SetSoulArgs refresh;
  refresh.refresh = true;
  auto r = run(home.path(), work.path(), refresh);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out.starts_with("[dorv] refreshed default (me) -> "));
  refresh.org = "acme";
  EXPECT_EQ(run(home.path(), work.path(), refresh).error, "no soul configured for org `acme`");

  cli::SetSoulArgs clear;
  clear.clear = true;
  EXPECT_EQ(run(home.path(), work.path(), clear).out, "[dorv] cleared default soul\n");
  EXPECT_EQ(run(home.path(), work.path(), clear).out, "[dorv] no default soul configured\n");
  clear.org = "ACME";
  clear.json = true;
  EXPECT_EQ(run(home.path(), work.path(), clear).out, "{\"cleared\":false,\"org\":\"acme\"}\n");
  cli::SetSoulArgs refresh_all;
  refresh_all.refresh = true;
  EXPECT_EQ(run(home.path(), work.path(), refresh_all).error,
            "no souls configured; run `dorv set-soul <url-or-path>` first");

  home.write(souls_config_path(home.path()), "{\"version\":");
  auto broken_file = run(home.path(), work.path(), none);
  EXPECT_TRUE(broken_file.error.starts_with("load souls config: invalid ")) << broken_file.error;
}

}  // namespace
}  // namespace dorv::soul
