// One small workflow run by the real `dorv workflow`, whose agents are `dorv -p` launches of the
// pinned Claude Code talking offline to a scripted loopback Messages upstream: a pipeline of two
// agents (the first makes a file through a Bash call that passes dorv's hook), its result, and the
// rerun with --reuse answered from the cache without a single model request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/fake_messages.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using dorv::test::slurp;

namespace {

std::size_t conversation_requests(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("\"name\": \"Bash\"", at)) != std::string::npos; ++n)
    at = log.find('\n', at);
  return n;
}

}  // namespace

TEST(RealClaudeWorkflow, PipelineOfTwoAgentsAndTheCachedRerun) {
  const fs::path claude = dorv::test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir("dorv-real-workflow");
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_symlink(claude, bin / "claude");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  dorv::test::write_file(
      work / "flow.js",
      "export const meta = {name: 'notes', description: 'make a note, then sum it up', phases: "
      "[['make'], ['sum']]};\n"
      "phase('make');\n"
      "const made = await agent('make the note', {label: 'maker'});\n"
      "phase('sum');\n"
      "const summary = await agent('sum up: ' + made, {label: 'summer'});\n"
      "return {made, summary};\n");
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(),
      R"([{"bash":"echo made > note.txt"},{"text":"The note is made."},{"text":"One note, made."}])");
  ASSERT_TRUE(upstream.ready());
  // The agents run under a test-mode daemon: it ends when idle and never sweeps the host, where a
  // full daemon left behind would go on reaping other tests' processes for hours.
  auto run = [&](const std::string& args) {
    const std::string cmd = "cd " + work.string() + " && env -i HOME=" + home.string() +
                            " PATH=" + bin.string() +
                            ":/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
                            " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                            "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DORV_DAEMON_TEST_MODE=1 timeout 300 " +
                            std::string(DORV_EXE) + " workflow " + args + " 2>" +
                            (dir.path() / "stderr").string() + " </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return std::pair{WEXITSTATUS(st), out};
  };

  auto [code, out] = run("flow.js");
  const std::string err = slurp(dir.path() / "stderr");
  ASSERT_EQ(code, 0) << out << "\n" << err.substr(0, 4000);
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false),
            nlohmann::json::parse(R"({"made":"The note is made.","summary":"One note, made."})"))
      << out << "\n"
      << err.substr(0, 4000);
  EXPECT_EQ(slurp(work / "note.txt"), "made\n") << "the first agent's Bash call ran";
  EXPECT_NE(err.find("| maker"), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(slurp(work / "WORKFLOW_DONE.md").find("- Outcome: ok"), std::string::npos);
  // The second agent was given the first one's answer.
  EXPECT_NE(upstream.requests().find("sum up: The note is made."), std::string::npos);
  const std::size_t asked = conversation_requests(upstream.requests());
  EXPECT_GE(asked, 3u);

  auto [again, out2] = run("flow.js --reuse");
  ASSERT_EQ(again, 0) << slurp(dir.path() / "stderr").substr(0, 4000);
  EXPECT_EQ(nlohmann::json::parse(out2, nullptr, false),
            nlohmann::json::parse(out, nullptr, false));
  EXPECT_EQ(conversation_requests(upstream.requests()), asked) << "the rerun asked no model";
}
