// The git and grind guards as agents meet them through the built hook (`dorv __cmd-scan`): clone
// and worktree placement in a real repository, the grind role and router caps over a facts file,
// a grind gate's one execution through a real agent-CLI session folder, graph resumes with their
// native-cache receipts, the verify ratio with `dorv session stats`, and gh routing.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gives each test its own HOME with a real git repository in it, and builds the JSON payloads that
// the hook reads. Tests change a payload after call() and before send() to play another agent,
// event or tool answer.
class GrindGitE2e : public testing::Test {
 protected:
  void SetUp() override {
    repo_ = h_.home() / "src" / "app";
    fs::create_directories(repo_);
    // Placement rules need a real repository to resolve paths against, so a failed init ends the
    // test here.
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
    fs::create_directories(h_.home() / ".dorv");
    std::ofstream(h_.home() / ".dorv" / "settings.json") << "{}";
  }
  // Builds a payload as the main session would send it: it has no agent id or type, and its
  // working folder is the repository.
  Json call(const std::string& tool, const Json& input, const std::string& event = "PreToolUse") {
    Json p = Json::object();
    p["session_id"] = session_;
    p["hook_event_name"] = event;
    p["tool_name"] = tool;
    p["tool_input"] = input;
    p["cwd"] = repo_.string();
    p["permission_mode"] = "default";
    return p;
  }
  dorv::test::HookOutcome send(const Json& payload,
                               const std::map<std::string, std::string>& env = {}) {
    // The event is passed as an option too, taken from the payload so that the two cannot differ.
    return h_.hook(payload.dump(), {"--event", payload["hook_event_name"].get<std::string>()}, env);
  }
  dorv::test::HookOutcome bash(const std::string& command,
                               const std::map<std::string, std::string>& env = {}) {
    return send(call("Bash", Json{{"command", command}}), env);
  }
  static Json output(const dorv::test::HookOutcome& r) {
    // Parsing without exceptions turns empty or non-JSON output into a discarded value, and the
    // result is then null instead of an aborted test.
    Json a = Json::parse(r.out, nullptr, false);
    return a.is_object() && a.contains("hookSpecificOutput") ? a["hookSpecificOutput"] : Json();
  }
  // Gives an empty string when the hook made no decision. A check that some text is absent would
  // then pass by itself, so such checks go together with one of the exit code.
  static std::string reason(const dorv::test::HookOutcome& r) {
    Json o = output(r);
    return o.is_object() ? o.value("permissionDecisionReason", "") : "";
  }
  // The file is named after the session and written anew on each call, so facts from an earlier
  // call in the same test do not linger.
  void write_facts(const Json& facts) {
    const fs::path dir = h_.home() / ".dorv" / "tmp" / "grind";
    fs::create_directories(dir);
    std::ofstream(dir / (session_ + ".json")) << facts.dump();
  }

  dorv::test::HookRunner h_;
  fs::path repo_;
  std::string session_ = "sess-1";
};

// The hook judges the command text and answers with an exit code: 2 refuses, 0 lets it pass. None
// of the clones or worktrees named here is made.
TEST_F(GrindGitE2e, ClonesAndWorktreesLandWhereTheyCanBeReclaimed) {
  const std::string root = (h_.home() / ".dorv" / "worktrees").string();
  auto wt = bash("git worktree add ../feature");
  EXPECT_EQ(wt.code, 2) << wt.out << wt.err;
  EXPECT_NE(reason(wt).find("git worktree add outside dorv's worktree root is not allowed"),
            std::string::npos)
      << wt.out;
  // The offered path joins the repository's name, `-wt-` and the last part of the requested path:
  // `app` and `../feature` give `app-wt-feature`, with `feature` as the new branch.
  EXPECT_NE(reason(wt).find("Run this instead: `git worktree add " + root +
                            "/app-wt-feature -b feature`."),
            std::string::npos)
      << wt.out;
  // The same text offers a second command without `-b`, for a branch that already exists.
  EXPECT_NE(reason(wt).find("check it out instead: `git worktree add " + root +
                            "/app-wt-feature feature`"),
            std::string::npos)
      << wt.out;
  auto detached = bash("git worktree add --detach ../x HEAD");
  EXPECT_EQ(detached.code, 2);
  // A detached worktree has no branch, so the advice about an existing branch must be left out.
  EXPECT_EQ(reason(detached).find("If branch"), std::string::npos) << detached.out;
  EXPECT_EQ(bash("git worktree add " + root + "/app-wt-y -b y").code, 0);
  // The target is a variable whose value the hook cannot see in the command, so it is refused.
  EXPECT_EQ(bash("git worktree add \"$DIR\"").code, 2);

  auto clone = bash("git clone https://example.invalid/t.git /tmp/elsewhere");
  EXPECT_EQ(clone.code, 2);
  EXPECT_NE(reason(clone).find("belong beside the repo, at " + repo_.string() + "-extern/<name>"),
            std::string::npos)
      << clone.out;
  // Both relative targets resolve against the repository: one is a folder inside it, the other is
  // its `-extern` neighbour.
  EXPECT_EQ(bash("git clone https://example.invalid/t.git .extern-repos/t").code, 0);
  EXPECT_EQ(bash("git clone https://example.invalid/t.git ../app-extern/t").code, 0);
  // One command's override, with its reason in the hook log.
  auto over = bash("git clone https://example.invalid/t.git /tmp/elsewhere",
                   {{"DORV_BAD_CMD_OVERRIDE", "git-clone-outside-extern-repos:vendor drop"}});
  // The target refused above now passes, because the variable names this rule's id and a reason.
  // The log line must carry both the reason and the path.
  EXPECT_EQ(over.code, 0) << over.out << over.err;
  EXPECT_NE(h_.log().find("BAD_CMD_OVERRIDE accepted rule=git-clone-outside-extern-repos reason="
                          "vendor drop path=/tmp/elsewhere"),
            std::string::npos);

  // Nothing may be placed under the repository's .claude/worktrees.
  auto write =
      send(call("Write", Json{{"file_path", (repo_ / ".claude/worktrees/x/f.txt").string()},
                              {"content", "x"}}));
  EXPECT_EQ(write.code, 2) << write.out;
  EXPECT_NE(h_.log().find("CLAUDE-WORKTREES-BLOCKED"), std::string::npos);
}

TEST_F(GrindGitE2e, RoleAndRouterCapsFollowTheRunFacts) {
  // No facts file exists yet, so this refusal shows that the role caps hold without one; the log
  // records that none was found.
  Json lander = call("Bash", Json{{"command", "make"}});
  lander["agent_type"] = "grind-lander";
  auto r = send(lander);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(reason(r), "Blocked by the /grind role caps: grind-lander may not run `make`.");
  EXPECT_NE(r.err.find("[dorv grind caps] Blocked by the /grind role caps"), std::string::npos);
  EXPECT_NE(h_.log().find("grind-lander: grind run facts: none at "), std::string::npos);
  // The marker that bypasses every command check does not free a grind role.
  lander["tool_input"]["command"] = "DORV_ALLOW_ALL_CMDS=1 make";
  EXPECT_EQ(send(lander).code, 2);

  // An empty source before the colon deletes the remote branch. It passes while no feature is on
  // record.
  EXPECT_EQ(bash("git push origin :grind/goal-1").code, 0);  // no feature recorded
  // The recorded feature with its pull request is the one thing that changes between the two
  // identical pushes.
  write_facts(Json{{"feature", {{"branch", "feature/x"}, {"pr", 7}}}, {"feature_merge", "auto"}});
  auto router = bash("git push origin :grind/goal-1");
  EXPECT_EQ(router.code, 2);
  EXPECT_EQ(reason(router),
            "Blocked by the /grind feature-mode caps: the /grind router may not delete grind/* "
            "branches while the feature PR is open.");
  // With a source name in front, the push updates the branch and deletes nothing, so the cap does
  // not apply.
  EXPECT_EQ(bash("git push origin grind/goal-1").code, 0);
}

// The agent CLI's own files for one gate agent, as the hooks read them.
struct GateFixture {
  fs::path transcript, folder;
  // Lays out a transcript `<session>.jsonl` beside a folder of the same name. The agent's type and
  // label sit in a meta file deep inside that folder.
  GateFixture(const fs::path& home, const std::string& session, const std::string& agent,
              const std::string& label) {
    const fs::path projects = home / ".claude" / "projects" / "p";
    transcript = projects / (session + ".jsonl");
    folder = projects / session;
    fs::create_directories(folder / "subagents" / "workflows" / "run1");
    // The transcript also carries the runtime version, which the resume test relies on.
    std::ofstream(transcript) << R"({"sessionId":")" << session << R"(","version":"2.1.306"})"
                              << "\n";
    std::ofstream(folder / "subagents" / "workflows" / "run1" / ("agent-" + agent + ".meta.json"))
        << Json{{"agentType", "grind-gate"}, {"description", label}}.dump();
  }
};

// Walks a gate agent through its whole life in order: a report too early, a wrong command, the
// approved check, its result, the report, and a second attempt. Each step depends on the evidence
// left by the one before.
TEST_F(GrindGitE2e, AGateRunsItsApprovedCheckOnceAndReportsOnlyWhatTheHooksSaw) {
  // The label `gate:g1:0` fits the facts below, where goal `g1` has its check in the first
  // blocker, at index 0.
  GateFixture fx(h_.home(), session_, "A1", "gate:g1:0");
  const std::string check = "git status --short";
  write_facts(
      Json{{"orchestration",
            {{"session_root", repo_.string()},
             {"session_repo", "app"},
             {"goals", Json::array({{{"id", "g1"},
                                     {"blockers", Json::array({{{"repo", "app"},
                                                                {"when", "published"},
                                                                {"check", check}}})}}})}}}});
  // Adds what marks a call as the gate's own: the role, the agent id, and the transcript path that
  // leads to the session folder.
  auto gate_call = [&](const std::string& tool, const Json& input, const std::string& event) {
    Json p = call(tool, input, event);
    p["agent_type"] = "grind-gate";
    p["agent_id"] = "A1";
    p["transcript_path"] = fx.transcript.string();
    return p;
  };
  // Reporting ready before any execution is refused.
  auto early = send(gate_call("StructuredOutput", Json{{"ready", true}}, "PreToolUse"));
  EXPECT_EQ(early.code, 2) << early.out;
  // The refused command does not use up the one attempt, since the approved check still passes
  // right after it.
  auto other = send(gate_call("Bash", Json{{"command", "git log"}}, "PreToolUse"));
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(reason(other).find("command differs from this agent's approved check"),
            std::string::npos)
      << other.out;

  auto pre = send(gate_call("Bash", Json{{"command", check}}, "PreToolUse"));
  ASSERT_EQ(pre.code, 0) << pre.out << pre.err;
  // The check is let through in a rewritten form. The hook hands back a wrapped command with an
  // exit marker, and that is what must be run.
  const std::string wrapped = output(pre)["updatedInput"]["command"].get<std::string>();
  ASSERT_NE(wrapped.find("DORV_GATE_EXIT_"), std::string::npos) << wrapped;
  // The evidence file is named after the agent and already says pending before the command has
  // run.
  const fs::path evidence = fx.folder / "gate-A1.json";
  EXPECT_NE(dorv::test::slurp(evidence).find("\"outcome\":\"pending\""), std::string::npos);

  // Run the wrapped command as the agent would and report its output.
  const fs::path script = h_.home() / "gate.sh";
  std::ofstream(script) << wrapped;
  const std::string out_file = (h_.home() / "gate.out").string();
  // The check is run inside the repository, and its output is saved because the hook learns the
  // result from the reported text.
  ASSERT_EQ(
      std::system(
          ("cd " + repo_.string() + " && bash " + script.string() + " > " + out_file).c_str()),
      0);
  // The report repeats the wrapped command, not the short check, since the agent ran the wrapped
  // form.
  Json post = gate_call("Bash", Json{{"command", wrapped}}, "PostToolUse");
  post["tool_response"] = {{"interrupted", false}, {"stdout", dorv::test::slurp(out_file)}};
  EXPECT_EQ(send(post).code, 0);
  EXPECT_NE(dorv::test::slurp(evidence).find("\"outcome\":\"success\""), std::string::npos)
      << dorv::test::slurp(evidence);

  // The same report that was refused at the start now passes, because a successful run is on
  // record.
  EXPECT_EQ(send(gate_call("StructuredOutput", Json{{"ready", true}}, "PreToolUse")).code, 0);
  auto again = send(gate_call("Bash", Json{{"command", check}}, "PreToolUse"));
  // Success does not reopen the gate: a repeat of the approved check is refused as well.
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(reason(again).find("one check attempt per gate agent: "), std::string::npos)
      << again.out;
}

TEST_F(GrindGitE2e, GraphResumesContinueOnlyTheirOwnVerifiedRun) {
  // The transcript and the session folder are what this test needs; the gate agent's file that
  // comes with them plays no part.
  GateFixture fx(h_.home(), session_, "unused", "x");
  write_facts(Json{{"orchestration", Json::object()}});
  const Json args = {{"orchestration", {{"goals", 1}}}, {"gateEpoch", 0}};
  auto workflow = [&](const Json& input, const std::string& event) {
    Json p = call("Workflow", input, event);
    p["transcript_path"] = fx.transcript.string();
    return p;
  };
  // A finished launch that reports a run id makes the hook write a resume receipt named after that
  // run.
  Json launched = workflow(Json{{"scriptPath", "grind.js"}, {"args", args}}, "PostToolUse");
  launched["tool_response"] = {{"runId", "r1"}, {"scriptPath", "grind.js"}};
  EXPECT_EQ(send(launched).code, 0);
  ASSERT_TRUE(fs::exists(fx.folder / "grind-resume-r1.json"));
  fs::create_directories(fx.folder / "workflows");
  // Stands in for the runtime's own record of the run, with the same script and arguments as the
  // launch.
  std::ofstream(fx.folder / "workflows" / "r1.json") << Json{
      {"runId", "r1"},
      {"scriptPath", "grind.js"},
      {"args", args},
      {"status", "running"}}.dump();
  // ordered_json sends the keys in the order written here, so a comparison of raw text would
  // wrongly refuse this resume. The arguments have to be compared by content.
  Json same_args = {{"gateEpoch", 0}, {"orchestration", {{"goals", 1}}}};  // other key order
  auto resume = send(
      workflow(Json{{"resumeFromRunId", "r1"}, {"scriptPath", "grind.js"}, {"args", same_args}},
               "PreToolUse"));
  EXPECT_EQ(resume.code, 0) << resume.out;
  // Run id and script are unchanged, so the different arguments alone cause the refusal.
  auto changed = send(
      workflow(Json{{"resumeFromRunId", "r1"}, {"scriptPath", "grind.js"}, {"args", {{"x", 1}}}},
               "PreToolUse"));
  EXPECT_EQ(changed.code, 2);
  EXPECT_NE(reason(changed).find("Graph resume refused"), std::string::npos) << changed.out;
  // An older runtime cannot resume at all, and the refusal carries no grind prefix.
  std::ofstream(fx.transcript, std::ios::app)
      << R"({"sessionId":")" << session_ << R"(","version":"2.1.305"})"
      << "\n";
  // The transcript now holds both versions, and the later line, 2.1.305, decides. The rfind at 0
  // checks that the reason starts with the version text.
  auto old =
      send(workflow(Json{{"resumeFromRunId", "r1"}, {"scriptPath", "grind.js"}}, "PreToolUse"));
  EXPECT_EQ(old.code, 2);
  EXPECT_EQ(reason(old).rfind("Graph resumption requires Claude Code >= 2.1.306", 0), 0u)
      << old.out;
}

TEST_F(GrindGitE2e, VerifyRatioAdvisesAndSessionStatsReports) {
  // The low ratio lets a short loop reach the advice.
  const std::map<std::string, std::string> env = {{"DORV_VERIFY_EDIT_RATIO", "1"}};
  bool advised = false;
  // Ten verifications without an edit cross the ratio.
  for (int i = 0; i < 12 && !advised; ++i) {
    // Each round tests another crate, so no command repeats an earlier one.
    Json p = call("Bash", Json{{"command", "cargo test -p crate" + std::to_string(i)}});
    // The call and its completion share an id, so the hook can match the two.
    p["tool_use_id"] = "t" + std::to_string(i);
    auto r = send(p, env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Advice arrives as additional context beside an exit code of 0; the command itself is not
    // refused. The loop ends at the first advice, with 12 rounds as the bound.
    advised = output(r).is_object() && output(r).contains("additionalContext");
    Json done =
        call("Bash", Json{{"command", "cargo test -p crate" + std::to_string(i)}}, "PostToolUse");
    done["tool_use_id"] = "t" + std::to_string(i);
    EXPECT_EQ(send(done, env).code, 0);
  }
  EXPECT_TRUE(advised);
  auto stats = h_.run({"session", "stats", "--session", session_}, std::string());
  EXPECT_EQ(stats.code, 0) << stats.err;
  EXPECT_NE(stats.out.find("test"), std::string::npos) << stats.out;
  // A session without records is reported as an error with exit code 1 and not as an empty table.
  auto none = h_.run({"session", "stats", "--session", "other"}, std::string());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "dorv session stats: nothing recorded for session other\n");
}

TEST_F(GrindGitE2e, RealGhIsRoutedThroughTheShimAndAdminMergesNeedIt) {
  fs::create_directories(repo_ / ".dorv");
  // The project's settings choose the backend, and CLAUDE_PROJECT_DIR tells the hook where that
  // project is.
  std::ofstream(repo_ / ".dorv" / "settings.json") << R"({"gh":{"backend":"qvd"}})";
  const std::map<std::string, std::string> env = {{"CLAUDE_PROJECT_DIR", repo_.string()}};
  auto routed = bash("/usr/bin/gh pr list", env);
  EXPECT_EQ(routed.code, 0) << routed.out << routed.err;
  // The call is allowed but rewritten: the path is cut down to the plain name `gh`, and the
  // arguments stay.
  EXPECT_EQ(output(routed)["updatedInput"]["command"], "gh pr list") << routed.out;
  EXPECT_NE(h_.log().find("gh_route_substituted backend=qvd"), std::string::npos);
  // An admin merge through the same path is refused outright, with no rewritten command to run in
  // its place.
  auto admin = bash("/usr/bin/gh pr merge 12 --admin", env);
  EXPECT_EQ(admin.code, 2);
  EXPECT_NE(reason(admin).find("[admin-attestation]"), std::string::npos) << admin.out;
  // A call that already uses the plain name needs no change, so the answer offers no updated
  // input.
  EXPECT_EQ(bash("gh pr list", env).out.find("updatedInput"), std::string::npos);
}

TEST_F(GrindGitE2e, ConfiguredRuleRefusalsLeaveADenialRecord) {
  fs::create_directories(repo_ / ".dorv");
  std::ofstream(repo_ / ".dorv" / "settings.json")
      << R"({"bad_commands":[{"match":"wget","replacement":"curl"},)"
         R"({"id":"no-curl","match":"cur*","replacement":"the fetch tool"}]})";
  // The rule's pattern is `cur*`, so it has to be matched against the program's name without its
  // folder.
  EXPECT_EQ(bash("/usr/bin/curl x").code, 2);
  const std::string log = h_.log();
  const auto at = log.find(R"({"event":"bad_cmd_denied","rule_id":"no-curl","rule_match":"cur*",)"
                           R"("match_mode":"glob","source_file":")");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the one log line that holds the record, so the checks below cannot be met by text
  // from another line.
  const std::string record = log.substr(at, log.find('\n', at) - at);
  // The pointer counts from zero: `/bad_commands/1` is the second rule in the settings, the one
  // with the id `no-curl`.
  EXPECT_NE(record.find(R"("source_pointer":"/bad_commands/1")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("normalized_program":"curl")"), std::string::npos) << record;
  // A built-in refusal leaves none.
  EXPECT_EQ(bash("echo bad cmd").code, 2);
  // The search starts after the record already found, so any hit would be a new one.
  EXPECT_EQ(h_.log().find("bad_cmd_denied", at + record.size()), std::string::npos);
}

}  // namespace

namespace {

// A rule added to the running /grind session reaches a grind agent once, as a refused call, and
// is logged; the next call of that agent runs on.
TEST_F(GrindGitE2e, AGrindDirectiveIsDeliveredOnceThroughTheHook) {
  const fs::path dir = h_.home() / ".dorv" / "tmp" / "grind";
  fs::create_directories(dir);
  // The directive is put straight into the session's file. No facts file is written, so delivery
  // works without one.
  std::ofstream(dir / (session_ + ".directives.jsonl"))
      << R"({"seq":1,"at_ms":5,"text":"use the v2 client everywhere"})"
      << "\n";
  // Reading a file is harmless in itself, which leaves the directive as the reason for the
  // refusal.
  Json p = call("Read", Json{{"file_path", (repo_ / "README.md").string()}});
  p["agent_id"] = "agent-7";
  p["agent_type"] = "grind-worker";
  auto first = send(p);
  EXPECT_EQ(first.code, 2) << first.out << first.err;
  EXPECT_NE(reason(first).find("Directive 1 (of 1): use the v2 client everywhere"),
            std::string::npos)
      << first.out;
  EXPECT_NE(
      h_.log().find(
          R"(GRIND-DIRECTIVE-DELIVERED agent_id=Some("agent-7") agent_type=Some("grind-worker"))"),
      std::string::npos)
      << h_.log();
  // The identical payload passes the second time, so the agent can simply repeat its call after
  // reading the rule.
  EXPECT_EQ(send(p).code, 0);
}

}  // namespace
