// The launch's rm identity step: the session shims' variables when they install, the cause for
// the hook when they do not, and nothing that would let a deletion past a missing shim.
#include <gtest/gtest.h>

#include <map>

#include "main/main/rm_identity_step.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::test::ScopedEnv;

std::map<std::string, std::optional<std::string>> last_values(const dorv::main::EnvChanges& env) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [k, v] : env) out[k] = v;
  return out;
}

struct Scene {
  dorv::test::TempDir tmp{"rm-identity-step"};
  fs::path home = tmp.path() / "home", repo = tmp.path() / "repo";
  // A small stand-in of the main executable: the version image copies it.
  fs::path exe = tmp.path() / "bin" / "dorv";
  Scene() {
    dorv::test::write_file(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(home);
    fs::create_directories(repo);
  }
};

TEST(RmIdentityStep, InstalledShimsAreAnnouncedAndAFailureIsHandedToTheHook) {
  Scene s;
  ScopedEnv skip("DORV_SKIP_RM_IDENTITY", std::nullopt);
  ScopedEnv stale("DORV_RM_SHIM_FAILED", "left over");
  auto ok = last_values(dorv::main::ensure_rm_identity(s.repo, s.home, s.exe, "/usr/bin:/bin"));
  ASSERT_TRUE(ok.count("DORV_RM_SHIM_DIR"));
  ASSERT_TRUE(ok["DORV_RM_SHIM_DIR"]);
  const fs::path shim_dir = *ok["DORV_RM_SHIM_DIR"];
  EXPECT_TRUE(fs::exists(shim_dir / "rm")) << shim_dir;
  EXPECT_TRUE(ok["PATH"] && ok["PATH"]->starts_with(shim_dir.string() + ":")) << *ok["PATH"];
  ASSERT_TRUE(ok.count("DORV_RM_SHIM_FAILED"));
  EXPECT_EQ(ok["DORV_RM_SHIM_FAILED"], std::nullopt) << "a working install clears an old cause";
  EXPECT_FALSE(ok.count("DORV_SKIP_RM_IDENTITY"));

  // An alias of the executable, no home, no executable: the shims are not there, the hook is told.
  const fs::path alias = s.tmp.path() / "bin" / "claude-wrapper";
  fs::copy_file(s.exe, alias);
  struct Case {
    std::optional<fs::path> home;
    fs::path exe;
    std::string cause;
  };
  for (const auto& c : {Case{s.home, alias, alias.string() + " is not the dorv executable"},
                        Case{std::nullopt, s.exe, "home directory unavailable"},
                        Case{s.home, fs::path(), "the running executable is unknown"}}) {
    testing::internal::CaptureStderr();
    auto failed = last_values(dorv::main::ensure_rm_identity(s.repo, c.home, c.exe, "/usr/bin"));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed["DORV_RM_SHIM_FAILED"], c.cause);
    EXPECT_FALSE(failed.count("DORV_RM_SHIM_DIR")) << c.cause;
    EXPECT_NE(
        err.find("[dorv rm shim] installation failed; shell identity guard will deny: " + c.cause),
        std::string::npos)
        << err;
  }

  // Switched off by the user, the failure is still printed but nothing is refused.
  ScopedEnv off("DORV_SKIP_RM_IDENTITY", "0");
  testing::internal::CaptureStderr();
  auto skipped = last_values(dorv::main::ensure_rm_identity(s.repo, std::nullopt, s.exe, ""));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skipped.count("DORV_RM_SHIM_FAILED"));
  EXPECT_EQ(skipped["DORV_RM_SHIM_FAILED"], std::nullopt);
}

// In dorv's own build tree the check is relaxed for the agent, with its note, and a failed
// install then refuses nothing.
TEST(RmIdentityStep, OwnSourceTreeRelaxesTheCheck) {
  Scene s;
  ScopedEnv skip("DORV_SKIP_RM_IDENTITY", std::nullopt);
  dorv::test::write_file(s.repo / "CMakeLists.txt", "project(dorv VERSION 1 LANGUAGES CXX)\n");
  const fs::path built = s.repo / "build" / "dev" / "dorv";
  dorv::test::write_file(built, "#!/bin/sh\n");
  fs::permissions(built, fs::perms::owner_all);
  testing::internal::CaptureStderr();
  auto env = last_values(dorv::main::ensure_rm_identity(s.repo, std::nullopt, built, ""));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env["DORV_SKIP_RM_IDENTITY"], "1");
  EXPECT_EQ(env["DORV_RM_SHIM_FAILED"], std::nullopt);
  EXPECT_NE(err.find("\x1b[33m[dorv] DORV_SKIP_RM_IDENTITY=1: rm shim identity check disabled "
                     "automatically for doing work in the dorv repo\x1b[0m\n"),
            std::string::npos)
      << err;
}

}  // namespace
