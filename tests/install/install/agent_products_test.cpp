#include <gtest/gtest.h>

#include "install/install/agent_products.hpp"

TEST(AgentProducts, LookupNamesAndAddresses) {
  using namespace dorv::install::configure;
  EXPECT_EQ(find_agent_product("QUORIX")->edition, "quorix-slim");
  for (auto miss : {"", "quorix ", "quorix-slim"}) EXPECT_FALSE(find_agent_product(miss)) << miss;
  auto orbek = *find_agent_product("orbek");
  auto quorix = *find_agent_product("quorix");
  EXPECT_EQ(orbek.home_var, quorix.home_var);
  EXPECT_EQ(orbek.home_dir, quorix.home_dir);
  EXPECT_EQ(agent_product_names(), "quorix, orbek");
  EXPECT_EQ(agent_product_installer_url(orbek, "v1"),
            "https://raw.githubusercontent.com/orbek-hq/orbek/v1/scripts/install.sh");
  EXPECT_EQ(installer_command("/tmp/i.sh"), (std::vector<std::string>{"bash", "/tmp/i.sh"}));
  auto env = installer_environment_from(
      quorix, {{"A", "1"}, {"QUORIX_SLIM_DIR", "x"}, {"quorix_slim_dir", "y"}, {"B", "2"}});
  EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{
                     {"A", "1"}, {"quorix_slim_dir", "y"}, {"B", "2"}}));
  EXPECT_EQ(openai_base_url("https://h/anthropic//"), "https://h/v1");
  EXPECT_EQ(openai_base_url("https://h/Anthropic"), "https://h/Anthropic/v1");
  EXPECT_EQ(openai_base_url("https://h/anthropic/"), "https://h/v1");
}
