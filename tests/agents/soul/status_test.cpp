#include "agents/soul/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/soul/cache.hpp"
#include "agents/soul/remote_org.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

TEST(SoulStatus, ConfiguredAndDiscoveredRows) {
  test::TempHome home;
  auto empty = collect_soul_status(home.path());
  EXPECT_EQ(empty.dump(), R"({"auto_discover_github_org":false})");

  // Cached organisation souls: acme from discovery, beta configured under its own source.
  for (std::string org : {"acme", "beta"}) {
    auto src = *remote_org::default_org_git_url(org);
    ASSERT_TRUE(cache::commit_fetched_body(home.path(), {src, SoulSourceKind::git, std::nullopt, 0},
                                           "# " + org + "\n", std::nullopt));
  }
  // An entry from a custom clone base is not a discovered organisation.
  ASSERT_TRUE(cache::commit_fetched_body(
      home.path(), {"http://mirror/acme/.github", SoulSourceKind::git, std::nullopt, 0}, "# m\n",
      std::nullopt));
  SoulsConfig c;
  c.default_binding = SoulBinding{"https://h/team/soul.git/", SoulSourceKind::git, std::nullopt, 1};
  c.orgs["beta"] =
      SoulBinding{*remote_org::default_org_git_url("beta"), SoulSourceKind::git, std::nullopt, 1};
  ASSERT_TRUE(save_souls_config(home.path(), c));
  auto s = collect_soul_status(home.path());
  EXPECT_EQ(s["default"]["name"], "soul.git");  // nothing cached: the last segment, kept whole
  EXPECT_TRUE(s["default"]["stale"]);
  EXPECT_FALSE(s["default"].contains("soul_path"));
  ASSERT_EQ(s["orgs"].size(), 1u);
  EXPECT_FALSE(s["orgs"][0]["stale"]);
  EXPECT_TRUE(s["orgs"][0].contains("soul_path"));
  ASSERT_EQ(s["cached_auto_orgs"].size(), 1u);
  EXPECT_EQ(s["cached_auto_orgs"][0]["scope"], "org:acme");
  EXPECT_EQ(s["cached_auto_orgs"][0]["name"], "acme soul");
  EXPECT_TRUE(s["cached_auto_orgs"][0]["auto_discovered"]);
}

}  // namespace
}  // namespace dorv::soul
