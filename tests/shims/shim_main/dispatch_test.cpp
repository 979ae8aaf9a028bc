#include "shims/shim_main/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/ascii.hpp"
#include "shims/shim_main/registry.hpp"

using namespace dorv::shim_main::dispatch;

TEST(NativeShims, SafeMktempArgumentsAndRefusal) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_safe_mktemp({"--help"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("usage: safe-mktemp <path>"),
            std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{}, "safe-mktemp: expected exactly one path"},
      {{"a", "b"}, "safe-mktemp: expected exactly one path"},
      {{"--help", "x"}, "safe-mktemp: expected exactly one path"},
      {{"-x"}, "safe-mktemp: expected exactly one path"},
      {{"--", "-odd"}, "safe-mktemp: not supported on Windows"},
      {{"scratch"}, "safe-mktemp: not supported on Windows"},
      {{"\xff"}, "safe-mktemp: non-UTF8 arguments are not supported"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_safe_mktemp(c.args), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.text), std::string::npos) << c.text;
  }
}

TEST(NativeShims, SafeRmRefusesNonUtf8AndIsFoundByName) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_safe_rm_shim({"-rf", "bad\xc3"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "safe-rm: non-UTF8 arguments are not supported\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_shim_entry({"/x/rm-shim/safe-rm", "\xff"}), 2);
  EXPECT_EQ(run_shim_entry({"dorv", "__shim", "safe-rm", "\xff"}), 2);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(run_shim_entry({"dorv", "safe-rm", "x"}));
}

// The lookup answers a name before it builds the table: every name of the table is still found
// (in any case, behind a folder or `.exe`), and names no shim bears are not.
TEST(ShimRegistry, EveryTableNameIsFoundAndOthersAreNot) {
  namespace registry = dorv::shim_main::registry;
  for (const auto& s : registry::shim_table()) {
    const std::string name(s.name);
    for (const std::string& path : {name, "/x/shims/" + name, name + ".EXE"}) {
      auto found = registry::shim_spec_for(path);
      ASSERT_TRUE(found) << path;
      EXPECT_EQ(found->name, s.name);
    }
    const std::string upper = common::ascii::upper(name);
    EXPECT_TRUE(registry::shim_spec_for(upper)) << upper;
  }
  for (const char* other : {"dorv", "dorv-cmd-scan", "python4", "safe-rm2", "", "/x/"})
    EXPECT_FALSE(registry::shim_spec_for(other)) << other;
}
