/*
 * Runs the private-prefix install of dsh against a fake npm shell script, so no network or real
 * Node.js is needed. Each test writes an npm into a temporary bin folder that comes first on PATH,
 * calls ensure_installed on a temporary home, and then inspects the result and the files left
 * behind. The main rule under test is that a failed or wrong install leaves neither a staging
 * folder nor a launcher.
 */
#include "settings/deepseek_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::deepseek_harness;
using dorv::test::ScopedEnv;

// The temporary folder must stay the first member, because the later initialisers build their
// paths from it.
struct Prefix {
  dorv::test::TempDir dir{"dorv-dsh"};
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  ScopedEnv p{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  Prefix() {
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  // Writing again replaces the earlier script, which lets one test change npm's behaviour between
  // calls.
  void npm(const std::string& body) const {
    std::ofstream(bin / "npm") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin / "npm", fs::perms::owner_all);
  }
  // Looks only at direct children of the install folder. With the error_code overload a missing
  // folder yields an empty range, so the answer is false and nothing is thrown.
  bool staging_left() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install_dir(home), ec))
      if (e.path().filename().string().find(".staging-") != std::string::npos) return true;
    return false;
  }
};

// The fake npm lays out a launcher the way the prefix install does: <prefix>/node_modules/.bin.
constexpr const char* kNpmWritingLauncher =
    "prefix=\"$3\"; mkdir -p \"$prefix/node_modules/.bin\"\n"
    "printf '#!/bin/sh\\necho \"dsh version %s\"\\n' \"$DSH_FAKE_VERSION\" > "
    "\"$prefix/node_modules/.bin/dsh\"\n"
    "chmod 700 \"$prefix/node_modules/.bin/dsh\"\necho \"$@\" > \"$prefix/../npm-args\"";

// The fake npm takes its third argument as the prefix, so the order of the real command line
// matters here.
TEST(DeepSeekPrefix, InstallsThePinnedVersionIntoTheVersionFolder) {
  Prefix p;
  p.npm(kNpmWritingLauncher);
  ScopedEnv v("DSH_FAKE_VERSION", "0.2.0-rc.2");
  auto r = ensure_installed(p.home);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, launcher_path(p.home));
  EXPECT_TRUE(fs::exists(*r));
  EXPECT_FALSE(p.staging_left());
  // The fake writes this file beside its prefix, so finding it in the install folder shows that
  // npm was pointed at a direct child of that folder.
  std::ifstream args(install_dir(p.home) / "npm-args");
  std::string line;
  std::getline(args, line);
  EXPECT_NE(line.find("--no-fund --no-audit --no-save --loglevel=error @deepseek-ai/dsh@0.2.0-rc.2 "
                      "node@24.21.0"),
            std::string::npos)
      << line;
  // Only the launcher under this home counts as managed; a bare name or a system-wide path gives
  // nothing.
  EXPECT_EQ(managed_bin_dir(*r, p.home), r->parent_path());
  EXPECT_FALSE(managed_bin_dir("dsh", p.home));
  EXPECT_FALSE(managed_bin_dir("/usr/lib/node_modules/.bin/dsh", p.home));
  // Present: trusted without running npm again.
  p.npm("exit 9");
  // The npm now in place would fail with 9, so success means the existing launcher was enough.
  EXPECT_TRUE(ensure_installed(p.home));
}

// Twelve lines are printed but the message keeps the last eight, 5 to 12.
TEST(DeepSeekPrefix, FailuresLeaveNoStagingFolder) {
  Prefix p;
  p.npm("i=1; while [ $i -le 12 ]; do echo line $i; i=$((i+1)); done; exit 1");
  auto failed = ensure_installed(p.home);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "npm install exited with 1: line 5 | line 6 | line 7 | line 8 | line 9 | line 10 | "
            "line 11 | line 12");
  EXPECT_FALSE(p.staging_left());

  // Here npm succeeds, but the launcher it lays down reports 0.1.9, so the version check must
  // reject it before it reaches its final path.
  p.npm(kNpmWritingLauncher);
  ScopedEnv v("DSH_FAKE_VERSION", "0.1.9");
  auto wrong = ensure_installed(p.home);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "dsh --version reported dsh version 0.1.9, expected 0.2.0-rc.2");
  EXPECT_FALSE(p.staging_left());
  EXPECT_FALSE(fs::exists(launcher_path(p.home)));
}

// PATH is narrowed to the empty bin folder so that an npm installed on the machine cannot be
// found.
TEST(DeepSeekPrefix, WithoutNpmNothingIsCreated) {
  Prefix p;
  ScopedEnv path("PATH", p.bin.string());
  auto r = ensure_installed(p.home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "npm was not found on PATH; install Node.js (any version that ships npm) and retry");
  EXPECT_FALSE(fs::exists(p.home / ".dorv"));
}

// CRLF and LF both become one separator. With no existing PATH no colon is added, since an empty
// PATH element means the current directory.
TEST(DeepSeekPrefix, OutputTailAndPathOrder) {
  EXPECT_EQ(output_tail("a\r\nb\nc"), "a | b | c");
  EXPECT_EQ(output_tail(""), "");
  EXPECT_EQ(prepend_path("/p/bin", std::nullopt), "/p/bin");
  EXPECT_EQ(prepend_path("/p/bin", "/usr/bin"), "/p/bin:/usr/bin");
}

}  // namespace
