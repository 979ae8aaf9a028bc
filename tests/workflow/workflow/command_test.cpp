#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "workflow/workflow/cache.hpp"
#include "workflow/workflow/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::workflow;
using command::ProgressRow;
using engine::AgentRequest;
using engine::Json;

// A stand-in for `dorv -p ... --output-format stream-json`: the prompt picks the behaviour, and
// every start is logged in the working directory.
constexpr const char* kFakeAgent = R"sh(#!/bin/sh
prompt="$2"
first=$(printf '%s\n' "$prompt" | head -n 1)
echo "$first" >> calls.log
touch "running.$$"
ls running.* | wc -l >> concurrency.log
case "$prompt" in
  fail*) echo '{"type":"result","is_error":true,"result":"rate limited"}' ;;
  silent*) rm -f "running.$$"; exit 3 ;;
  schema*) echo '{"type":"result","structured_output":{"n":1}}' ;;
  linger*) rm -f "running.$$"; exec >&- 2>&-; sleep 60 ;;
  slow*) sleep 0.3; echo '{"type":"result","result":"slow done"}' ;;
  *) echo '{"type":"system","model":"m"}'
     echo "{\"type\":\"result\",\"result\":\"did $first\",\"num_turns\":3,\"total_cost_usd\":0.42}"
     echo 'warning: stray text' ;;
esac
rm -f "running.$$"
)sh";

class WorkflowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::create_directories(dir_.path() / "repo" / ".git");
    fs::create_directories(dir_.path() / "repo" / "sub");
    agent_ = dir_.path() / "agent.sh";
    dorv::test::write_file(agent_, kFakeAgent);
    ::chmod(agent_.c_str(), 0755);
    fs::current_path(dir_.path() / "repo" / "sub");
  }
  void TearDown() override { fs::current_path(old_); }

  fs::path repo() const { return dir_.path() / "repo"; }
  fs::path sub() const { return repo() / "sub"; }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(const std::string& body, bool reuse = false, bool dry = false, std::size_t max = 0,
          std::optional<std::string> args = std::nullopt) {
    dorv::test::write_file(sub() / "flow.js",
                           "export const meta = {name: 'flow', description: 'a test', phases: "
                           "[['review'], {title: 'fix', detail: 'mend'}]};\n" +
                               body);
    command::CommandOptions o{.script = "flow.js",
                              .args_json = args,
                              .dry_run = dry,
                              .reuse = reuse,
                              .agent_program = agent_.string(),
                              .max_running = max};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = command::run_workflow_command(o);
    return {code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  std::vector<fs::path> run_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(repo() / ".dorv" / "workflow"))
      if (e.path().filename() != "cache") out.push_back(e.path());
    return out;
  }
  std::size_t calls() const {
    std::ifstream in(sub() / "calls.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  dorv::test::TempDir dir_{"dorv-workflow"};
  fs::path old_, agent_;
};

TEST_F(WorkflowCommand, RunsAgentsWritesArtifactsAndReusesResults) {
  const std::string body =
      "phase('review');\n"
      "const [a, b] = await parallel([() => agent('first line\\nsecond', {label: 'review the "
      "parser modules'}), () => agent('schema q', {schema: {type: 'object'}})]);\n"
      "let f; try { await agent('fail soon'); } catch (e) { f = e.message; }\n"
      "return {a, b, f, args};";
  auto first = run(body, false, false, 0, R"({"x":1})");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(Json::parse(first.out),
            Json::parse(R"({"a":"did first line","b":{"n":1},"f":"rate limited","args":{"x":1}})"));
  EXPECT_NE(first.err.find("[workflow] running\n"), std::string::npos);
  EXPECT_NE(first.err.find("|   1 | review the parser modul~ | review       | done    | 3 turns "
                           "$0.42                |"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("|   3 | fail soon                | review       | FAILED  | rate "
                           "limited                 |"),
            std::string::npos);
  EXPECT_EQ(calls(), 3u);

  auto dirs = run_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  auto result = Json::parse(dorv::test::slurp(dirs[0] / "result.json"));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(
      result["meta"].dump(),
      R"({"name":"flow","description":"a test","phases":[{"title":"review"},{"title":"fix","detail":"mend"}]})");
  EXPECT_EQ(result["phases"], Json::parse(R"(["review"])"));
  auto agents = Json::parse(dorv::test::slurp(dirs[0] / "agents.json"));
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[1]["ok"], Json::parse(R"({"n":1})"));
  EXPECT_EQ(agents[2]["error"], "rate limited");
  const auto done = dorv::test::slurp(repo() / "WORKFLOW_DONE.md");
  EXPECT_TRUE(
      done.starts_with("# WORKFLOW_DONE\n\n- Workflow: flow \xE2\x80\x94 a test\n- Outcome: ok\n- "
                       "Agents: 3\n\n```\n[workflow] final\n"))
      << done;
  EXPECT_NE(done.find("- `.dorv/workflow/" + dirs[0].filename().string() + "/agents.json`\n"),
            std::string::npos);

  // With --reuse the two successes come from the cache; the failure runs again.
  auto again = run(body, true);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("[dorv] resuming with 2 cached agent result(s)"), std::string::npos);
  EXPECT_NE(again.err.find("| done    | cached "), std::string::npos);
  EXPECT_EQ(calls(), 4u);
  // Without --reuse the cache is emptied first and everything runs.
  auto fresh = run(body);
  ASSERT_EQ(fresh.code, 0);
  EXPECT_EQ(calls(), 7u);
}

TEST_F(WorkflowCommand, FailuresAndUnreadableInput) {
  auto failed = run("await agent('silent one');");
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("[dorv] workflow failed: agent exited 3 without a result event"),
            std::string::npos)
      << failed.err;
  auto dirs = run_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_FALSE(fs::exists(dirs[0] / "agents.json"));
  EXPECT_EQ(Json::parse(dorv::test::slurp(dirs[0] / "result.json")),
            Json::parse(R"({"ok":false,"error":"agent exited 3 without a result event"})"));
  const auto done = dorv::test::slurp(repo() / "WORKFLOW_DONE.md");
  EXPECT_NE(done.find("- Outcome: FAILED: agent exited 3 without a result event\n- Agents: 1\n"),
            std::string::npos);
  EXPECT_EQ(done.find("- Workflow:"), std::string::npos);

  auto bad_args = run("return 1;", false, false, 0, "{nope");
  EXPECT_EQ(bad_args.code, 2);
  EXPECT_TRUE(bad_args.err.starts_with("[dorv] --args is not valid JSON: ")) << bad_args.err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(command::run_workflow_command({.script = "missing.js"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] cannot read workflow missing.js: No such file or directory\n");
  dorv::test::write_file(sub() / "bad.js", "export const meta = {name: '\xff'}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(command::run_workflow_command({.script = "bad.js"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] cannot read workflow bad.js: stream did not contain valid UTF-8\n");
}

TEST_F(WorkflowCommand, DryRunStartsNothingAndWritesNothing) {
  auto r =
      run("const a = await agent('q', {model: 'opus', schema: {type: 'object'}});\n"
          "const b = await agent('p');\nreturn {a, b};",
          false, true);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string argv0 = agent_.string();
  EXPECT_EQ(
      r.out,
      R"({"agent":{"id":1,"prompt":"q","label":null,"phase":null,"model":"opus","schema":{"type":"object"}},"argv":[")" +
          argv0 +
          R"(","-p","q","--output-format","stream-json","--verbose","--model","opus","--json-schema","{\"type\":\"object\"}"]})"
          "\n"
          R"({"agent":{"id":2,"prompt":"p","label":null,"phase":null,"model":null,"schema":null},"argv":[")" +
          argv0 +
          R"(","-p","p","--output-format","stream-json","--verbose"]})"
          "\n{\n  \"a\": {},\n  \"b\": \"\"\n}\n");
  EXPECT_EQ(calls(), 0u);
  EXPECT_FALSE(fs::exists(repo() / ".dorv"));
  EXPECT_FALSE(fs::exists(repo() / "WORKFLOW_DONE.md"));
}

TEST_F(WorkflowCommand, AgentsStartAtMostTheBoundAtOnce) {
  auto r =
      run("return await parallel(['slow 1', 'slow 2', 'slow 3', 'slow 4', 'slow 5'].map((p) "
          "=> () => agent(p)));",
          false, false, 2);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calls(), 5u);
  std::ifstream in(sub() / "concurrency.log");
  for (std::string line; std::getline(in, line);) EXPECT_LE(std::stoi(line), 2) << line;
}

TEST_F(WorkflowCommand, AChildThatClosedItsOutputIsKilledAfterTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run("try { await agent('linger on'); } catch (e) { return e.message; }");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("without a result event"), std::string::npos) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST(WorkflowTables, ProgressTableAndCells) {
  ProgressRow row{.agent = "review the parser modules",
                  .phase = "review",
                  .detail = "3 turns $0.42",
                  .id = 1,
                  .status = ProgressRow::Status::done};
  EXPECT_EQ(
      command::render_progress_table("batch finished", {row}),
      "[workflow] batch finished\n"
      "+-----+--------------------------+--------------+---------+------------------------------+\n"
      "|   # | agent                    | phase        | status  | detail                       |\n"
      "+-----+--------------------------+--------------+---------+------------------------------+\n"
      "|   1 | review the parser modul~ | review       | done    | 3 turns $0.42                |\n"
      "+-----+--------------------------+--------------+---------+------------------------------+");
  EXPECT_EQ(command::fit_cell(std::string(24, 'a'), 24), std::string(24, 'a'));
  std::string wide;
  for (int i = 0; i < 24; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(command::fit_cell(wide, 24), wide);
  EXPECT_EQ(command::fit_cell(wide + "x", 24), wide.substr(0, 46) + "~");
  ProgressRow big{.agent = wide, .id = 12345};
  const auto table = command::render_progress_table("t", {big});
  EXPECT_NE(table.find("| 12345 | " + wide + " |"), std::string::npos);
}

TEST(WorkflowResults, ParseAgentResult) {
  using command::parse_agent_result;
  EXPECT_EQ(
      parse_agent_result(
          "{\"type\":\"result\",\"result\":\"a\"}\n{\"type\":\"result\",\"result\":\"b\"}\nnoise\n",
          false, 0),
      Json("b"));
  EXPECT_EQ(parse_agent_result("", false, 3).error().message(),
            "agent exited 3 without a result event");
  EXPECT_EQ(parse_agent_result("x", false, -1).error().message(),
            "agent exited -1 without a result event");
  EXPECT_EQ(parse_agent_result(R"({"type":"result","is_error":true})", false, 0).error().message(),
            "agent reported an error");
  EXPECT_EQ(parse_agent_result(R"({"type":"result","structured_output":null})", true, 0)
                .error()
                .message(),
            "agent returned no structured_output for its schema");
  EXPECT_EQ(parse_agent_result(R"({"type":"result","structured_output":false})", true, 0),
            Json(false));
  EXPECT_EQ(parse_agent_result("  {\"type\":\"result\"}  \r\n", false, 0), Json(""));
}

TEST(WorkflowCache, KeysIgnoreIdsAndStoreOnlyWhatWasGiven) {
  dorv::test::TempDir dir("dorv-wfcache");
  const auto file = cache::cache_file_path(dir.path(), "x/flow.tar.js");
  EXPECT_EQ(file, dir.path() / ".dorv/workflow/cache/flow.tar.jsonl");
  EXPECT_EQ(cache::script_stem(".hidden"), ".hidden");
  EXPECT_EQ(cache::script_stem("noext"), "noext");
  AgentRequest a{.id = 1, .prompt = "p"};
  AgentRequest b{.id = 9, .prompt = "p"};
  AgentRequest c{.id = 1, .prompt = "p", .label = "l"};
  EXPECT_EQ(cache::cache_key(a), cache::cache_key(b));
  EXPECT_NE(cache::cache_key(a), cache::cache_key(c));
  EXPECT_EQ(cache::cache_key(a).size(), 64u);

  auto reused = cache::open_cache(file, true);
  EXPECT_FALSE(fs::exists(file));
  cache::store(reused, a, Json("one"));
  dorv::test::write_file(file, dorv::test::slurp(file) + "junk\n{\"key\":5,\"ok\":1}\n{\"key\":\"" +
                                   cache::cache_key(a) + "\",\"ok\":\"two\",\"extra\":1}\r\n");
  auto again = cache::open_cache(file, true);
  EXPECT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(cache::lookup(again, b), Json("two"));
  auto emptied = cache::open_cache(file, false);
  EXPECT_TRUE(emptied.entries.empty());
  EXPECT_EQ(dorv::test::slurp(file), "");
}

}  // namespace
