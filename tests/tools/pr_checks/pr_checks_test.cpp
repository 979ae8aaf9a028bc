#include "tools/pr_check_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/temp_dir.hpp"
#include "vantor_api/sha256.hpp"

namespace fs = std::filesystem;
using namespace dorv::pr_checks;

TEST(PrChecks, ReceiptPathHashesRootTreeAndCommands) {
  std::string material = std::string("dorv-pr-checks-v1") + '\0' + "/r" + '\0' + "abc" + '\0' +
                         "make test" + '\0' + "lint";
  EXPECT_EQ(
      receipt_path("/state", "/r", "abc", {"make test", "lint"}),
      fs::path("/state/pr-checks") / (vantor_api::hash::sha256::hash_hex(material) + ".json"));
  EXPECT_NE(receipt_path("/state", "/r", "abc", {"make test"}),
            receipt_path("/state", "/r", "abd", {"make test"}));
}

TEST(PrChecks, ConfigLayersAndRepository) {
  dorv::test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  dorv::test::ScopedEnv home("HOME", (root / "home").string());
  fs::create_directories(root / ".dorv");
  fs::create_directories(root / "home" / ".dorv");
  EXPECT_FALSE(*load_pr_checks_config(root));
  std::ofstream(root / "home" / ".dorv" / "settings.json")
      << R"({"pr_checks":{"commands":["home"],"enabled":false}})";
  std::ofstream(root / ".dorv" / "settings.json")
      << R"({"pr_checks":{"commands":["repo", "two"]}})";
  std::ofstream(root / ".dorv" / "settings.local.json") << R"({"pr_checks":{"commands":[]}})";
  auto cfg = load_pr_checks_config(root);
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->commands, (std::vector<std::string>{"repo", "two"}));
  EXPECT_FALSE((*cfg)->enabled);
  std::ofstream(root / ".dorv" / "settings.local.json") << "{broken";
  auto bad = load_pr_checks_config(root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot parse " +
                                                (root / ".dorv" / "settings.local.json").string()));

  EXPECT_FALSE(repo_root_and_tree(root));
  std::string init = "cd '" + root.string() +
                     "' && git init -q . && git -c user.email=t@t -c user.name=t commit -q "
                     "--allow-empty -m x";
  ASSERT_EQ(std::system(init.c_str()), 0);
  fs::create_directories(root / "sub");
  auto rt = repo_root_and_tree(root / "sub");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->first, root);
  EXPECT_EQ(rt->second.size(), 40u);
}
