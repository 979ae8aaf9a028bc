/*
 * Drives the settings getters and writers against real files: each test puts raw JSON into a
 * TempHome, calls an accessor with that home's path, then checks the returned value or the file
 * left behind. Two ways of reading are contrasted. Getters such as tmp_max_bytes return a result
 * that can carry a SettingsError and leave settings.lock behind, while cache_max_bytes_at and
 * tmp_warn_bytes_at return a plain number and fall back to a default. Most tests turn on what
 * happens to values of the wrong type, since a user may edit the file by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings/accessors.hpp"
#include "settings/settings/document.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv::settings;
using dorv::test::TempHome;

// Only a non-negative JSON integer is used as given; a negative number, a fraction, a string and
// null each give the default. Zero is kept, so it must not be treated as "not set".
TEST(SettingsAccessors, ByteCountsAndTheirDefaults) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  } cases[] = {{"0", 0},
               {"-1", kDefaultTmpBytes},
               {"1.5", kDefaultTmpBytes},
               {"\"5GB\"", kDefaultTmpBytes},
               {"null", kDefaultTmpBytes},
               {"123", 123}};
  for (const auto& c : cases) {
    TempHome h;
    // The value is spliced in as raw JSON, so the case picks its type: 123 arrives as a number,
    // while "5GB" brings its own quotes and arrives as a string.
    h.write_settings(std::string(R"({"tmp":{"max_bytes":)") + c.value + "}}");
    EXPECT_EQ(*tmp_max_bytes(h.path()), c.expected) << c.value;
  }
  TempHome h;
  EXPECT_EQ(*tmp_max_bytes(h.path()), kDefaultTmpBytes);
  EXPECT_TRUE(std::filesystem::exists(h.dorv() / "settings.lock"));
  EXPECT_EQ(*worktrees_warn_bytes(h.path()), kDefaultWorktreesWarnBytes);
  EXPECT_EQ(*cache_warn_bytes(h.path()), kDefaultCacheWarnBytes);
  EXPECT_EQ(*trash_max_bytes(h.path()), kDefaultTrashMaxBytes);
  // A second home is needed because the locked reads above have already created the folder in h.
  // The unlocked getter must not create even that.
  TempHome fresh;
  EXPECT_EQ(cache_max_bytes_at(fresh.path()), kDefaultCacheMaxBytes);
  EXPECT_FALSE(std::filesystem::exists(fresh.dorv()));
}

TEST(SettingsAccessors, MalformedFileLockedFailsUnlockedDefaults) {
  TempHome h;
  h.write_settings("{oops");
  auto locked = tmp_warn_bytes(h.path());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, SettingsError::Kind::Malformed);
  // The same broken file that gave an error above gives the default here, because this getter has
  // no way to report a failure.
  EXPECT_EQ(tmp_warn_bytes_at(h.path()), kDefaultTmpBytes);
  // An unreadable file grants no extra roots. The reader's error is carried inside the single
  // warning, so the cause still reaches the caller.
  auto roots = safe_rm_extra_roots(h.path());
  EXPECT_TRUE(roots.roots.empty());
  ASSERT_EQ(roots.warnings.size(), 1u);
  EXPECT_TRUE(roots.warnings[0].starts_with("safe_rm.extra_roots ignored: cannot read " +
                                            h.settings().string() + ": malformed settings in "));
  auto scopes = launch_setup_scopes(h.path());
  EXPECT_EQ(scopes.claude, LaunchSetupScope::unset);
  // No writer touches a file the user broke.
  EXPECT_FALSE(set_web_term_enabled(h.path(), true));
  EXPECT_EQ(h.read_settings(), "{oops");
}

TEST(SettingsAccessors, ShellPowershellPerAgentWins) {
  TempHome h;
  // The agent's own value wins even when it is the looser one: Claude reads false against the
  // shared true, and Codex, with no entry, inherits true. In the second document only agy has a
  // value, so Claude falls back to false.
  h.write_settings(
      R"({"shell":{"disable_powershell":true,"claude":{"disable_powershell":false}}})");
  EXPECT_FALSE(*shell_disable_powershell(h.path(), HarnessKind::Claude));
  EXPECT_TRUE(*shell_disable_powershell(h.path(), HarnessKind::Codex));
  h.write_settings(R"({"shell":{"agy":{"disable_powershell":true}}})");
  EXPECT_TRUE(*shell_disable_powershell(h.path(), HarnessKind::Antigravity));
  EXPECT_FALSE(*shell_disable_powershell(h.path(), HarnessKind::Claude));
}

TEST(SettingsAccessors, BlockCdTogglesAndLoginImport) {
  // Strings are trimmed and compared without case, so " Always " is On. A word outside the known
  // set, such as "on", and a number both give Auto instead of an error.
  struct Case {
    const char* value;
    BlockCdSetting expected;
  } cases[] = {{"\" Always \"", BlockCdSetting::On},
               {"\"on\"", BlockCdSetting::Auto},
               {"false", BlockCdSetting::Off},
               {"\"NEVER\"", BlockCdSetting::Off},
               {"3", BlockCdSetting::Auto}};
  for (const auto& c : cases) {
    TempHome h;
    h.write_settings(std::string(R"({"bash":{"block_cd":)") + c.value + "}}");
    EXPECT_EQ(*bash_block_cd(h.path()), c.expected) << c.value;
  }
  TempHome h;
  // Here toasts is a bare boolean where an object is also accepted, and a heartbeat of 0 must come
  // back as 0 and not as a default.
  h.write_settings(R"({"foreground":{"toasts":true,"cpu_banner":{"heartbeat_secs":0}},)"
                   R"("codex":{"import_cli_login":"Always"},"launcher":{"last_harness":"AGY"}})");
  auto toasts = *foreground_toasts_enabled_at(h.path());
  EXPECT_TRUE(toasts.toasts_enabled && toasts.claude_statusline);
  EXPECT_EQ(foreground_cpu_banner_at(h.path())->heartbeat_secs, 0u);
  // Unlike block_cd, this setting does not accept "Always" with a capital; it reads as Unset.
  EXPECT_EQ(*codex_import_cli_login(h.path()), CodexLoginImport::Unset);
  EXPECT_EQ(*launcher_last_harness_at(h.path()), HarnessKind::Antigravity);
  ASSERT_TRUE(store_launcher_last_harness_at(h.path(), HarnessKind::DeepSeek));
  EXPECT_EQ((*load_user_settings(h.path()))["launcher"]["last_harness"], "deepseek");
  ASSERT_TRUE(set_codex_import_cli_login(h.path(), false));
  EXPECT_EQ(*codex_import_cli_login(h.path()), CodexLoginImport::Never);
  // The string "false" is not a boolean, so it does not switch toasts off.
  h.write_settings(R"({"foreground":{"toasts":{"enabled":"false"}}})");
  EXPECT_TRUE(foreground_toasts_enabled_at(h.path())->toasts_enabled);
}

TEST(SettingsAccessors, CodexConfigOverrides) {
  TempHome h;
  // Blank entries are dropped, but a kept entry is not trimmed: " a=b " keeps both spaces.
  h.write_settings(R"({"codex":{"config_overrides":[""," "," a=b "]}})");
  EXPECT_EQ(*codex_config_overrides_at(h.path(), false), std::vector<std::string>{" a=b "});
  // One element of the wrong type fails the whole list; it is not skipped like a blank one.
  h.write_settings(R"({"codex":{"config_overrides":[1]}})");
  auto bad = codex_config_overrides_at(h.path(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed settings in " + h.settings().string() +
                                       ": codex.config_overrides must be an array of strings");
  // Null counts as absent, so passing true stores the default list together with its note. The
  // empty array further down is a real choice and stays empty.
  h.write_settings(R"({"codex":{"config_overrides":null}})");
  EXPECT_EQ(*codex_config_overrides_at(h.path(), true), default_codex_config_overrides());
  EXPECT_NE(h.read_settings().find("config_overrides_note"), std::string::npos);
  h.write_settings(R"({"codex":{"config_overrides":[]}})");
  EXPECT_TRUE(codex_config_overrides_at(h.path(), true)->empty());
}

TEST(SettingsAccessors, SafeRmExtraRootsWarnings) {
  // Warnings give the position in the input array, so the rejected entries are 1 and 2 although
  // only one root is returned.
  auto r = parse_safe_rm_extra_roots(Document::parse(
      R"({"safe_rm":{"extra_roots":[{"path":"  /a  ","reason":"x"},{"reason":"y"},{"path":"/c"}]}})"));
  ASSERT_EQ(r.roots.size(), 1u);
  EXPECT_EQ(r.roots[0], (ExtraRootOverride{"/a", "x"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "safe_rm.extra_roots[1] ignored: missing a non-empty \"path\"",
                            "safe_rm.extra_roots[2] (/c) ignored: missing a non-empty \"reason\"; "
                            "every override must say why it exists"}));
  r = parse_safe_rm_extra_roots(Document::parse(R"({"safe_rm":{"extra_roots":null}})"));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"safe_rm.extra_roots ignored: must be a list of "
                                                 "{\"path\", \"reason\"} objects"});
}

TEST(SettingsAccessors, WritersFillDefaultsAndReplaceNonObjects) {
  TempHome h;
  h.write_settings(
      R"({"web_term":"on","optimize":{"rust":{"wendl_version":"1","use_wendl_shims":false}}})");
  // The string "on" cannot hold an enabled member, so the section is replaced by an object. The
  // same save also adds missing default sections such as daemon.
  ASSERT_TRUE(set_web_term_enabled(h.path(), true));
  auto doc = *load_user_settings(h.path());
  EXPECT_EQ(doc["web_term"].dump(), R"({"enabled":true})");
  EXPECT_TRUE(doc.contains("daemon"));
  ASSERT_TRUE(set_optimize_settings(h.path(), true, false));
  doc = *load_user_settings(h.path());
  // The old wendl_version does not survive this save; only the two flags remain.
  EXPECT_EQ(doc["optimize"]["rust"].dump(), R"({"use_wendl_shims":true,"install_wendl":false})");
}

TEST(SettingsAccessors, DaemonSettingsWriteOnlyWhenNeeded) {
  TempHome h;
  auto doc = load_daemon_user_settings_at(h.path());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(std::filesystem::exists(h.settings()));
  auto before = std::filesystem::last_write_time(h.settings());
  auto bytes = h.read_settings();
  // Moving the time back an hour makes a rewrite visible even where file times are coarse. The
  // stamp is then read back because the file system may round it.
  std::filesystem::last_write_time(h.settings(), before - std::chrono::hours(1));
  auto stamp = std::filesystem::last_write_time(h.settings());
  ASSERT_TRUE(load_daemon_user_settings_at(h.path()));
  EXPECT_EQ(std::filesystem::last_write_time(h.settings()), stamp);
  EXPECT_EQ(h.read_settings(), bytes);
}

TEST(SettingsAccessors, SaveOpenRouterModelTouchesOnlyThatKey) {
  TempHome h;
  h.write_settings(R"({"providers":{"openrouter":{"effort":"low"}}})");
  // No home is passed, yet the change lands under h.path(), so this test relies on TempHome also
  // redirecting the home the program looks up.
  ASSERT_TRUE(save_openrouter_default_model("z-ai/glm-5.3-flash"));
  auto doc = *load_user_settings(h.path());
  EXPECT_EQ(doc["providers"]["openrouter"].dump(),
            R"({"effort":"low","model":"z-ai/glm-5.3-flash"})");
  EXPECT_FALSE(doc.contains("backend"));
}
