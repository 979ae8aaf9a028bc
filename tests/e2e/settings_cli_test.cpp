// `dorv settings`, `dorv config` and `dorv setup` through the built binary, in a temporary HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support/dorv_cli_run.hpp"
#include "test_support/temp_home.hpp"

using dorv::test::TempHome;

namespace {
// Each call is a separate process, so whatever one run passes on to the next within a test lies on
// disk in the temporary HOME.
dorv::test::DorvRun dorv_run(const TempHome& h, const std::string& args,
                             const std::string& env = "") {
  return dorv::test::run_dorv(h, args, {.env = env});
}
}  // namespace

TEST(SettingsCli, ListPrintsTwentySevenRowsAndWritesNothing) {
  TempHome h;
  auto r = dorv_run(h, "settings --list");
  EXPECT_EQ(r.code, 0);
  // The golden file below fixes the text; the count fails separately if rows are added or lost and
  // the golden file is simply updated to match.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 27);
  EXPECT_EQ(r.out, TempHome::read(std::filesystem::path(DORV_TEST_SOURCE_DIR) / "tests" / "e2e" /
                                  "settings_list.golden"));
  // Listing must not create the file, unlike `config show`, which does.
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(SettingsCli, ChangesNeedTheDesktopWindow) {
  TempHome h;
  auto r = dorv_run(h, "settings set /web_term/enabled true --reason 'turn it on'");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "[dorv settings] Settings approval needs a native desktop window. No approval was "
            "obtained; settings unchanged. Open a desktop session and retry.\n");
  r = dorv_run(h, "--dry-run settings roots '[]' --reason x");
  EXPECT_EQ(r.code, 2);
  // The two dots leave an empty name between "a" and "b", which the key check refuses.
  r = dorv_run(h, "config set a..b=1");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: settings keys must be dot-separated names\n");
  r = dorv_run(h, "settings");
  EXPECT_EQ(r.code, 1);
  // Checked after all four runs, so none of the refusals left a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(h.settings()));
}

TEST(SettingsCli, ConfigShowAndSetupCheck) {
  TempHome h;
  auto r = dorv_run(h, "config show --json");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\"merged\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(h.settings()));  // show completes the global file
  // The settings file exists by now, so the file alone does not count as being set up. Code 3 sets
  // this answer apart from the 1 and 2 used for refusals.
  r = dorv_run(h, "setup --check");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "dorv setup: not set up yet; run `dorv setup`\n");
  r = dorv_run(h, "setup");
  EXPECT_EQ(r.code, 2);
}

TEST(SettingsCli, FreshSettingsArePrivateAndRaiseNoWarning) {
  TempHome h;
  auto r = dorv_run(h, "config show");
  ASSERT_EQ(r.code, 0);
  // The defaults dorv seeds are its own sections, not strays to warn about.
  EXPECT_EQ(r.out.find("[dorv] warning"), std::string::npos) << r.out;
  // Changes the file between the two shows, so the second one also checks that the changed file
  // raises no warning.
  EXPECT_EQ(dorv_run(h, "--set-openrouter-zdr").code, 0);
  r = dorv_run(h, "config show");
  EXPECT_EQ(r.out.find("[dorv] warning"), std::string::npos) << r.out;
  namespace fs = std::filesystem;
  // Masks out the set-id and sticky bits. What remains must be 0700 for the folder and 0600 for
  // the file, even after the change above.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(h.settings().parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(h.settings()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsCli, AFileWhereTheSettingsFolderBelongsIsNamedAndKept) {
  TempHome h;
  // The folder has to go first so that a plain file can take its path.
  std::filesystem::remove_all(h.dorv());
  h.write(h.dorv(), "mine\n");
  auto r = dorv_run(h, "config show");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(h.dorv().string() + ": Not a directory"), std::string::npos) << r.out;
  // The writing command must fail in the same way as the reading one, and the user's file must
  // survive both.
  r = dorv_run(h, "--set-openrouter-zdr");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(h.dorv().string() + ": Not a directory"), std::string::npos) << r.out;
  EXPECT_EQ(TempHome::read(h.dorv()), "mine\n");
}
