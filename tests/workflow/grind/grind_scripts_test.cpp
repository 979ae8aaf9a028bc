#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "workflow/grind_scripts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::grind_scripts;
using dorv::test::write_file;

TEST(GrindScriptsDetect, BothScriptsWithSharedAndModuleFiles) {
  dorv::test::TempDir dir("dorv-gscripts");
  const auto root = dir.path();
  write_file(root / "lint.bat",
             "@echo off\r\npython -m tools.lint --fix &&\r\ncall .\\scripts\\check.ps1\r\n");
  write_file(root / "lint",
             "#!/bin/sh\n# ignored.sh\n./scripts/check.ps1 $X -v /abs/x.sh c:/w.sh a=b.sh ../up.sh "
             "http://x/y.sh\n");
  write_file(root / "test.sh", "bash scripts/check.ps1, && run.py|\n");
  write_file(root / "tools/lint.py", "");
  write_file(root / "scripts/check.ps1", "");
  write_file(root / "run.py", "");
  EXPECT_EQ(
      referenced_files("python -m tools.lint --fix &&\ncall .\\scripts\\check.ps1"),
      (std::vector<std::string>{"tools/lint.py", "tools/lint/__main__.py", "scripts/check.ps1"}));
  EXPECT_EQ(
      referenced_files("# c.sh\n$A/b.sh -x.sh /a/b c:d.sh u=v/w ../x/y http://a/b.sh ok/x ok/x"),
      std::vector<std::string>{"ok/x"});
  auto d = detect_scripts(root, true);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.referenced, (std::set<std::string>{"run.py", "scripts/check.ps1", "tools/lint.py"}));
  auto lint = select_script(d, "lint");
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->command, "cmd /c lint.bat");
  EXPECT_EQ(
      render_scripts_section(d),
      "## Lint and test scripts (rendered by `dorv grind-scripts`)\n\n"
      "- lint: `cmd /c lint.bat`\n"
      "- test: `bash ./test.sh`\n"
      "- read for modes: `lint.bat`, `tools/lint.py`, `scripts/check.ps1`, `test.sh`, `run.py`\n\n"
      "Read each listed file to find the scripts' user-facing modes: flags the script accepts "
      "that change what runs, such as `--integration` or `--full`. Ignore flags a script "
      "passes to its own tools (`uv`, `cargo`, `pip`, `pytest` options). Offer at most four "
      "modes, each with a short description from the script's help text or comments. Never "
      "execute the scripts to discover modes.\n\n"
      "Ask the user exactly once per run, as one combined question:\n\n"
      "> Found `./lint.bat` and `./test.sh`. Run them before each push?\n"
      "> - Lint and test\n"
      "> - Lint and test `<mode>` (one option per mode found, with its description)\n"
      "> - Lint only / Test only\n"
      "> - Neither (use the planner's verify commands)\n");
}

TEST(GrindScriptsDetect, OneScriptOrNone) {
  dorv::test::TempDir dir("dorv-gscripts");
  fs::create_directories(dir.path() / "lint");
  EXPECT_EQ(render_scripts_section(detect_scripts(dir.path(), true)),
            "## Lint and test scripts (rendered by `dorv grind-scripts`)\n\nNo ./lint or ./test "
            "detected at the repo root. Skip the scripts question; the planner's verify commands "
            "stand.\n");
  write_file(dir.path() / "test.sh", "echo\n");
  const auto text = render_scripts_section(detect_scripts(dir.path(), true));
  EXPECT_NE(text.find("> Found `./test.sh`. Run it before each push?\n> - Test\n> - Test `<mode>`"),
            std::string::npos)
      << text;
}

}  // namespace
