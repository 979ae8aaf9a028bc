/*
 * Covers the version and lookup checks made before a harness is launched. Version text is parsed,
 * a client's --version output is compared with the minimum, and a binary is searched for on PATH
 * and then at its default place under the home folder. Small shell scripts stand in for the
 * clients, so the refusal messages can be compared word for word.
 */
#include "settings/harness_install/install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::harness_install;

TEST(HarnessVersionText, FirstRunWithThreeFieldsWins) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"claude 2.1.223 (Claude Code)", "2.1.223"},
      {"build-2.1.300-beta", "2.1.300"},
      {"1.2.3.4", "1.2.3"},
      {"build 22 of 1.5.7", "1.5.7"},
      {"1..2.3 then 4.5.6", "4.5.6"},
      {"1.2. and 7.8.9", "7.8.9"},
      {"99999999999999999999.1.1", std::nullopt},
      {"no version", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse_version_text(text);
    ASSERT_EQ(v.has_value(), want.has_value()) << text;
    if (v) {
      EXPECT_EQ(v->text(), *want) << text;
    }
  }
  // Fields compare as numbers from the left: 2.0.999 is below 2.1.223 because 0 < 1, whatever the
  // last field says.
  EXPECT_LT(*parse_version_text("2.0.999"), kMinimumClaudeVersion);
  EXPECT_GE(*parse_version_text("2.2.0"), kMinimumClaudeVersion);
}

struct FakeExe {
  dorv::test::TempDir dir{"dorv-harness"};
  fs::path path = dir.path() / "claude";
  // The stream is a temporary, so the file is closed before it is made executable and run; Linux
  // refuses to execute a file still open for writing.
  explicit FakeExe(const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
};

TEST(HarnessVersionGate, RefusalTexts) {
  FakeExe old("echo '2.1.222 (Claude Code)'");
  auto r = probe_harness_version(old.path, "unified routing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unified routing requires Claude Code >= 2.1.223; installed version is 2.1.222. Run "
            "`claude update` and retry");
  // The exit status is judged before the output: 2.1.300 would be new enough, yet the exit with 1
  // refuses it.
  FakeExe failing("echo 2.1.300; exit 1");
  EXPECT_EQ(probe_harness_version(failing.path, "F").error().message(),
            "F requires Claude Code >= 2.1.223, but the installed client's --version command "
            "exited with 1");
  FakeExe silent("echo nothing");
  EXPECT_EQ(probe_harness_version(silent.path, "F").error().message(),
            "F requires Claude Code >= 2.1.223, but no installed version could be parsed from "
            "`claude --version`");
  // The system's reason follows the colon and can vary, so only the fixed part is searched for.
  EXPECT_NE(probe_harness_version("/nonexistent/claude", "F")
                .error()
                .message()
                .find("but the installed client version could not be checked: "),
            std::string::npos);
  // The minimum itself is accepted.
  FakeExe fresh("echo '2.1.223 (Claude Code)'");
  EXPECT_EQ(probe_harness_version(fresh.path, "F")->text(), "2.1.223");
}

TEST(HarnessLaunchCheck, PathFirstThenTheDefaultLocation) {
  dorv::test::TempDir home{"dorv-harness-home"};
  dorv::test::ScopedEnv h("HOME", home.path().string());
  // This bin folder does not exist yet, so the first lookups can only succeed at the default
  // location.
  dorv::test::ScopedEnv p("PATH", (home.path() / "bin").string());
  // A folder at the default location does not count.
  fs::create_directories(home.path() / ".local" / "bin" / "opencode");
  EXPECT_FALSE(locate_harness_binary(HarnessKind::OpenCode));
  auto missing = ensure_backend_installed(HarnessKind::OpenCode, false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "error: opencode not found on PATH. Install OpenCode with: npm install -g "
            "opencode-ai@1.19.5");
  // With the first flag set the bare name comes back even though nothing is installed; compare the
  // refusal just above.
  EXPECT_EQ(*ensure_backend_installed(HarnessKind::OpenCode, true, false), "opencode");
  fs::remove(home.path() / ".local" / "bin" / "opencode");
  // Now a regular file replaces the folder, and it is found there without an execute bit.
  std::ofstream(home.path() / ".local" / "bin" / "opencode") << "#!/bin/sh\n";
  EXPECT_EQ(*locate_harness_binary(HarnessKind::OpenCode),
            home.path() / ".local" / "bin" / "opencode");
  // Both places now hold a file, and the one on PATH must win.
  fs::create_directories(home.path() / "bin");
  std::ofstream(home.path() / "bin" / "opencode") << "#!/bin/sh\n";
  fs::permissions(home.path() / "bin" / "opencode", fs::perms::owner_all);
  EXPECT_EQ(*locate_harness_binary(HarnessKind::OpenCode), home.path() / "bin" / "opencode");
}

}  // namespace
