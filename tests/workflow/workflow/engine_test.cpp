#include <gtest/gtest.h>

#include <thread>

#include "workflow/workflow/engine.hpp"

namespace {

using namespace dorv::workflow::engine;

// Answers every request with "<prompt>!" unless the prompt starts with "fail".
struct Recorder {
  std::vector<std::vector<AgentRequest>> batches;
  AgentRunner runner() {
    return [this](const std::vector<AgentRequest>& batch) {
      batches.push_back(batch);
      std::vector<AgentOutcome> out;
      for (const auto& r : batch) {
        if (r.prompt.starts_with("fail"))
          out.emplace_back(common::fail("agent broke: " + r.prompt));
        else
          out.emplace_back(Json(r.prompt + "!"));
      }
      return out;
    };
  }
};

const std::string kHead =
    "export const meta = {name: 'w', description: 'd', phases: [{title: 'one'}, ['two', 'x']]};\n";

auto run(const std::string& body, Recorder& rec, Json args = nullptr, Limits limits = {}) {
  return run_workflow(kHead + body, args, rec.runner(), limits);
}

std::string error_of(const std::string& source, Limits limits = {}) {
  Recorder rec;
  auto r = run_workflow(source, nullptr, rec.runner(), limits);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(WorkflowEngine, ParallelCallsRunAsOneBatchAndLaterCallsInTheNext) {
  Recorder rec;
  auto out =
      run("phase('one');\n"
          "const r = await parallel([() => agent('a'), () => agent('b', {label: 'L'}), () => "
          "agent('c')]);\n"
          "const d = await agent('d', {phase: 'two', model: 'm', schema: {type: 'object'}});\n"
          "return {r, d, args};",
          rec, Json{{"k", 1}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(rec.batches.size(), 2u);
  ASSERT_EQ(rec.batches[0].size(), 3u);
  EXPECT_EQ(rec.batches[0][0].id, 1u);
  EXPECT_EQ(rec.batches[0][1].label, "L");
  EXPECT_EQ(rec.batches[0][2].phase, "one");
  ASSERT_EQ(rec.batches[1].size(), 1u);
  EXPECT_EQ(rec.batches[1][0].id, 4u);
  EXPECT_EQ(rec.batches[1][0].phase, "two");
  EXPECT_EQ(rec.batches[1][0].model, "m");
  EXPECT_EQ(rec.batches[1][0].schema, Json({{"type", "object"}}));
  EXPECT_EQ(out->result, Json::parse(R"({"r":["a!","b!","c!"],"d":"d!","args":{"k":1}})"));
  EXPECT_EQ(out->phases, std::vector<std::string>{"one"});
  EXPECT_EQ(out->meta.name, "w");
  EXPECT_EQ(out->agents.size(), 4u);
  EXPECT_EQ(request_json(rec.batches[0][0]).dump(),
            R"({"id":1,"prompt":"a","label":null,"phase":"one","model":null,"schema":null})");
}

TEST(WorkflowEngine, PipelineRunsEachStageAsABatch) {
  Recorder rec;
  auto out =
      run("return await pipeline(['x', 'y'], (v) => agent(v + '1'), (v) => agent(v + '2'));", rec);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[0].size(), 2u);
  EXPECT_EQ(rec.batches[1][0].prompt, "x1!2");
  EXPECT_EQ(out->result, Json::parse(R"(["x1!2!","y1!2!"])"));
}

TEST(WorkflowEngine, AFailedAgentRejectsOnlyItsCall) {
  Recorder rec;
  auto out = run(
      "try { await agent('fail now'); } catch (e) { return {caught: e.message}; }\nreturn 0;", rec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->result, Json::parse(R"({"caught":"agent broke: fail now"})"));
  ASSERT_EQ(out->agents.size(), 1u);
  EXPECT_EQ(out->agents[0].outcome.error().message(), "agent broke: fail now");
}

TEST(WorkflowEngine, Ends) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"await new Promise(() => {});",
       "workflow is waiting on a promise that no agent() call will settle"},
      {"throw new Error('boom');", "boom"},
      {"throw 'boom';", "boom"},
      {"phase('three');", "phase(\"three\") is not declared in meta.phases"},
      {"await agent('a', {phase: 'nope'});", "phase(\"nope\") is not declared in meta.phases"},
      {"const a = {}; a.a = a; return a;", "TypeError: circular reference"},
  };
  for (const auto& c : cases) {
    auto err = error_of(kHead + c.body);
    EXPECT_TRUE(err.starts_with(c.error)) << c.body << " gave " << err;
  }
  EXPECT_EQ(error_of("export const meta = {name: ' ', description: ''};\nreturn 1;"),
            "invalid workflow meta: `name` is empty");
  EXPECT_EQ(error_of("export const meta = {name: 'n'};"),
            "invalid workflow meta: missing field `description`");
  EXPECT_TRUE(error_of(kHead + "return (;").starts_with("SyntaxError: "))
      << error_of(kHead + "return (;");
  EXPECT_EQ(error_of("const meta = {};"),
            "workflow script must begin with `export const meta = {...}`");
}

TEST(WorkflowEngine, ResultsAndOptions) {
  Recorder rec;
  auto undef = run("agent('never awaited'); return undefined;", rec);
  ASSERT_TRUE(undef);
  EXPECT_TRUE(undef->result.is_null());
  EXPECT_TRUE(undef->agents.empty());
  EXPECT_TRUE(rec.batches.empty());

  auto map = run("return new Map([[1, 2]]);", rec);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->result, Json::object());

  // A wrongly typed option makes all options absent, even the phase the prelude added.
  auto opts =
      run("phase('one'); await agent('p', {label: 5, phase: 'nope', retries: 2});\n"
          "await agent('q', {retries: 2, label: 'ok'}); return args;",
          rec);
  ASSERT_TRUE(opts) << opts.error().message();
  EXPECT_TRUE(opts->result.is_null());
  ASSERT_EQ(opts->agents.size(), 2u);
  EXPECT_FALSE(opts->agents[0].request.label);
  EXPECT_FALSE(opts->agents[0].request.phase);
  EXPECT_EQ(opts->agents[1].request.label, "ok");
  EXPECT_EQ(opts->agents[1].request.phase, "one");
}

TEST(WorkflowEngine, NoDeclaredPhasesAcceptsAny) {
  Recorder rec;
  auto out =
      run_workflow("export const meta = {name: 'n', description: ''};\nphase('x'); phase('x');",
                   nullptr, rec.runner());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->phases, (std::vector<std::string>{"x", "x"}));
}

TEST(WorkflowEngine, RunawayScriptsAreStopped) {
  Limits tight{.memory_bytes = std::size_t{32} << 20, .run_time = std::chrono::milliseconds(300)};
  EXPECT_EQ(error_of(kHead + "while (true) {}", tight),
            "workflow script ran for more than 0.3 s without waiting on an agent; stopped");
  // The time limit holds inside continuations too, after a batch of agents.
  EXPECT_EQ(error_of(kHead + "await agent('a'); for (;;) {}", tight),
            "workflow script ran for more than 0.3 s without waiting on an agent; stopped");
  Limits small_memory{.memory_bytes = std::size_t{32} << 20};
  EXPECT_EQ(error_of(kHead + "const a = []; for (;;) a.push('x'.repeat(100000) + a.length);",
                     small_memory),
            "workflow script used more than its memory limit of 32 MiB; stopped");
  // Time spent waiting on agents does not count.
  Recorder slow;
  auto runner = [&](const std::vector<AgentRequest>& b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return slow.runner()(b);
  };
  auto ok = run_workflow(kHead + "return await agent('a');", nullptr, runner, tight);
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(WorkflowEngine, RunnerMustAnswerEveryRequest) {
  auto out =
      run_workflow(kHead + "await agent('a');", nullptr,
                   [](const std::vector<AgentRequest>&) { return std::vector<AgentOutcome>{}; });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "agent runner returned 0 results for 1 requests");
}

}  // namespace
