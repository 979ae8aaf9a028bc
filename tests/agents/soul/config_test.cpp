#include "agents/soul/config.hpp"

#include <gtest/gtest.h>

#include "agents/soul/remote_org.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

namespace fs = std::filesystem;
using remote_org::CheckoutRemote;

TEST(SoulsConfigFile, ReadWriteAndDefaults) {
  test::TempHome home;
  auto missing = load_souls_config(home.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->auto_discover_github_org);  // discovery is opt-in
  home.write(souls_config_path(home.path()), "{}");
  auto empty = load_souls_config(home.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_FALSE(empty->default_binding);
  home.write(souls_config_path(home.path()), R"({"orgs":{"a":{"source":"s","kind":"git"}}})");
  auto no_time = load_souls_config(home.path());
  ASSERT_FALSE(no_time);
  EXPECT_NE(no_time.error().message().find("missing field `updated_at`"), std::string::npos);
  EXPECT_TRUE(
      no_time.error().message().starts_with("invalid " + souls_config_path(home.path()).string()));

  SoulsConfig c;
  c.default_binding = SoulBinding{"/x", SoulSourceKind::local_dir, std::nullopt, 7};
  c.orgs["b"] = SoulBinding{"https://h/b.git", SoulSourceKind::git, std::string("main"), 8};
  ASSERT_TRUE(save_souls_config(home.path(), c));
  EXPECT_EQ(home.read(souls_config_path(home.path())),
            "{\n  \"version\": 1,\n  \"auto_discover_github_org\": false,\n  \"default\": {\n"
            "    \"source\": \"/x\",\n    \"kind\": \"local_dir\",\n    \"updated_at\": 7\n  },\n"
            "  \"orgs\": {\n    \"b\": {\n      \"source\": \"https://h/b.git\",\n"
            "      \"kind\": \"git\",\n      \"git_ref\": \"main\",\n      \"updated_at\": 8\n"
            "    }\n  }\n}\n");
  auto back = load_souls_config(home.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->orgs.at("b"), c.orgs.at("b"));
}

TEST(SoulOrgs, SwitchAndAddresses) {
  SoulsConfig c;
  c.auto_discover_github_org = false;
  for (auto [value, on] : {std::pair{" Yes ", true}, std::pair{"2", false}, std::pair{"", false}}) {
    test::ScopedEnv env("DORV_SOUL_AUTO_ORG", std::string(value));
    EXPECT_EQ(remote_org::auto_org_enabled(c), on) << value;
  }
  test::ScopedEnv raw("DORV_SOUL_GITHUB_RAW_BASE", std::nullopt);
  test::ScopedEnv git("DORV_SOUL_GITHUB_GIT_BASE", std::nullopt);
  EXPECT_EQ(*remote_org::org_soul_git_url("ACME"), "https://github.com/acme/.github");
  {
    test::ScopedEnv r("DORV_SOUL_GITHUB_RAW_BASE", "http://127.0.0.1:9/raw///");
    EXPECT_EQ(*remote_org::org_soul_raw_url("Acme"),
              "http://127.0.0.1:9/raw/acme/.github/HEAD/SOUL.md");
    EXPECT_FALSE(*remote_org::org_soul_git_url("acme"));
    test::ScopedEnv g("DORV_SOUL_GITHUB_GIT_BASE", "http://127.0.0.1:9/git/");
    EXPECT_EQ(**remote_org::org_soul_git_url("acme"), "http://127.0.0.1:9/git/acme/.github");
  }
  const std::vector<std::pair<std::string, std::string>> names = {
      {"  Acme-HQ ", "acme-hq"},
      {"a..b", "invalid org name `a..b`: use letters, digits, `-`, `_`, or `.`"},
      {".a", "invalid org name `.a`: must start with a letter or digit"},
      {std::string(101, 'a'), "org name must be 1..=100 characters"},
      {"", "org name must be 1..=100 characters"},
      {"a b", "invalid org name `a b`: use letters, digits, `-`, `_`, or `.`"}};
  for (const auto& [in, want] : names) {
    auto r = remote_org::validate_org_name(in);
    EXPECT_EQ(r ? *r : r.error().message(), want) << in;
  }
}

TEST(SoulOrgs, RemotesAndCheckouts) {
  EXPECT_EQ(remote_org::parse_remote_url("https://H/Acme/Widgets.git"),
            (CheckoutRemote{"h", "acme", "Widgets"}));
  EXPECT_EQ(remote_org::parse_remote_url("git@myhost:acme/tools"),
            (CheckoutRemote{"myhost", "acme", "tools"}));
  EXPECT_EQ(remote_org::parse_remote_url("ssh://git@myhost:22/acme/tools.git"),
            (CheckoutRemote{"myhost", "acme", "tools"}));
  for (std::string bad : {"C:\\repos\\thing", "..\\thing", "https://h/acme", "https://h"})
    EXPECT_FALSE(remote_org::parse_remote_url(bad)) << bad;
  EXPECT_EQ(remote_org::read_origin_url("[core]\n\turl = nope\n# url = x\n[Remote \"Origin\"]\n"
                                        "; url = commented\n  URL = \"https://h/a/b\"\n"),
            "https://h/a/b");
  EXPECT_FALSE(remote_org::read_origin_url("[remote \"upstream\"]\nurl = https://h/a/b\n"));

  test::TempDir d;
  auto main_git = d.path() / "main" / ".git";
  fs::create_directories(main_git / "worktrees" / "wt");
  std::ofstream(main_git / "config")
      << "[remote \"origin\"]\n\turl = https://github.com/Acme/w.git\n";
  fs::create_directories(d.path() / "wt" / "sub");
  std::ofstream(d.path() / "wt" / ".git")
      << "gitdir: " << (main_git / "worktrees" / "wt").string() << "\n";
  std::ofstream(main_git / "worktrees" / "wt" / "commondir") << "../..\n";
  EXPECT_EQ(remote_org::detect_checkout_github_org(d.path() / "wt" / "sub"),
            (CheckoutRemote{"github.com", "acme", "w"}));
  // A .git file without gitdir ends the search even inside a proper checkout.
  fs::create_directories(d.path() / "main" / "inner");
  std::ofstream(d.path() / "main" / "inner" / ".git") << "nothing\n";
  EXPECT_FALSE(remote_org::detect_checkout_github_org(d.path() / "main" / "inner"));
}

}  // namespace
}  // namespace dorv::soul
