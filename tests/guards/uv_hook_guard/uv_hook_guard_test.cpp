#include "guards/uv_hook_guard/uv_hook_guard.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::uv_hook_guard {
namespace {

namespace fs = std::filesystem;

// The callback captures `this`, so the object must outlive the run.
struct Traced {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// A stand-in `uv` on PATH that runs the script's shell body, so the test controls how long the
// guard script takes and what it exits with.
class UvHookGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "bin");
    fs::create_directories(tmp_.path() / "home/.dorv/tools/hooks");
    // The third argument is the script path; sourcing it makes an `exit 3` in the body the status
    // of `uv` itself.
    std::ofstream(tmp_.path() / "bin/uv") << "#!/bin/sh\n. \"$3\"\n";
    ::chmod((tmp_.path() / "bin/uv").c_str(), 0755);
  }
  void script(std::string_view body) {
    std::ofstream(tmp_.path() / "home/.dorv/tools/hooks/uv_run_hook_guard.py") << body;
  }
  // Must be declared before the two variables below, which use its path.
  test::TempDir tmp_;
  test::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  test::ScopedEnv path_{"PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(UvHookGuard, NoScriptStartsNothing) {
  Traced t;
  run_uv_hook_guard(tmp_.path(), t.fn());
  EXPECT_TRUE(t.lines.empty());
}

TEST_F(UvHookGuard, ExitCodeIsOnlyTraced) {
  script("exit 3\n");
  Traced t;
  run_uv_hook_guard(tmp_.path(), t.fn());
  EXPECT_EQ(t.lines, (std::vector<std::string>{"uv-run hook guard: started",
                                               "uv-run hook guard: exited 3"}));
  run_uv_hook_guard(tmp_.path(), nullptr);  // tracing off: silent
}

TEST_F(UvHookGuard, SlowScriptIsKilledAfterEightSeconds) {
  // Ten seconds exceed the limit of eight, so finishing sooner shows the guard did not wait for
  // the script.
  script("sleep 10\n");
  Traced t;
  auto start = std::chrono::steady_clock::now();
  run_uv_hook_guard(tmp_.path(), t.fn());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[1].rfind("uv-run hook guard: wait failed: ", 0), 0u);
  EXPECT_EQ(t.lines[2], "uv-run hook guard: timed-out child killed");
}

}  // namespace
}  // namespace dorv::uv_hook_guard
