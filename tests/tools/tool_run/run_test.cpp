#include "tools/tool_run/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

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

TEST(ToolRun, EveryRunOfASessionIsInItsLedger) {
  dorv::test::TempDir tmp;
  const fs::path tools = tmp.path() / "tools", session = tmp.path() / "state" / "sessions" / "s1";
  fs::create_directories(tools);
  std::ofstream(tools / "echo.sh") << "#!/bin/sh\nexit $1\n";
  ::chmod((tools / "echo.sh").c_str(), 0755);
  std::ofstream(tools / "locked.sh") << "#!/bin/sh\nexit 0\n";
  ::chmod((tools / "locked.sh").c_str(), 0644);
  const std::string secret = "ghp_" + std::string(36, 'A');
  EXPECT_EQ(run_tool_in(tools, "echo.sh", {"3", secret}, session).value_or(-1), 3);
  EXPECT_EQ(run_tool_in(tools, "echo.sh", {"0"}, session).value_or(-1), 0);
  EXPECT_FALSE(run_tool_in(tools, "locked.sh", {}, session));

  std::ifstream in(session / "tools" / "index.jsonl");
  std::vector<nlohmann::ordered_json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 5u);
  const auto keys = [](const nlohmann::ordered_json& o) {
    std::string out;
    for (const auto& [k, v] : o.items()) out += k + " ";
    return out;
  };
  EXPECT_EQ(keys(lines[0]), "event tool_id tool args pid pid_start_time started_at_ms v ");
  EXPECT_EQ(lines[0]["event"], "started");
  EXPECT_EQ(lines[0]["tool_id"], 1);
  EXPECT_EQ(lines[0]["tool"], "echo.sh");
  EXPECT_EQ(lines[0]["args"][0], "3");
  EXPECT_EQ(lines[0]["args"][1].get<std::string>().find(secret), std::string::npos)
      << "a secret argument reached the ledger";
  EXPECT_GT(lines[0]["pid"].get<std::uint32_t>(), 0u);
  EXPECT_GT(lines[0]["pid_start_time"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(keys(lines[1]), "event tool_id exit_code ended_at_ms v ");
  EXPECT_EQ(lines[1]["event"], "finished");
  EXPECT_EQ(lines[1]["exit_code"], 3);
  EXPECT_EQ(lines[2]["tool_id"], 2);
  EXPECT_EQ(lines[3]["exit_code"], 0);
  EXPECT_EQ(lines[4]["event"], "aborted");
  EXPECT_EQ(lines[4]["tool_id"], 3);
  EXPECT_NE(lines[4]["reason"].get<std::string>().find("cannot start locked.sh"),
            std::string::npos);
  std::ifstream counter(session / "tools" / "next_id");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(counter)), {}), "3");
}

TEST(ToolRun, ALedgerThatCannotBeWrittenNeverStopsTheTool) {
  dorv::test::TempDir tmp;
  const fs::path tools = tmp.path() / "tools", session = tmp.path() / "s1";
  fs::create_directories(tools);
  fs::create_directories(session);
  std::ofstream(session / "tools") << "a file where the tools folder belongs";
  std::ofstream(tools / "ok.sh") << "#!/bin/sh\nexit 7\n";
  ::chmod((tools / "ok.sh").c_str(), 0755);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_tool_in(tools, "ok.sh", {}, session).value_or(-1), 7);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[dorv] warning: tool run: cannot take a tool id"), std::string::npos)
      << said;
}

TEST(ToolRun, SessionFolderStaysInsideTheState) {
  EXPECT_EQ(session_folder("/st", "abc").value_or(""), fs::path("/st/sessions/abc"));
  for (const char* bad : {"", ".", "..", "a/b", "../x"})
    EXPECT_FALSE(session_folder("/st", bad)) << bad;
}
