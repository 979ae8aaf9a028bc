#include <gtest/gtest.h>
#include <unistd.h>

#include "core/process_scan/scan.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/toast/statusline/command.hpp"

namespace sl = dorv::toast::statusline;

TEST(StatuslineText, CompactCounts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1K"},
      {1099, "1K"},
      {1100, "1.1K"},
      {1500, "1.5K"},
      {999999, "999.9K"},
      {1000000, "1M"},
      {1250000, "1.2M"},
      {2000000, "2M"},
      {1000000000, "1B"},
      {1250000000, "1.2B"},
      {UINT64_MAX, "1844674407.3B"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(sl::compact_count(n), text) << n;
  EXPECT_EQ(sl::usage_line({"c", "m-1", 1, 1500, 999, 2000000, "unavailable", 0}),
            "m-1 - read 1.5K cached / 999 uncached - write 2M");
}

TEST(StatuslineText, StripsControlCharactersAndCutsAtCodePoints) {
  EXPECT_EQ(sl::strip_control_chars("a\x1b[1mb\x07\x7f\xc2\x85\xc2\xa0"
                                    "c\xff"),
            "a[1mb\xc2\xa0"
            "c");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(sl::strip_control_chars(long_text, 96).size(), 96u * 2);
}

TEST(StatuslineText, DecodesTheChainedCommand) {
  EXPECT_EQ(sl::decode_chain_command(" cHJpbnRmIHg \n"), "printf x");
  EXPECT_EQ(sl::decode_chain_command("w6k"), "\xc3\xa9");
  for (const char* bad : {"cHJpbnRmIHg=", "cHJ+bnRm", "_w", "a", "cHJpbnRmIHh"})
    EXPECT_FALSE(sl::decode_chain_command(bad)) << bad;
}

TEST(StatuslineText, PayloadModelName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"model":{"display_name":" M ","id":"i"}})", " M "},
      {R"({"model":{"id":"i"}})", "i"},
      {R"({"model":{"display_name":"","id":"i"}})", std::nullopt},
      {R"({"model":{"display_name":3,"id":"i"}})", std::nullopt},
      {R"({"model":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [payload, name] : cases)
    EXPECT_EQ(sl::payload_model_name(payload), name) << payload;
}

TEST(StatuslineText, EffortLine) {
  const std::uint64_t now = 10'000'000;
  const std::vector<sl::EffortEvent> events{
      {now - 1000, "high", true}, {now - 2000, "max", true},
      {now - 3000, "high", true}, {now - 700000, "xhigh", true},  // older than ten minutes
      {now - 10, "low", true},                                    // not above the session's rank
      {now - 10, "weird", true},                                  // no rank
      {now - 5, "xhigh", false},
  };
  EXPECT_EQ(sl::effort_line(R"({"effort":"medium"})", events, std::nullopt, now),
            "\x1b[38;5;75meffort: medium\x1b[0m \u00B7 \x1b[1;38;5;214magents: 1\u00D7max, "
            "2\u00D7high\x1b[0m");
  // The environment's effort, trimmed and unranked: every ranked subagent level counts.
  EXPECT_EQ(sl::effort_line("{}", events, std::string(" High "), now),
            "\x1b[38;5;75meffort: High\x1b[0m \u00B7 \x1b[1;38;5;214magents: 1\u00D7max, "
            "2\u00D7high, 1\u00D7low\x1b[0m");
  // Without payload or environment, the main agent's newest event is the session effort.
  EXPECT_EQ(
      sl::effort_line("", events, std::nullopt, now),
      "\x1b[1;38;5;214meffort: xhigh\x1b[0m \u00B7 \x1b[1;38;5;214magents: 1\u00D7max\x1b[0m");
  EXPECT_EQ(sl::effort_line("", {}, std::string("low"), now), "\x1b[38;5;75meffort: low\x1b[0m");
  EXPECT_FALSE(sl::effort_line("", {}, std::string("  "), now));
}

TEST(StatuslineState, LivenessAndToastExpiry) {
  const std::uint64_t now = 1'000'000'000;
  sl::StatusState s;
  s.updated_ms = now - 90000;
  EXPECT_TRUE(sl::state_is_live(s, now));
  s.updated_ms = now - 90001;
  EXPECT_FALSE(sl::state_is_live(s, now));
  // An owner decides, whatever the age: this process with its creation second, or a stale one.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto start = dorv::process_scan::process_start_secs(self).value();
  s.owner_identity = sl::ProcessIdentity{self, start};
  EXPECT_TRUE(sl::state_is_live(s, now));
  s.owner_identity = sl::ProcessIdentity{self, start + 1};
  EXPECT_FALSE(sl::state_is_live(s, now));

  dorv::test::TempDir dir("dorv-toast");
  const auto path = sl::toast_file_path(dir.path(), 1);
  s.updated_ms = now - 10000;  // the owner is gone, yet the fresh toast shows
  s.toast = sl::StatusToast{"t", sl::Severity::info, now};
  ASSERT_TRUE(sl::store_status_state(path, s));
  EXPECT_FALSE(sl::current_toast(path, now));  // expires at now
  EXPECT_TRUE(sl::current_toast(path, now - 1));
  s.toast->expires_ms.reset();
  ASSERT_TRUE(sl::store_status_state(path, s));
  EXPECT_TRUE(sl::current_toast(path, now));
  EXPECT_FALSE(sl::current_toast(path, now + 80001));  // the state is too old
}
