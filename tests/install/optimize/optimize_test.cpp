#include "install/optimize/optimize.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::optimize {
namespace {

namespace fs = std::filesystem;

TEST(Optimize, DirectiveKeepsOtherMembersAndRefusesNonObjects) {
  auto t = with_rust_directive(R"({"a":1,"optimize":{"x":2,"rust":{"wendl_version":"9"}}})", true,
                               false);
  ASSERT_TRUE(t);
  EXPECT_EQ(nlohmann::ordered_json::parse(*t).dump(),
            R"({"a":1,"optimize":{"x":2,"rust":{"use_wendl_shims":true,"install_wendl":false}}})");
  EXPECT_TRUE(with_rust_directive("  \n", true, true));
  for (auto bad : {"[1,2]", "\"text\"", "{broken", R"({"optimize":[1]})"})
    EXPECT_FALSE(with_rust_directive(bad, true, true)) << bad;
}

TEST(Optimize, GitignoreKeepsTheSettingsFileTracked) {
  EXPECT_EQ(unignored_gitignore(""), "# dorv project settings\n!.dorv/\n!.dorv/settings.json\n");
  EXPECT_EQ(unignored_gitignore("target\n.dorv/\n"),
            "target\n.dorv/*\n\n# dorv project settings\n!.dorv/\n!.dorv/settings.json\n");
  const std::string done = "x\n!.dorv/\n!/.dorv/settings.json\n";
  EXPECT_EQ(unignored_gitignore(done), done);
  EXPECT_EQ(ignored_version_pin(" 0.7.40 "), "0.7.40");
  EXPECT_EQ(ignored_version_pin("LATEST"), std::nullopt);
}

class OptimizeRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = t_.path() / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(std::system(("git -C '" + repo_.string() + "' init -q").c_str()), 0);
    test::write_file(repo_ / "Cargo.toml", "[package]\nname = \"x\"\n");
    test::write_file(repo_ / ".gitignore", ".dorv\n");
    old_ = fs::current_path();
    fs::current_path(repo_);
  }
  void TearDown() override { fs::current_path(old_); }
  void fake_uv(const std::string& body) {
    const auto uv = t_.path() / "bin" / "uv";
    test::write_file(
        uv, "#!/bin/sh\necho \"$@\" >> '" + (t_.path() / "uv.log").string() + "'\n" + body + "\n");
    ::chmod(uv.c_str(), 0755);
  }
  test::TempDir t_;
  fs::path repo_, old_;
};

TEST_F(OptimizeRepo, WritesStagesAndInstallsThePinnedWendl) {
  fake_uv("exit 0");
  test::ScopedEnv path("PATH", (t_.path() / "bin").string() + ":/usr/bin:/bin");
  Request r;
  r.repo = true;
  EXPECT_EQ(run_optimize(r), 0);
  auto doc = nlohmann::json::parse(test::slurp(repo_ / ".dorv/settings.json"));
  EXPECT_EQ(doc["optimize"]["rust"]["install_wendl"], true);
  EXPECT_NE(test::slurp(repo_ / ".gitignore").find("!.dorv/settings.json"), std::string::npos);
  EXPECT_EQ(test::slurp(t_.path() / "uv.log"), "tool install --force wendl==0.7.55\n");
  FILE* p = ::popen(("git -C '" + repo_.string() + "' diff --cached --name-only").c_str(), "r");
  char buf[256] = {};
  std::string staged;
  while (std::fgets(buf, sizeof buf, p)) staged += buf;
  ::pclose(p);
  EXPECT_NE(staged.find(".dorv/settings.json"), std::string::npos) << staged;
}

TEST_F(OptimizeRepo, InstallFailuresAndHangsAreReported) {
  test::ScopedEnv path("PATH", (t_.path() / "bin").string() + ":/usr/bin:/bin");
  Request r;
  r.repo = true;
  fake_uv("exit 3");
  EXPECT_EQ(run_optimize(r), 1);
  fake_uv("sleep 60");
  r.install_limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_optimize(r), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST_F(OptimizeRepo, ANonObjectSettingsFileIsNeverReplaced) {
  test::write_file(repo_ / ".dorv/settings.json", "[\"mine\"]\n");
  Request r;
  r.repo = true;
  r.install_wendl = false;
  EXPECT_EQ(run_optimize(r), 1);
  EXPECT_EQ(test::slurp(repo_ / ".dorv/settings.json"), "[\"mine\"]\n");
}

}  // namespace
}  // namespace dorv::optimize
