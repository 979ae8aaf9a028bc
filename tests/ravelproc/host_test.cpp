/*
 * Tests the queries about the machine, the user and other processes against what the running Linux
 * system reports, and the file replacement on real files. Where a value cannot be known
 * beforehand, a test checks its form, its stability between calls or its agreement with a second
 * query.
 */
#include "ravelproc/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ravelproc/native_process.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;

TEST(Host, IdentityTexts) {
  auto boot = host::boot_identity();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->rfind("linux-boot-", 0), 0u);
  // The text has to stay the same from call to call within one boot.
  EXPECT_EQ(host::boot_identity(), boot);
  EXPECT_EQ(host::user_identity().value(), "unix-uid:" + std::to_string(::geteuid()));
  auto mid = host::machine_identity();
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->find_first_of(" \n"), std::string::npos);
}

TEST(Host, VolumeSerialOfNearestExistingAncestor) {
  rptest::TempDir t;
  auto deep = t.path() / "not" / "yet";
  // Neither directory exists, so the lookup has to climb to the temporary directory and report its
  // volume.
  EXPECT_EQ(host::volume_serial_of(deep), host::volume_serial_of(t.path()));
  EXPECT_TRUE(host::volume_serial_of(""));
}

TEST(Host, CommandLineOfAnotherProcess) {
  EXPECT_EQ(host::process_command_line(0).error().message(),
            "pid 0 is the system idle process \u2014 not queryable");
  NativeProcess p(ProcessConfig::captured(rptest::child({"sleep", "2000"})));
  ASSERT_TRUE(p.start());
  std::vector<std::string> args;
  // A child that has just started may not show its final command line yet, so the query is
  // repeated until all three arguments appear.
  ASSERT_TRUE(rptest::eventually([&] {
    auto a = host::process_arguments(*p.pid());
    if (a) args = *a;
    return a && a->size() == 3;
  }));
  EXPECT_EQ(args, rptest::child({"sleep", "2000"}));
  auto kids = host::list_child_processes(std::uint32_t(::getpid()));
  EXPECT_NE(std::find_if(kids.begin(), kids.end(), [&](auto& k) { return k.second == *p.pid(); }),
            kids.end());
  ASSERT_TRUE(p.kill());
  // Linux pids stay below 4194304, so no process can have this one.
  EXPECT_FALSE(host::process_arguments(0x7ffffff0));
}

TEST(Host, ReplaceFileIsARename) {
  rptest::TempDir t;
  auto a = t.path() / "a", b = t.path() / "b";
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  ASSERT_TRUE(host::replace_file(a, b));
  std::ifstream in(b);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(host::replace_file(t.path() / "missing", b));
}

TEST(Host, UserEnvironmentHasNoneOfOurVariables) {
  // The mark exists in this process alone, so a plain copy of its environment would carry it
  // along.
  rptest::ScopedEnv e("RV_PRIVATE_MARK", "1");
  auto env = host::user_environment().value();
  bool has_home = false;
  for (auto& [k, v] : env) {
    EXPECT_NE(k, "RV_PRIVATE_MARK");
    has_home |= k == "HOME";
  }
  EXPECT_TRUE(has_home);
}
