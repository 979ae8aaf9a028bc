/*
 * Drives the install offer from question to verified binary, with answers fed from strings and
 * output collected in memory. Fake npm scripts and a loopback HTTP server replace the real
 * installers, and everything they write lands in a temporary home. A successful offer returns the
 * path of the installed program, while a failure carries a kind, a detail and a full message that
 * names the manual command. The last test covers the Antigravity installer, which asks nothing and
 * relies on a pinned digest.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/sha256.hpp"
#include "settings/harness_install/install.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::harness_install;
using dorv::test::ScopedEnv;
using Kind = HarnessInstallError::Kind;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A home and a PATH of our own, with fake tools put in front of the system's.
struct Sandbox {
  // Must stay the first member, because the paths and variables below are built from it.
  dorv::test::TempDir dir{"dorv-offer"};
  fs::path home = dir.path() / "home";
  fs::path bin = dir.path() / "bin";
  ScopedEnv h{"HOME", (dir.path() / "home").string()};
  // These two are unset so that values from the machine running the tests cannot influence the
  // lookup.
  ScopedEnv u{"USERPROFILE", std::nullopt};
  ScopedEnv x{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv p{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  // Writing the same name again replaces the tool, so a test can change its behaviour between
  // offers.
  void tool(const std::string& name, const std::string& body) const {
    const fs::path f = bin / name;
    std::ofstream(f) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(f, fs::perms::owner_all);
  }
  // An npm whose install writes an opencode that answers --version with `version_body`.
  void npm_installing_opencode(const std::string& version_body) const {
    // The body ends up inside a single-quoted printf format, so it must not contain single quotes
    // or percent signs. $HOME is expanded when the fake npm runs, not when it is written.
    tool("npm",
         "mkdir -p \"$HOME/.local/bin\"\n"
         "printf '#!/bin/sh\\n" +
             version_body +
             "\\n' > \"$HOME/.local/bin/opencode\"\n"
             "chmod 700 \"$HOME/.local/bin/opencode\"\necho \"$@\" > \"$HOME/npm-args\"");
  }
};

struct Offer {
  std::string out;
  common::Result<std::string, HarnessInstallError> result;
};

// The stream is shared so that copies of the reader continue from the same place instead of
// repeating answers. Line ends are stripped, and nullopt means end of input: "" gives that at
// once, while "\n" first gives one empty line.
LineReader lines(const std::string& answers) {
  auto in = std::make_shared<std::istringstream>(answers);
  return [in]() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(*in, line)) return std::nullopt;
    return line;
  };
}

// Runs one offer as an interactive session; the second flag is the one that yields NotInteractive
// when false. Text is collected through a reference to a local, which works because the callback
// is used only during the call.
Offer offer(HarnessKind kind, const std::string& answers) {
  std::string out;
  auto r = offer_harness_install(kind, false, true, lines(answers),
                                 [&](std::string_view t) { out += t; });
  return {out, std::move(r)};
}

TEST(HarnessInstallOffer, AnswersThatInstallAndAnswersThatDecline) {
  // Case and surrounding blanks are ignored, but the word must be complete: "ye" and "yess" both
  // count as no.
  for (const char* yes : {"y\n", "Y\n", "yes\n", "YES\n", " yes \n"}) EXPECT_TRUE(is_yes(yes));
  for (const char* no : {"", "n", "ye", "yess", "no"}) EXPECT_FALSE(is_yes(no));
  Sandbox s;
  s.npm_installing_opencode("echo 1.19.5");
  // Covers an empty line, an explicit no, a partial yes and end of input. All four decline, so
  // silence never starts an install.
  for (const char* no : {"\n", "n\n", "ye\n", ""}) {
    auto o = offer(HarnessKind::OpenCode, no);
    ASSERT_FALSE(o.result) << no;
    EXPECT_EQ(o.result.error().kind, Kind::Declined);
    EXPECT_EQ(o.result.error().message(),
              "error: OpenCode install declined. Install manually with: npm install -g "
              "opencode-ai@1.19.5");
    EXPECT_EQ(o.out, "[dorv] opencode not found on PATH, and no binary at " +
                         (s.home / ".local/bin/opencode").string() +
                         "\n\nOpenCode is not installed. Install opencode-ai@1.19.5 with npm "
                         "now? [y/N]: ");
    EXPECT_FALSE(fs::exists(s.home / "npm-args")) << "a no never runs the installer";
  }
  auto o = offer(HarnessKind::OpenCode, " YES \n");
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_EQ(*o.result, (s.home / ".local/bin/opencode").string());
  // The fake npm records its arguments, which proves both that it ran and that it was asked for
  // the pinned version.
  EXPECT_EQ(read_all(s.home / "npm-args"), "install -g opencode-ai@1.19.5\n");
  // Once installed, the check is silent.
  auto again = offer(HarnessKind::OpenCode, "");
  // No answers are supplied, so a question at this point would end as a decline.
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.out, "");
}

// Three stages can fail: the installer itself, finding the binary afterwards, and running it. No
// step leaves a working opencode for the next one, so every offer asks again.
TEST(HarnessInstallOffer, InstallerFailuresNameTheManualCommand) {
  Sandbox s;
  s.tool("npm", "echo boom >&2; exit 1");
  auto failed = offer(HarnessKind::Codex, "y\n");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message(),
            "error: Codex CLI install failed: command exited with 1. Install manually with: npm "
            "install -g @openai/codex");

  s.tool("npm", "exit 0");  // succeeds, installs nothing
  auto nothing = offer(HarnessKind::OpenCode, "y\n");
  ASSERT_FALSE(nothing.result);
  EXPECT_EQ(nothing.result.error().message(),
            "error: OpenCode installer completed, but dorv could not verify opencode: installed "
            "binary was not found on PATH or at the default OpenCode install location. Install "
            "manually with: npm install -g opencode-ai@1.19.5");

  // npm succeeds and the file exists, but running it with --version exits with 3. The message
  // gives the path, the status and the output, so exit 0 from the installer is not taken as proof.
  s.npm_installing_opencode("echo broken; exit 3");
  auto bad = offer(HarnessKind::OpenCode, "y\n");
  ASSERT_FALSE(bad.result);
  const std::string exe = (s.home / ".local/bin/opencode").string();
  EXPECT_EQ(bad.result.error().message(),
            "error: OpenCode installer completed, but dorv could not verify opencode: " + exe +
                " --version exited with 3; output: broken. Install manually with: npm install -g "
                "opencode-ai@1.19.5");
}

// The limit is one second against a sleep of 600. The 120-second bound is loose so that a slow
// machine passes, yet still far below the sleep, so waiting for the script to finish would fail.
TEST(HarnessInstallOffer, AHungInstallerIsEndedAtItsLimit) {
  Sandbox s;
  ScopedEnv limit("DORV_INSTALLER_TIMEOUT_SECS", "1");
  s.tool("npm", "sleep 600");
  const auto start = std::chrono::steady_clock::now();
  auto o = offer(HarnessKind::OpenCode, "y\n");
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().kind, Kind::InstallFailed);
  EXPECT_NE(o.result.error().detail.find("command timed out after 1 s"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

TEST(HarnessInstallOffer, NoHomeMeansNoDefaultLocation) {
  Sandbox s;
  // Overrides the sandbox's HOME. Without a home there is no default path to name, so the notice
  // stops after PATH.
  ScopedEnv nohome("HOME", std::nullopt);
  auto o = offer(HarnessKind::OpenCode, "n\n");
  EXPECT_TRUE(o.out.starts_with("[dorv] opencode not found on PATH\n\n")) << o.out;
  std::string out;
  // A "y" is waiting, but with the interactive flag off nothing is printed and the offer fails
  // instead of asking.
  auto notty = offer_harness_install(HarnessKind::OpenCode, false, false, lines("y\n"),
                                     [&](std::string_view t) { out += t; });
  EXPECT_EQ(out, "");
  ASSERT_FALSE(notty);
  EXPECT_EQ(notty.error().kind, Kind::NotInteractive);
}

TEST(HarnessInstallOffer, DeepSeekQuestionNamesThePinnedVersion) {
  Sandbox s;
  // An empty USERPROFILE must not displace HOME: the path in the question still lies under the
  // sandbox home.
  ScopedEnv empty_profile("USERPROFILE", "");
  auto o = offer(HarnessKind::DeepSeek, "n\n");
  EXPECT_EQ(o.out,
            "[dorv] dsh not found on PATH, and no binary at " +
                (s.home / ".dorv/harnesses/dsh/0.2.0-rc.2/node_modules/.bin/dsh").string() +
                "\n\nDeepSeek Harness is not installed. Install DeepSeek AI's dsh 0.2.0-rc.2 into "
                "dorv's private prefix now? [y/N]: ");
}

// Anthropic's script is not pinned: it is shown with its digest and runs only when confirmed.
TEST(HarnessInstallOffer, AnUnpinnedInstallerScriptIsShownAndConfirmed) {
  // The script ends with a terminal title sequence inside a shell comment. It does nothing when
  // run, but would reach the terminal if the text were printed unfiltered.
  Sandbox s;
  const std::string script =
      "mkdir -p \"$HOME/.local/bin\"\n"
      "printf '#!/bin/sh\\necho 2.1.300\\n' > \"$HOME/.local/bin/claude\"\n"
      "chmod 700 \"$HOME/.local/bin/claude\"\n# \x1b]0;title\x07\n";
  // The body is sent even with the 404, so a fetch of another path has to be refused on its status
  // and not for lack of content.
  vantor_test::LoopbackServer server([&](const vantor_test::SeenRequest& r) {
    vantor_test::Reply rep;
    if (r.target != "/install.sh") rep.status = 404;
    rep.body = script;
    return rep;
  });
  ScopedEnv url("DORV_CLAUDE_INSTALLER_URL", server.base() + "/install.sh");
  // Two questions are asked: the first yes allows the download, the second answer decides whether
  // the script runs. Declining there must leave no binary.
  auto declined = offer(HarnessKind::Claude, "y\nn\n");
  ASSERT_FALSE(declined.result);
  EXPECT_EQ(declined.result.error().kind, Kind::Declined);
  // The digest covers the bytes as served, escape included, while the displayed text has the
  // escape character taken out.
  EXPECT_NE(declined.out.find("sha256 " + common::sha256::hex(script)), std::string::npos);
  EXPECT_NE(declined.out.find("mkdir -p \"$HOME/.local/bin\"\n"), std::string::npos);
  EXPECT_EQ(declined.out.find('\x1b'), std::string::npos) << "escapes are never shown raw";
  EXPECT_TRUE(declined.out.ends_with("Run this script with /bin/sh? [y/N]: "));
  EXPECT_FALSE(fs::exists(s.home / ".local/bin/claude"));

  auto done = offer(HarnessKind::Claude, "y\ny\n");
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(*done.result, (s.home / ".local/bin/claude").string());

  // The installed binary is removed as well, since otherwise the check would find it and never
  // fetch anything.
  ScopedEnv gone("DORV_CLAUDE_INSTALLER_URL", server.base() + "/missing.sh");
  fs::remove(s.home / ".local/bin/claude");
  auto missing = offer(HarnessKind::Claude, "y\n");
  ASSERT_FALSE(missing.result);
  EXPECT_TRUE(missing.result.error().detail.starts_with("could not fetch Anthropic's installer: "))
      << missing.result.error().detail;
}

TEST(AntigravityInstall, OnlyThePinnedScriptRuns) {
  Sandbox s;
  const std::string script =
      "mkdir -p \"$HOME/.local/share/agy/bin\"\n"
      "printf '#!/bin/sh\\necho agy 1.0.0\\n' > \"$HOME/.local/share/agy/bin/agy\"\n"
      "chmod 700 \"$HOME/.local/share/agy/bin/agy\"\n"
      "env > \"$HOME/installer-env\"\n";
  // The server reads this variable through a reference, so assigning to it changes what the next
  // request receives.
  std::string served = script;
  vantor_test::LoopbackServer server([&](const vantor_test::SeenRequest&) {
    vantor_test::Reply rep;
    rep.body = served;
    return rep;
  });
  // Set in the test's own environment to see whether it is passed on to the installer.
  ScopedEnv secret("DORV_TEST_SECRET_TOKEN", "s3cret");
  // The digest is fixed to the original script, so any other content served from this address must
  // be refused.
  const AgyInstallerSource src{server.base() + "/cli/install.sh", common::sha256::hex(script)};
  // One added comment line is enough to change the digest. The message reports the digest of what
  // was received, and the missing env file shows that the script did not run.
  served = script + "# changed\n";
  auto changed = install_agy(src);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Google's Antigravity installer has changed (sha256 " +
                                           common::sha256::hex(served) + "). See " +
                                           kAntigravityHelpPage);
  EXPECT_FALSE(fs::exists(s.home / "installer-env"));

  // One byte over the limit. The digest would not match either, so this also fixes that the size
  // is reported first.
  served = std::string(kMaxInstallerScript + 1, '#');
  EXPECT_EQ(install_agy(src).error().message(), "Google's installer exceeds the size limit");

  served = script;
  auto ok = install_agy(src);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, s.home / ".local/share/agy/bin/agy");
  // The script dumps its environment here: HOME has to be passed for the install to land in the
  // sandbox, while the token variable must be absent.
  const std::string env = read_all(s.home / "installer-env");
  EXPECT_EQ(env.find("DORV_TEST_SECRET_TOKEN"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=" + s.home.string()), std::string::npos);

  served = "exit 1\n";
  // The pin is recomputed for the failing script so that it gets past the digest check and runs.
  // The agy from the previous step still exists, yet the exit status alone makes this a failure.
  auto failed = install_agy({src.url, common::sha256::hex(served)});
  EXPECT_EQ(failed.error().message(), "Google's Antigravity installer exited with 1");

  EXPECT_NE(
      install_agy(default_agy_installer()).error().message().find("not available in this build"),
      std::string::npos);
}

}  // namespace
