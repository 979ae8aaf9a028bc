#include "tools/tool_run/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv::tool_run;

TEST(ToolRun, RunsManagedToolsAndKeepsInsideTheFolder) {
  dorv::test::TempDir tmp;
  fs::path tools = tmp.path() / "tools";
  fs::create_directories(tools / "github");
  std::ofstream(tools / "github" / "watch.sh")
      << "#!/bin/sh\n[ \"$1\" = --repo ] && exit 4\nexit 9\n";
  ::chmod((tools / "github" / "watch.sh").c_str(), 0755);
  std::ofstream(tools / "py.py") << "import sys\nsys.exit(int(sys.argv[1]))\n";
  EXPECT_EQ(*run_tool_in(tools, "github/watch.sh", {"--repo", "a/b"}), 4);
  EXPECT_EQ(*run_tool_in(tools, "github/watch.sh", {}), 9);
  EXPECT_EQ(*run_tool_in(tools, "py.py", {"5"}), 5);
  for (const char* bad : {"../x.sh", "/etc/passwd", "", "missing.sh", "github"}) {
    auto r = run_tool_in(tools, bad, {});
    EXPECT_FALSE(r) << bad;
  }
}
