// A grind gate's approval lookup and evidence file over a real agent-CLI session folder, and the
// native-cache receipts that let a graph run be resumed.
#include "guards/block_bad_cmd_grind_gate_evidence/gate_evidence.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/block_bad_cmd_grind_resume_origin/resume_origin.hpp"
#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_grind_gate_evidence {
namespace {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using OJson = nlohmann::ordered_json;
using nlohmann::json;

// The fixture mimics one parent session: a transcript s1.jsonl and beside it a folder of the same
// name, s1, holding the per-run agent metadata. Members are initialised in declaration order, so
// tmp has to stay above the two paths built from it. The metadata, the identities in call() and
// the session name must agree, or every lookup fails before it reaches the rule under test.
struct Session {
  test::TempDir tmp{"dorv-gate"};
  fs::path transcript = tmp.path() / "s1.jsonl";
  fs::path folder = tmp.path() / "s1";
  Session() {
    std::ofstream(transcript) << "{}\n";
    fs::create_directories(folder / "subagents/workflows/run1");
    meta("run1", "gate:g1:0");
  }
  // The file name is always agent-A1, so calling this with another run name gives the same agent a
  // second metadata file. The ambiguity check below relies on that.
  void meta(const std::string& run, const std::string& label) const {
    fs::create_directories(folder / "subagents/workflows" / run);
    std::ofstream(folder / "subagents/workflows" / run / "agent-A1.meta.json")
        << json{{"agentType", "grind-gate"}, {"description", label}}.dump();
  }
  // The command goes into tool_input by copy before it is moved into c.command. Swapping these two
  // steps would leave tool_input with a moved-from string.
  HookToolCall call(std::string command = "git status") const {
    HookToolCall c;
    c.tool_name = "Bash";
    c.tool_input = OJson{{"command", command}};
    c.command = std::move(command);
    c.cwd = "/w/app";
    c.agent_id = "A1";
    c.agent_type = "grind-gate";
    c.session_id = "s1";
    c.transcript_path = transcript.string();
    return c;
  }
};

json blocker(const std::string& check = "git status") {
  return {{"repo", "app"}, {"when", "published"}, {"check", check}};
}
// The root is written "/w//app/" while the calls use "/w/app", so a successful lookup also proves
// that the two spellings are compared as the same folder.
json facts_with(json goals) {
  return {{"orchestration",
           {{"session_root", "/w//app/"}, {"session_repo", "app"}, {"goals", std::move(goals)}}}};
}
// Folds a result into one string so that success and failure fit the same table. The "ok:" prefix
// keeps an approved command from being mistaken for an error text.
std::string message(const Outcome<std::string>& r) {
  return r ? "ok:" + *r : r.error().message();
}

TEST(GrindGateApproval, LooksTheLabelUpInTheApprovedGraph) {
  Session s;
  const auto call = s.call();
  // The label "gate:g1:0" from the fixture leads to goal g1, and the text of its blocker's check
  // comes back as the approved command.
  const json one =
      facts_with(json::array({{{"id", "g1"}, {"blockers", json::array({blocker()})}}}));
  EXPECT_EQ(message(approved_gate_check(call, one)), "ok:git status");
  struct Case {
    json facts;
    std::string expected;
  };
  // All 257 goals share the id g1, which would also be ambiguous. Getting the limit message
  // instead shows that the size of the graph is judged before its labels are matched.
  json many = json::array();
  for (int i = 0; i < 257; ++i)
    many.push_back({{"id", "g1"}, {"blockers", json::array({blocker()})}});
  // Several rows also pin the order of the checks: the plan phase is reported although no graph is
  // present, and a wrong root is reported although there are no goals. Goal g2 without blockers
  // fails the lookup even though the label asks for g1, so a malformed neighbour is not skipped.
  // Two identical blockers inside one goal are accepted, while two goals with the same id are not.
  for (const auto& c : std::vector<Case>{
           {json{{"phase", "plan"}}, "checks cannot run during plan-only inspection"},
           {json::object(), "missing approved graph"},
           {json{{"orchestration", {{"session_root", "/w/other"}}}},
            "gate cwd differs from the approved session root"},
           {facts_with(json::array({{{"id", "g1"}, {"blockers", json::array({blocker()})}},
                                    {{"id", "g1"}, {"blockers", json::array({blocker()})}}})),
            "ambiguous approved gate label"},
           {facts_with(json::array(
                {{{"id", "g1"}, {"blockers", json::array({blocker()})}}, {{"id", "g2"}}})),
            "missing blockers"},
           {facts_with(many), "approved graph exceeds gate lookup limit"},
           {facts_with(json::array({{{"id", "g1"}, {"blockers", json::array({blocker("   ")})}}})),
            "missing approved check"},
           {facts_with(
                json::array({{{"id", "g1"}, {"blockers", json::array({blocker(), blocker()})}}})),
            "ok:git status"},
           {facts_with(json::array({{{"id", "g2"}, {"blockers", json::array({blocker()})}}})),
            "native task label has no approved gate"},
       })
    EXPECT_EQ(message(approved_gate_check(call, c.facts)), c.expected) << c.facts.dump();

  // Each variation starts again from the good call, so only one identity field is wrong at a time.
  // The dot in "A.1" is rejected as a malformed id, not reported as missing metadata.
  HookToolCall odd = call;
  odd.agent_id = "A.1";
  EXPECT_EQ(message(native_task_label(odd)), "invalid native identity");
  odd = call;
  odd.transcript_path = (s.tmp.path() / "other.jsonl").string();
  EXPECT_EQ(message(native_task_label(odd)), "transcript does not identify this parent session");
  // This comes last because it changes the folder itself: agent A1 now has metadata in run1 and
  // run2. The labels are equal, yet the lookup still refuses to choose.
  s.meta("run2", "gate:g1:0");
  EXPECT_EQ(message(native_task_label(call)), "ambiguous native agent metadata");
}

TEST(GrindGateEvidence, OneForegroundExecutionAndAnHonestReport) {
  Session s;
  const json facts =
      facts_with(json::array({{{"id", "g1"}, {"blockers", json::array({blocker()})}}}));
  auto call = s.call();
  // A value that is not a boolean is refused just like true, so a malformed flag cannot pass as a
  // foreground call.
  for (const OJson& bg : {OJson(true), OJson("x")}) {
    auto c = call;
    (*c.tool_input)["run_in_background"] = bg;
    auto r = validate_gate_command(c, facts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gate checks must complete in the foreground");
  }
  (*call.tool_input)["run_in_background"] = false;
  ASSERT_TRUE(validate_gate_command(call, facts));
  // Starting leaves a pending execution behind for this agent, which find_pending_gate_execution
  // picks up below. A second start is therefore refused even though the call itself is still
  // valid.
  ASSERT_TRUE(start_gate_execution(call, facts));
  auto second = start_gate_execution(call, facts);
  ASSERT_FALSE(second);
  // rfind with position 0 is a prefix test; what follows the colon is left open.
  EXPECT_EQ(second.error().message().rfind("one check attempt per gate agent: ", 0), 0u);

  auto wrapped = find_pending_gate_execution(call, facts);
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  // The marker "DORV_GATE_EXIT_" is 15 characters long, so the nonce is the 32 characters after
  // it. It has to be read from the wrapped command because the expected output below must carry
  // the same value.
  const auto nl = wrapped->find("DORV_GATE_EXIT_");
  const std::string nonce = wrapped->substr(nl + 15, 32);
  // A clean exit needs the marker with this nonce and status 0 as the last line; the earlier line
  // "clean" and the final newline do no harm.
  OJson post{{"tool_response",
              {{"interrupted", false}, {"stdout", "clean\nDORV_GATE_EXIT_" + nonce + ":0\n"}}}};
  EXPECT_TRUE(tool_reports_clean_exit(post, nonce));
  // Each entry spoils one condition: a status of 1, output after the marker, no interrupted field,
  // and a background task id. The third shows that a missing field does not count as false.
  for (const auto& bad : std::vector<OJson>{
           {{"tool_response",
             {{"interrupted", false}, {"stdout", "DORV_GATE_EXIT_" + nonce + ":1\n"}}}},
           {{"tool_response",
             {{"interrupted", false}, {"stdout", "DORV_GATE_EXIT_" + nonce + ":0\nmore\n"}}}},
           {{"tool_response", {{"stdout", "DORV_GATE_EXIT_" + nonce + ":0\n"}}}},
           {{"tool_response",
             {{"interrupted", false},
              {"backgroundTaskId", "b"},
              {"stdout", "DORV_GATE_EXIT_" + nonce + ":0"}}}},
       })
    EXPECT_FALSE(tool_reports_clean_exit(bad, nonce)) << bad.dump();

  // The execution has been started but has no outcome yet, so ready true is refused. Ready false
  // needs no successful run and is accepted in the same state.
  auto ready = s.call();
  ready.tool_name = "StructuredOutput";
  ready.tool_input = OJson{{"ready", true}};
  auto pending = check_gate_report(ready, facts);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(),
            "ready requires successful native execution of this approved check");
  ready.tool_input = OJson{{"ready", "yes"}};
  EXPECT_EQ(check_gate_report(ready, facts).error().message(),
            "gate report requires a boolean ready field");
  ready.tool_input = OJson{{"ready", false}};
  EXPECT_TRUE(check_gate_report(ready, facts));

  // A failure is final: the agent cannot report ready afterwards.
  auto ran = s.call(*wrapped);
  // The recorded call carries the wrapped command, not the plain check. The response in post would
  // count as a clean exit, yet the event name alone makes the outcome a failure. The later
  // PostToolUse with the same response cannot overwrite it.
  ASSERT_TRUE(record_gate_outcome("PostToolUseFailure", ran, post, facts));
  EXPECT_NE(test::slurp(s.folder / "gate-A1.json").find("\"outcome\":\"failure\""),
            std::string::npos);
  EXPECT_FALSE(record_gate_outcome("PostToolUse", ran, post, facts));
  ready.tool_input = OJson{{"ready", true}};
  EXPECT_FALSE(check_gate_report(ready, facts));

  // The evidence file must be removed first, since the directory takes over its path.
  fs::remove(s.folder / "gate-A1.json");
  fs::create_directory(s.folder / "gate-A1.json");
  EXPECT_EQ(check_gate_report(ready, facts).error().message(),
            "gate evidence is not a regular file");
  fs::remove(s.folder / "gate-A1.json");
  // 16385 bytes is 16 KiB plus one. The content is only spaces and so not valid JSON either, which
  // means the size is judged before the text is parsed.
  std::ofstream(s.folder / "gate-A1.json") << std::string(16385, ' ');
  EXPECT_EQ(check_gate_report(ready, facts).error().message(),
            "gate evidence exceeds its size limit");
  // The trailing line break does not produce an empty last line, and the carriage return is
  // stripped from "b". Empty text has no last line at all, which is distinct from an empty one.
  EXPECT_EQ(last_line("a\r\nb\r\n"), std::optional<std::string_view>("b"));
  EXPECT_EQ(last_line(""), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_grind_gate_evidence

namespace dorv::block_bad_cmd_grind_resume_origin {
namespace {

namespace fs = std::filesystem;
using block_bad_cmd::HookToolCall;
using OJson = nlohmann::ordered_json;

TEST(GrindResumeOrigin, ReceiptsAndTheirVerification) {
  test::TempDir tmp("dorv-resume");
  HookToolCall launch;
  launch.tool_name = "Workflow";
  launch.session_id = "s1";
  launch.transcript_path = (tmp.path() / "s1.jsonl").string();
  const fs::path folder = tmp.path() / "s1";
  const OJson response{{"tool_response", {{"runId", "r1"}, {"scriptPath", "g.js"}}}};
  // This call differs from the accepted one below only in its version, so 2.1.305 is what gets it
  // refused. The next has a higher version but a run id with a dot.
  EXPECT_FALSE(record_native_cache(launch, response, {2, 1, 305}));
  EXPECT_FALSE(record_native_cache(
      launch, OJson{{"tool_response", {{"runId", "r.1"}, {"scriptPath", "g.js"}}}}, {2, 1, 306}));
  ASSERT_TRUE(record_native_cache(launch, response, {2, 2, 0}));   // creates the session folder
  EXPECT_FALSE(record_native_cache(launch, response, {3, 0, 0}));  // never replaced

  // These are the arguments the original run was started with; a resume is compared against them,
  // with x at 0.
  const OJson args{{"orchestration", {{"a", 1}}}, {"gateEpochs", {{"x", 0}}}};
  fs::create_directories(folder / "workflows");
  // Each call truncates and rewrites the run record. The stream is a temporary that closes at the
  // end of the statement, so the record is complete on disk before the next check reads it.
  auto record = [&](const OJson& r) { std::ofstream(folder / "workflows/r1.json") << r.dump(); };
  record(OJson{
      {"runId", "r1"},
      {"scriptPath", "g.js"},
      {"args", args},
      {"status", "completed"},
      {"result",
       {{"resume", {{"schema", "grind-publication-resume/v1"}, {"gateEpochs", {{"x", 1}}}}}}}});
  HookToolCall resume = launch;
  resume.tool_input = OJson{{"resumeFromRunId", "r1"},
                            {"scriptPath", "g.js"},
                            {"args", {{"gateEpochs", {{"x", 0}}}, {"orchestration", {{"a", 1}}}}}};
  EXPECT_TRUE(has_verified_resume_origin(resume));  // same arguments, other key order
  (*resume.tool_input)["args"]["gateEpochs"]["x"] = 1;
  EXPECT_TRUE(has_verified_resume_origin(resume));  // advanced by the published resume block
  (*resume.tool_input)["args"]["gateEpochs"]["x"] = 1.0;
  EXPECT_FALSE(has_verified_resume_origin(resume));  // 1.0 is not the integer 1
  (*resume.tool_input)["args"]["gateEpochs"]["x"] = 1;
  // The same run record, now marked exhausted. The published epoch x = 1 no longer counts as a
  // valid advance, while the original arguments with x = 0 still match.
  record(OJson{{"runId", "r1"},
               {"scriptPath", "g.js"},
               {"args", args},
               {"status", "completed"},
               {"result",
                {{"resume",
                  {{"schema", "grind-publication-resume/v1"},
                   {"exhausted", true},
                   {"gateEpochs", {{"x", 1}}}}}}}});
  EXPECT_FALSE(has_verified_resume_origin(resume));
  (*resume.tool_input)["args"]["gateEpochs"]["x"] = 0;
  EXPECT_TRUE(has_verified_resume_origin(resume));

  // Only the session id changes; the transcript path still names s1, so the two disagree.
  HookToolCall other = resume;
  other.session_id = "s2";
  EXPECT_FALSE(has_verified_resume_origin(other));
  const fs::path receipt = folder / "grind-resume-r1.json";
  const std::string good = test::slurp(receipt);
  // The first receipt has a version of just two parts. The second is the good receipt padded with
  // spaces to 8193 bytes, one more than 8 KiB; trailing spaces leave it valid JSON, so its length
  // alone gets it refused.
  for (
      const std::string& bad :
      {std::string(
           R"({"schema":"grind-native-cache/v1","run":"r1","session":"s1","script":"g.js","version":[2,1]})"),
       good + std::string(8193 - good.size(), ' ')}) {
    std::ofstream(receipt) << bad;
    EXPECT_FALSE(has_verified_resume_origin(resume)) << bad.size();
  }
  // The link target holds the good receipt unchanged, so the refusal comes from the receipt being
  // a symbolic link. The old file has to go first because a link cannot be created over an
  // existing path.
  fs::remove(receipt);
  std::ofstream(tmp.path() / "real.json") << good;
  fs::create_symlink(tmp.path() / "real.json", receipt);
  EXPECT_FALSE(has_verified_resume_origin(resume));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_grind_resume_origin
