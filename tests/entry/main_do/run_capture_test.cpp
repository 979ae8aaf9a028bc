/*
 * Runs real programs through `run_command_capturing_output` and checks exit code, text and working
 * directory. A program that ran and failed is still a result; only one that could not be started
 * is an error.
 */
#include "entry/main/run_capture.hpp"

#include <gtest/gtest.h>

using dorv::main::run_command_capturing_output;

TEST(CapturedRunner, CompletedResults) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8, so it comes back as the three bytes of
  // the replacement character U+FFFD.
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string output;
  } cases[] = {
      {{"/bin/true"}, 0, ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, ""},
      {{"/bin/sh", "-c", "printf 'a\\377b\\n'"},
       0,
       "a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const auto& c : cases) {
    auto r = run_command_capturing_output(c.argv, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->code, c.code);
    // The order of the two streams is left open; only their presence is checked.
    if (c.code == 3) {
      // Both streams arrive, each line with its line break.
      EXPECT_NE(r->output.find("out\n"), std::string::npos);
      EXPECT_NE(r->output.find("err\n"), std::string::npos);
    } else {
      EXPECT_EQ(r->output, c.output);
    }
  }
}

TEST(CapturedRunner, MissingProgramIsAStartFailure) {
  auto r = run_command_capturing_output({"/nonexistent/dorv-no-such-tool"}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to start `/nonexistent/dorv-no-such-tool`: "))
      << r.error().message();
}

TEST(CapturedRunner, RunsInTheGivenDirectory) {
  auto r = run_command_capturing_output({"/bin/pwd"}, std::filesystem::path("/tmp"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "/tmp\n");
}
