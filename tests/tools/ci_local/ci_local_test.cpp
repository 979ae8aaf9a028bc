#include "tools/ci_local.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace dorv::ci_local;

TEST(CiLocal, TextHelpers) {
  EXPECT_EQ(strip_ansi_escapes("\x1b[1;31mred\x1b[0m plain \x1b lone"), "red plain  lone");
  EXPECT_EQ(strip_leading_number_tokens("  12 3.5 rest of line"), "rest of line");
  EXPECT_EQ(strip_leading_number_tokens("1 2 3 x"), "3 x");
  EXPECT_EQ(strip_leading_number_tokens("v1 x"), "v1 x");
  EXPECT_TRUE(is_log_chatter("Compiling foo v1"));
  EXPECT_TRUE(is_log_chatter("pull \xF0\x9F\x90\xB3 image"));
  EXPECT_TRUE(is_log_chatter("wendl[cache] hit"));
  EXPECT_FALSE(is_log_chatter("  Compiling indented"));
  EXPECT_FALSE(is_log_chatter("error: failed"));
}

TEST(CiLocal, MeaningfulLogLines) {
  const std::string log =
      "\x1b[32m  \x1b[0m\r\n"
      "12.5 0.3 error: boom   \r\n"
      "1 2 3 step\n"
      "\n"
      "Compiling foo v1\n"
      "compiling stays\n"
      "pull \xF0\x9F\x90\xB3 image\n"
      "\x1b[31mwarning: last\x1b[0m";
  const std::vector<std::string> want = {"error: boom", "3 step", "compiling stays",
                                         "warning: last"};
  EXPECT_EQ(meaningful_log_lines(log), want);
  EXPECT_TRUE(meaningful_log_lines("").empty());
}

TEST(CiLocal, DiagnosticReport) {
  auto ok = read_diagnostic_report(nlohmann::json::parse(
      R"({"conclusion":"failure","reason":null,"jobs":{"succeeded":3,"failed":1,"cancelled":0,"x":1},"extra":[]})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->conclusion, "failure");
  EXPECT_FALSE(ok->reason);
  EXPECT_EQ(ok->jobs.failed, 1u);
  for (const char* bad : {R"({"jobs":{"succeeded":1,"failed":0,"cancelled":0}})",
                          R"({"conclusion":"x","jobs":{"succeeded":-1,"failed":0,"cancelled":0}})",
                          R"({"conclusion":"x","jobs":{"succeeded":1.5,"failed":0,"cancelled":0}})",
                          R"({"conclusion":"x","jobs":{"succeeded":1,"failed":0}})",
                          R"({"conclusion":1,"jobs":{}})"}) {
    auto r = read_diagnostic_report(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid diagnostic report: "))
        << r.error().message();
  }
}
