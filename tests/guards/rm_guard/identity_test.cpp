// The rm shim identity of a session: the `rm` PATH finds must be the session's shim, and the shim
// this version's executable (a hard link of its image, or a copy with the same bytes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guards/rm_identity.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::rm_identity::check_rm_shim_environment;
using dorv::rm_identity::shim_identity_problem;
using dorv::test::ScopedEnv;

struct Version {
  dorv::test::TempDir tmp{"rm-identity"};
  fs::path version = tmp.path() / "versions" / "v1", shim = version / "rm-shim",
           image = version / "image" / "dorv", other = tmp.path() / "bin";
  Version() {
    dorv::test::write_file(image, "#!/bin/sh\necho image\n");
    ::chmod(image.c_str(), 0755);
    fs::create_directories(shim);
    fs::create_hard_link(image, shim / "rm");
    dorv::test::write_file(other / "rm", "#!/bin/sh\n");
    ::chmod((other / "rm").c_str(), 0755);
  }
};

TEST(RmShimIdentity, ThePathsFirstRmMustBeThisVersionsShim) {
  Version v;
  const std::string shim = v.shim.string(), other = v.other.string();
  EXPECT_EQ(shim_identity_problem(shim + ":" + other, v.shim), std::nullopt);
  auto behind = shim_identity_problem(other + ":" + shim, v.shim);
  ASSERT_TRUE(behind);
  EXPECT_EQ(*behind, "`rm` on PATH is " + other + "/rm, not the session's rm shim in " + shim +
                         ", so a deletion would bypass the rm guard; put " + shim +
                         " first on PATH again");
  EXPECT_TRUE(shim_identity_problem("", v.shim)->starts_with("`rm` on PATH is missing"));
  EXPECT_TRUE(shim_identity_problem(shim, v.tmp.path() / "gone")
                  ->starts_with("the session's rm shim folder "));
  EXPECT_TRUE(shim_identity_problem(shim, "rm-shim")->starts_with("the session's rm shim folder"));

  // A copy with the image's bytes is the shim; the same size with other bytes is not.
  fs::remove(v.shim / "rm");
  fs::copy_file(v.image, v.shim / "rm");
  ::chmod((v.shim / "rm").c_str(), 0755);
  EXPECT_EQ(shim_identity_problem(shim, v.shim), std::nullopt);
  dorv::test::write_file(v.shim / "rm", "#!/bin/sh\necho other\n");
  EXPECT_EQ(*shim_identity_problem(shim, v.shim),
            "the rm shim " + shim + "/rm is not this dorv version's executable " +
                v.image.string() + "; start the session again");
}

TEST(RmShimIdentity, OnlyDeletionsOfASessionWithAShimAreChecked) {
  Version v;
  const std::string broken = v.other.string() + ":" + v.shim.string();
  auto parse = [](const std::string& text) {
    return dorv::block_bad_cmd_rm_override::parse_command_with_home(
        text, dorv::shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  };
  ScopedEnv skip("DORV_SKIP_RM_IDENTITY", std::nullopt);
  {
    ScopedEnv none("DORV_RM_SHIM_DIR", std::nullopt);
    EXPECT_EQ(check_rm_shim_environment("rm -rf x", parse("rm -rf x"), broken), std::nullopt);
  }
  ScopedEnv dir("DORV_RM_SHIM_DIR", v.shim.string());
  for (const std::string c : {"rm -rf x", "ls | xargs rm", "find . -delete", "sudo unlink a"})
    EXPECT_TRUE(check_rm_shim_environment(c, parse(c), broken)) << c;
  for (const std::string c : {"ls -la", "echo rm", "git rm --cached a"})
    EXPECT_EQ(check_rm_shim_environment(c, parse(c), broken), std::nullopt) << c;
  EXPECT_EQ(check_rm_shim_environment("rm x", parse("rm x"), v.shim.string()), std::nullopt);
  // Any value of the switch, "0" too, turns the check off.
  ScopedEnv off("DORV_SKIP_RM_IDENTITY", "0");
  EXPECT_EQ(check_rm_shim_environment("rm -rf x", parse("rm -rf x"), broken), std::nullopt);
}

// A launch that could not install the shim says so: every deletion is refused with the cause,
// other commands run, and the switch still turns the check off.
TEST(RmShimIdentity, AFailedInstallationRefusesDeletions) {
  auto parse = [](const std::string& text) {
    return dorv::block_bad_cmd_rm_override::parse_command_with_home(
        text, dorv::shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  };
  ScopedEnv skip("DORV_SKIP_RM_IDENTITY", std::nullopt);
  ScopedEnv none("DORV_RM_SHIM_DIR", std::nullopt);
  ScopedEnv failed("DORV_RM_SHIM_FAILED", "disk full");
  for (const std::string c : {"rm -rf x", "find . -delete", "ls | xargs rm"})
    EXPECT_EQ(check_rm_shim_environment(c, parse(c), "/usr/bin"),
              "the session's rm shim could not be installed (disk full), so a deletion would "
              "bypass the rm guard; start the session again")
        << c;
  EXPECT_EQ(check_rm_shim_environment("ls -la", parse("ls -la"), "/usr/bin"), std::nullopt);
  {
    ScopedEnv empty("DORV_RM_SHIM_FAILED", "");
    EXPECT_EQ(check_rm_shim_environment("rm x", parse("rm x"), "/usr/bin"), std::nullopt);
  }
  ScopedEnv off("DORV_SKIP_RM_IDENTITY", "1");
  EXPECT_EQ(check_rm_shim_environment("rm x", parse("rm x"), "/usr/bin"), std::nullopt);
}

}  // namespace
