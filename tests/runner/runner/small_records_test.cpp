/*
 * Runs small helpers on real inputs: a temporary directory for the JSON listings, and environment
 * variables set by ScopedEnv for the reap log path and the voice settings. The expected values
 * mark where each helper is strict and where it is lenient about case, spaces and suffixes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "runner/platform/windows/job_orphan_reaper.hpp"
#include "runner/runner/json_listing.hpp"
#include "runner/voice/voice_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace jor = dorv::platform::windows::job_orphan_reaper;

TEST(JsonListing, ExactExtensionOnly) {
  dorv::test::TempDir dir;
  EXPECT_TRUE(
      dorv::runner::list_json_files(std::filesystem::directory_iterator(dir.path())).empty());
  // Matching is on the last extension and is case-sensitive: "d.tar.json" passes and "b.JSON" does
  // not. The bare name ".json" fails because std::filesystem takes a leading dot as part of the
  // stem, so it has no extension.
  for (const char* n : {"a.json", "b.JSON", "c.json.bak", ".json", "d.tar.json", "e"})
    std::ofstream(dir.path() / n) << "{}";
  // Only the name counts, so a directory called "f.json" is listed as well; a caller must not take
  // each entry for a regular file.
  std::filesystem::create_directory(dir.path() / "f.json");
  auto got = dorv::runner::list_json_files(std::filesystem::directory_iterator(dir.path()));
  std::set<std::string> names;
  for (auto& p : got) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.json", "d.tar.json", "f.json"}));
  auto timed =
      dorv::runner::list_json_files_with_mtime(std::filesystem::directory_iterator(dir.path()));
  ASSERT_EQ(timed.size(), 3u);
  // The time comes first in each pair. These entries were made a moment ago, so the bound catches
  // a time left at zero.
  for (auto& [t, p] : timed) EXPECT_GT(t, 1'600'000'000u) << p;
}

TEST(ReapLogPath, FolderAndSpareList) {
  {
    dorv::test::ScopedEnv env("DORV_INTEGRATION_TESTS", "1");
    EXPECT_EQ(jor::reap_log_path("/s", 12, 34),
              std::filesystem::path("/s/test-sessions/12__34/reap.jsonl"));
  }
  // The switch is neither a truth word nor a prefix match: "true" and "11" both give the normal
  // sessions folder, where "1" gave test-sessions. A zero second number still appears in the
  // folder name, as "12__0".
  for (const char* v : {"true", "11"}) {
    dorv::test::ScopedEnv env("DORV_INTEGRATION_TESTS", v);
    EXPECT_EQ(jor::reap_log_path("/s", 12, 0),
              std::filesystem::path("/s/sessions/12__0/reap.jsonl"));
  }
  // Both ";" and "," separate. The pieces are " a.exe ", "", " b.exe" and " "; trimming and
  // dropping the blank ones leaves two names.
  EXPECT_EQ(jor::split_list(" a.exe ;; b.exe, "), (std::vector<std::string>{"a.exe", "b.exe"}));
  EXPECT_TRUE(jor::split_list("").empty());
}

TEST(VoiceSettings, FromTheEnvironment) {
  using dorv::test::ScopedEnv;
  // Cleared first, so that values inherited from the developer's shell cannot change the results
  // below.
  ScopedEnv a("DORV_WHISPER_MODEL", std::nullopt), b("DORV_VOICE_TRANSCRIBER", std::nullopt),
      c("DORV_VOICE_TEST_TRANSCRIPT", std::nullopt), d("DORV_VOICE_LANGUAGE", std::nullopt);
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{"TRUE", true}, {"Yes", true}, {" yes", false}, {"enabled", false}, {"2", false}};
  // Case is ignored but spaces are not trimmed: "Yes" turns voice on and " yes" does not.
  for (const auto& k : cases) {
    ScopedEnv v("DORV_VOICE", k.value);
    EXPECT_EQ(dorv::voice::voice_settings_from_env().enabled, k.enabled) << k.value;
  }
  {
    ScopedEnv m("DORV_WHISPER_MODEL", "");
    auto s = dorv::voice::voice_settings_from_env();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.whisper_model, std::filesystem::path(""));
  }
  {
    // The language is trimmed to "de", while the test transcript keeps its outer spaces.
    ScopedEnv t("DORV_VOICE_TRANSCRIBER", ""), l("DORV_VOICE_LANGUAGE", "  de  "),
        x("DORV_VOICE_TEST_TRANSCRIPT", " hi ");
    auto s = dorv::voice::voice_settings_from_env();
    EXPECT_FALSE(s.transcriber);
    EXPECT_EQ(s.language, "de");
    EXPECT_EQ(s.test_transcript, " hi ");
  }
  {
    // Values of spaces alone count as unset, for the transcript too, although " hi " above was
    // kept untrimmed.
    ScopedEnv l("DORV_VOICE_LANGUAGE", "   "), x("DORV_VOICE_TEST_TRANSCRIPT", "   ");
    auto s = dorv::voice::voice_settings_from_env();
    EXPECT_FALSE(s.language);
    EXPECT_FALSE(s.test_transcript);
  }
}
