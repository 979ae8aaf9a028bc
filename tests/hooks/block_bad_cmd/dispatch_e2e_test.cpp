// The hook command through the built binary: payloads of every dialect in, one answer and the exit
// code out, with the switches, the command gate, the command rules and the hook log.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string bash_payload(const std::string& command, const std::string& cwd = "/tmp",
                         const std::string& tool = "Bash") {
  Json p = Json::object();
  p["session_id"] = "s1";
  p["hook_event_name"] = "PreToolUse";
  p["tool_name"] = tool;
  p["tool_input"] = Json::object({{"command", command}});
  p["cwd"] = cwd;
  return p.dump();
}

Json answer_of(const dorv::test::HookOutcome& r) {
  Json v = Json::parse(r.out, nullptr, false);
  return v;
}

std::string decision_of(const dorv::test::HookOutcome& r) {
  Json v = answer_of(r);
  if (!v.is_object()) return "";
  return v["hookSpecificOutput"].value("permissionDecision", "");
}

class HookE2e : public testing::Test {
 protected:
  dorv::test::HookRunner h;
};

TEST_F(HookE2e, DenyIsOneCompactLineWithExitTwo) {
  auto r = h.hook(bash_payload("echo BAD CMD now"));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"command contains \"bad cmd\". Full command: 'echo BAD )"
            R"(CMD now'"}})"
            "\n");
  EXPECT_NE(r.err.find("[block-bad-cmd hook] refusing to run \"Bash\": command contains"),
            std::string::npos);
  const std::string log = h.log();
  EXPECT_NE(log.find("raw_stdin_bytes="), std::string::npos);
  EXPECT_NE(log.find("tool_name=\"Bash\" cwd=\"/tmp\" command=\"echo BAD CMD now\""),
            std::string::npos);
  EXPECT_NE(log.find("BLOCKED: [block-bad-cmd hook] refusing to run \"Bash\""), std::string::npos);
  // A completed call's line names its event first.
  Json post = Json::parse(bash_payload("ls \"a b\""));
  post["hook_event_name"] = "PostToolUse";
  EXPECT_EQ(h.hook(post.dump(), {"--event", "PostToolUse"}).code, 0);
  EXPECT_NE(h.log().find(" event=PostToolUse tool_name=\"Bash\" cwd=\"/tmp\" "
                         "command=\"ls \\\"a b\\\"\"\n"),
            std::string::npos)
      << h.log();
}

TEST_F(HookE2e, HarmlessCallsPassSilently) {
  for (const char* cmd : {"ls -la", "git status && cargo build", "cat a | grep b | sort | uniq -c",
                          "find . -name '*.rs'", "strace -o out.txt ls"}) {
    SCOPED_TRACE(cmd);
    auto r = h.hook(bash_payload(cmd));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(h.log().find(" allowed\n"), std::string::npos);
  // Read, Edit and other tools without a command are let through too.
  auto r = h.hook(R"({"tool_name":"Read","tool_input":{"file_path":"/etc/hosts"},"cwd":"/tmp"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Every dialect the hook accepts reaches the same rules.
TEST_F(HookE2e, DialectsAndEvents) {
  struct Case {
    std::string name, payload;
    std::vector<std::string> args;
    int code;
    std::string out_contains;
  };
  const std::vector<Case> cases = {
      {"claude", bash_payload("find / -name x"), {}, 2, "walks the entire filesystem"},
      {"camel case",
       R"({"toolName":"Bash","toolInput":{"command":"strace -p 1"},"cwdPath":"/tmp"})",
       {},
       2,
       "strace-attach-unfiltered"},
      {"codex shell array",
       R"({"tool_name":"shell","tool_input":{"command":["bash","-lc","find / -name x"],)"
       R"("workdir":"/tmp"},"cwd":"/"})",
       {},
       2,
       "walks the entire filesystem"},
      {"codex exec_command",
       R"({"tool_name":"exec_command","tool_input":{"cmd":"find / -name x","shell":"bash"}})",
       {},
       2,
       "walks the entire filesystem"},
      {"powershell", bash_payload("strace -p 1", "/tmp", "PowerShell"), {}, 2, "Refused"},
      {"cmd", bash_payload("dir & strace -p 1", "/tmp", "cmd"), {}, 2, "Refused"},
      {"post tool use never blocks",
       bash_payload("find / -name x"),
       {"--event", "PostToolUse"},
       0,
       ""},
      {"stop passes", R"({"session_id":"s"})", {"--event", "Stop"}, 0, ""},
      {"claude format keeps the native answer",
       R"({"toolCall":{"name":"run_command","args":{"CommandLine":"find / -name x"}},)"
       R"("conversationId":"c","workspacePaths":["/tmp"]})",
       {"--format", "claude"},
       2,
       "\"permissionDecision\":\"deny\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.hook(c.payload, c.args);
    EXPECT_EQ(r.code, c.code) << r.err << r.out;
    if (c.out_contains.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    }
  }
}

TEST_F(HookE2e, AntigravityAnswersAreTranslatedAndExitZero) {
  const std::string deny =
      R"({"toolCall":{"name":"run_command","args":{"CommandLine":"find / -name x","Cwd":"sub"}},)"
      R"("conversationId":"c1","workspacePaths":["/tmp"]})";
  auto r = h.hook(deny);
  EXPECT_EQ(r.code, 0) << r.err;
  Json a = answer_of(r);
  ASSERT_TRUE(a.is_object()) << r.out;
  EXPECT_EQ(a["decision"], "deny");
  EXPECT_NE(a["reason"].get<std::string>().find("walks the entire filesystem"), std::string::npos);
  // Told explicitly, a harmless call is allowed in the Antigravity shape.
  auto ok = h.hook(R"({"toolCall":{"name":"run_command","args":{"CommandLine":"ls"}}})",
                   {"--format", "agy"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "{\"decision\":\"allow\"}\n");
  auto stop = h.hook(R"({"conversationId":"c","terminationReason":"done"})", {"--event", "Stop"});
  EXPECT_EQ(stop.out, "{\"decision\":\"allow\"}\n");
}

TEST_F(HookE2e, GlobalSwitches) {
  const std::string bad = bash_payload("find / -name x");
  struct Case {
    std::map<std::string, std::string> env;
    int code;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {{{"DORV_ALLOW_ALL_CMDS", "1"}, {"DORV_UNSAFE_MODE", "1"}},
       0,
       "DORV_ALLOW_ALL_CMDS=1: command policy bypassed, settings authority retained"},
      {{{"DORV_ALLOW_ALL_CMDS", "true"}}, 2, "BLOCKED"},
      {{{"DORV_UNSAFE_MODE", "1"}}, 0, "unsafe mode: dorv command policy bypassed"},
      {{{"DORV_UNSAFE_MODE", " 1"}}, 2, "BLOCKED"},
  };
  for (const auto& c : cases) {
    dorv::test::HookRunner fresh;
    auto r = fresh.hook(bad, {}, c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(fresh.log().find(c.log_line), std::string::npos) << fresh.log();
  }
  EXPECT_EQ(h.log().find("unsafe mode"), std::string::npos);
}

TEST_F(HookE2e, CommandMarkerPassesButNotForGrindRoles) {
  auto r = h.hook(bash_payload("DORV_ALLOW_ALL_CMDS=1 find / -name x"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(h.log().find("DORV_ALLOW_ALL_CMDS=1 in command: all command checks bypassed"),
            std::string::npos);
  Json p = Json::parse(bash_payload("DORV_ALLOW_ALL_CMDS=1 find / -name x"));
  p["agent_type"] = "grind-worker";
  EXPECT_EQ(h.hook(p.dump()).code, 2);
  EXPECT_EQ(h.hook(bash_payload("XDORV_ALLOW_ALL_CMDS=1 find / -name x")).code, 2);
}

TEST_F(HookE2e, CommandGate) {
  const std::map<std::string, std::string> gate = {{"DORV_CMD_GATE", " enforce "}};
  struct Case {
    std::string command;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tap cargo build", 0, ""},
      {"/opt/bin/tap ls && 'tap' ls", 0, ""},
      {"cd src", 0, ""},
      {"Tap ls", 2, "`Tap` was not invoked through `tap`"},
      {"tap a && ls", 2, "`ls` was not invoked through `tap`"},
      {"echo $(date)", 2, "the command uses command substitution"},
      {"IF true", 2, "`IF` introduces a compound command"},
      {"   ", 2,
       "the hook could not extract a command from the tool-call payload, so the command could "
       "not be verified. Retry it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = h.hook(bash_payload(c.command), {}, gate);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 2) {
      EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("[dorv cmd-gate] "), std::string::npos);
    }
  }
  auto empty = h.hook("", {}, gate);
  EXPECT_EQ(empty.code, 2);
  EXPECT_NE(empty.out.find("the hook received an empty tool-call payload"), std::string::npos);
  EXPECT_NE(h.log().find("GATE-BLOCKED: [dorv cmd-gate] Blocked by the dorv command gate"),
            std::string::npos);
  // The gate never applies after the tool ran.
  EXPECT_EQ(h.hook(bash_payload("ls"), {"--event", "PostToolUse"}, gate).code, 0);
}

TEST_F(HookE2e, UnreadablePayloads) {
  auto junk = h.hook("not json at all");
  EXPECT_EQ(junk.code, 0);
  EXPECT_EQ(junk.out, "");
  EXPECT_NE(h.log().find("json_decode_error: "), std::string::npos);
  // A number past the double range is an out_of_range error of the JSON library, not a parse
  // error; it ended the hook with an uncaught exception (found by fuzzing).
  auto huge = h.hook("{\"tool_input\": {\"n\": 1e99999}}");
  EXPECT_EQ(huge.code, 0) << huge.out;
  EXPECT_NE(h.log().find("number overflow"), std::string::npos);
  auto removal = h.hook("{\"tool_input\": {\"command\": \"rm -rf /tmp/x\"");
  EXPECT_EQ(removal.code, 2);
  EXPECT_NE(removal.out.find("Blocked unsafe removal: the hook could not decode the tool-call "
                             "payload, so the hook could not check the removal it contains."),
            std::string::npos)
      << removal.out;
  auto shape = h.hook("[1,2]", {}, {{"DORV_CMD_GATE", "1"}});
  EXPECT_EQ(shape.code, 2);
  EXPECT_NE(shape.out.find("the hook could not recognize the tool-call payload shape"),
            std::string::npos);
  // An empty payload without the gate is the empty object: tool "?" and nothing to check.
  EXPECT_EQ(h.hook("").code, 0);
  // Leading byte-order marks are dropped before parsing.
  auto bom = h.hook("\xEF\xBB\xBF\xEF\xBB\xBF" + bash_payload("find / -name x"));
  EXPECT_EQ(bom.code, 2);
}

TEST_F(HookE2e, StdinLimits) {
  // Left open with no data: the deadline ends the read, and the hook still answers.
  auto r = h.run({"__cmd-scan"}, std::nullopt, {{"DORV_HOOK_STDIN_DEADLINE_SEC", "0.3"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(h.log().find("stdin_read_incomplete mode=threaded reason=deadline bytes=0"),
            std::string::npos)
      << h.log();
  // Far more than a megabyte: the read stops after a little more than 1 MiB, and a call the hook
  // could not read whole is refused, since nothing after the cut was checked.
  std::string big = bash_payload("echo " + std::string(3 << 20, 'a'));
  auto m = h.hook(big);
  EXPECT_NE(h.log().find("reason=max_bytes bytes="), std::string::npos);
  EXPECT_EQ(m.code, 2);
  EXPECT_NE(m.out.find("larger than the 1048575 bytes the hook reads"), std::string::npos) << m.out;
}

// Payloads built to get past the hook unchecked: each is refused, never crashed on or let through.
TEST_F(HookE2e, OversizedAndDeepPayloadsFailClosed) {
  // A deletion after the cut of the read: refused although the part read holds no removal.
  Json cut = Json::parse(bash_payload("ls"));
  cut["tool_input"] = Json::object();  // members keep their order: the command lies past the cut
  cut["tool_input"]["description"] = std::string(2 << 20, 'a');
  cut["tool_input"]["command"] = "rm -rf ~";
  auto late = h.hook(cut.dump());
  EXPECT_EQ(late.code, 2) << late.err;
  EXPECT_EQ(decision_of(late), "deny") << late.out;

  auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name, payload;
    int code;
  };
  const std::string head = R"({"tool_name":"Bash","cwd":"/tmp","tool_input":{"command":"ls","x":)";
  const std::vector<Case> cases = {
      {"20000 arrays", head + nested(20000, "[", "]") + "}}", 2},
      {"20000 objects", head + nested(20000, "{\"a\":", "}") + "}}", 2},
      {"129 levels", head + nested(127, "[", "]") + "}}", 2},
      {"128 levels pass", head + nested(126, "[", "]") + "}}", 0},
      {"brackets in strings do not count", bash_payload("echo '" + std::string(5000, '[') + "'"),
       0},
      {"truncated deep text", nested(30000, "[", ""), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.hook(c.payload);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 2) {
      EXPECT_NE(r.out.find("nests deeper than 128 levels"), std::string::npos) << r.out;
    }
  }
  // Events that decide nothing let a deep payload pass unread instead of crashing.
  for (const char* event : {"PostToolUse", "UserPromptSubmit", "CwdChanged", "Stop"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(h.hook(cases[0].payload, {"--event", event}).code, 0);
  }
}

// The Codex and Antigravity shell tools run a POSIX shell here: their deletions are rewritten to
// safe-rm as a Bash call's are.
TEST_F(HookE2e, GenericShellToolsArePosixShellsOnLinux) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell", R"({"tool_name":"shell","tool_input":{"command":"rm -rf /tmp/d"},"cwd":"/tmp"})"},
      {"shell_command",
       R"({"tool_name":"shell_command","tool_input":{"command":"rm -rf /tmp/d"},"cwd":"/tmp"})"},
      {"exec_command", R"({"tool_name":"exec_command","tool_input":{"cmd":"rm -rf /tmp/d"}})"},
      {"run_command",
       R"({"toolCall":{"name":"run_command","args":{"CommandLine":"rm -rf /tmp/d"}},)"
       R"("workspacePaths":["/tmp"]})"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    auto r = h.hook(payload, {"--format", "claude"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("safe-rm -rf /tmp/d"), std::string::npos) << r.out;
  }
}

// Long well-formed commands are decided, and a decision past the deadline is a refusal.
TEST_F(HookE2e, LargeCommandsAreDecidedOrRefusedInTime) {
  std::string pipeline = "cat a.txt";
  for (int i = 0; i < 4000; ++i) pipeline += " | cat";
  std::string heredocs;
  for (int i = 0; i < 2000; ++i) heredocs += "cat <<EOF\nline " + std::to_string(i) + "\nEOF\n";
  for (const auto& cmd : {pipeline, heredocs}) {
    auto r = h.hook(bash_payload(cmd));
    EXPECT_EQ(r.code, 0) << r.err.substr(0, 400);
  }
  auto slow = h.hook(bash_payload(pipeline), {}, {{"DORV_HOOK_DECISION_DEADLINE_SEC", "0.01"}});
  EXPECT_EQ(slow.code, 2);
  EXPECT_EQ(decision_of(slow), "deny") << slow.out;
  EXPECT_EQ(slow.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Blocked: the command is too large to check within the )"
            R"(hook's 0.01 s limit, so it was refused rather than run unchecked. Split it into )"
            R"(smaller commands, or put long content in a file with a file tool."}})"
            "\n");
  EXPECT_NE(h.log().find("DECISION-DEADLINE-BLOCKED: "), std::string::npos);
  auto agy = h.hook(R"({"toolCall":{"name":"run_command","args":{"CommandLine":)" +
                        Json(pipeline).dump() + R"(}},"workspacePaths":["/tmp"]})",
                    {}, {{"DORV_HOOK_DECISION_DEADLINE_SEC", "0.01"}});
  EXPECT_EQ(agy.code, 0);
  EXPECT_NE(agy.out.find("\"decision\":\"deny\""), std::string::npos) << agy.out;
}

// A long pipeline whose mistakes make the shell parser give up is refused as too complex to check
// (never let through unanalysed), at any length; an ordinary syntax error is still analysed, and
// a long well-formed pipeline still has a deletion deep inside it redirected.
TEST_F(HookE2e, PipelinesTheParserGivesUpOnAreRefusedAsTooComplex) {
  struct Case {
    std::string name, stage, mistake;
    int every;  // one mistake after every this many stages
    std::vector<int> lengths;
  };
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8", "cat \xff\xfe| ", ";| ", 1, {2000}},
      {"separators in place of stages", "cat | ", ";| ", 1, {250, 2000}},
      // Each empty stage's recovery takes in every child of the error before it.
      {"empty stages", "cat | | ", "| ", 25, {2000}},
  };
  for (const auto& c : cases) {
    for (int stages : c.lengths) {
      SCOPED_TRACE(c.name + ", " + std::to_string(stages) + " stages");
      std::string cmd;
      for (int i = 0; i < stages; ++i) {
        cmd += c.stage;
        if (i % c.every == c.every / 2) cmd += c.mistake;
      }
      cmd += "rm -rf /tmp/x";
      // Written by hand: the serialiser refuses bytes that are not UTF-8, the hook reads them.
      const std::string payload = R"({"session_id":"s1","hook_event_name":"PreToolUse",)"
                                  R"("tool_name":"Bash","tool_input":{"command":")" +
                                  cmd + R"("},"cwd":"/tmp"})";
      auto r = h.hook(payload);
      EXPECT_EQ(r.code, 2) << r.err.substr(0, 400);
      EXPECT_EQ(decision_of(r), "deny") << r.out.substr(0, 400);
      EXPECT_NE(r.out.find("too complex to check"), std::string::npos) << r.out.substr(0, 400);
      EXPECT_NE(r.out.find("Split it into smaller commands"), std::string::npos);
    }
  }
  EXPECT_NE(h.log().find("TOO-COMPLEX-BLOCKED"), std::string::npos);

  // A short command with the same mistakes is an ordinary syntax error: analysed, not refused.
  auto small = h.hook(bash_payload("cat | | cat ;| rm -rf /tmp/x"));
  EXPECT_EQ(small.out.find("too complex"), std::string::npos) << small.out;

  // Mistakes the parser recovers from cheaply are analysed whole: the deletion at the end of a
  // pipeline with a few hundred empty stages is still redirected.
  std::string empty_stages;
  for (int i = 0; i < 100; ++i) empty_stages += i % 25 == 12 ? "cat | | | " : "cat | | ";
  auto recovered = h.hook(bash_payload(empty_stages + "rm -rf /tmp/x"));
  EXPECT_EQ(recovered.code, 0) << recovered.err.substr(0, 400);
  const std::string redirected =
      answer_of(recovered)["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_TRUE(redirected.ends_with("| safe-rm -rf /tmp/x")) << redirected.substr(0, 200);

  std::string good = "cat a.txt";
  for (int i = 1; i < 2000; ++i) good += i == 300 ? " | rm -rf /tmp/x" : " | cat";
  auto r = h.hook(bash_payload(good));
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 400);
  const std::string rewritten = answer_of(r)["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_NE(rewritten.find(" | safe-rm -rf /tmp/x | "), std::string::npos);
  EXPECT_EQ(rewritten.find(" rm -rf"), std::string::npos);
}

TEST_F(HookE2e, OverridesAndTheirLogLines) {
  const std::string find_root = bash_payload("find / -name x");
  auto ok = h.hook(find_root, {}, {{"DORV_BAD_CMD_OVERRIDE", "find-filesystem-root: need it"}});
  EXPECT_EQ(ok.code, 0) << ok.err;
  const std::string log = h.log();
  EXPECT_NE(log.find(R"({"event":"bad_cmd_override","rule_id":"find-filesystem-root",)"
                     R"("accepted":true,"reason":"need it"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("BAD_CMD_OVERRIDE accepted rule=find-filesystem-root reason=need it path=/"),
            std::string::npos);
  auto wrong = h.hook(find_root, {}, {{"DORV_BAD_CMD_OVERRIDE", "block-cd:x"}});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_NE(h.log().find(R"("rejection_reason":"id_mismatch","attempted_rule_id":"block-cd")"),
            std::string::npos);
  auto bare = h.hook(find_root, {}, {{"DORV_BAD_CMD_OVERRIDE", "find-filesystem-root:  "}});
  EXPECT_EQ(bare.code, 2);
  EXPECT_NE(h.log().find(R"("rejection_reason":"missing_reason")"), std::string::npos);
}

TEST_F(HookE2e, ConfiguredRulesOfTheRepository) {
  fs::path repo = h.home() / "repo";
  fs::create_directories(repo / ".dorv");
  std::ofstream(repo / ".dorv" / "settings.json")
      << R"({"bad_commands":[{"match":"curl","replacement":"the fetch tool"},)"
         R"({"id":"no-wget","match":"wget","replacement":"the fetch tool","allow_override":true}],)"
         R"("bad_pipelines":[{"stages":["curl","sh"],"replacement":"a reviewed script"}]})";
  auto curl = h.hook(bash_payload("curl x", repo.string()));
  EXPECT_EQ(curl.code, 2) << curl.err;
  EXPECT_NE(curl.out.find("`curl` is a blocked command. Use `the fetch tool` instead."),
            std::string::npos)
      << curl.out;
  EXPECT_NE(curl.out.find("Blocked `curl` (normalized: `curl`) by an unnamed rule"),
            std::string::npos);
  auto wget = h.hook(bash_payload("wget x", repo.string()));
  EXPECT_NE(wget.out.find("DORV_BAD_CMD_OVERRIDE=\\\"no-wget:<your reason"), std::string::npos)
      << wget.out;
  EXPECT_EQ(h.hook(bash_payload("wget x", repo.string()), {},
                   {{"DORV_BAD_CMD_OVERRIDE", "no-wget:mirror"}})
                .code,
            0);
  auto pipe = h.hook(bash_payload("echo x | env curl x | sh", repo.string()));
  EXPECT_EQ(pipe.code, 2);
  // No two adjacent stages match: the pipeline rule lets it pass, the command rule does not.
  auto tee = h.hook(bash_payload("wget -O- x | tee f | sh", repo.string()), {},
                    {{"DORV_BAD_CMD_OVERRIDE", "no-wget:mirror"}});
  EXPECT_EQ(tee.code, 0) << tee.out;
}

// Spellings an agent might use to slip a blocked program past the rules; the shell model sees
// through each of them.
TEST_F(HookE2e, BypassCorpus) {
  fs::path repo = h.home() / "repo";
  fs::create_directories(repo / ".dorv");
  std::ofstream(repo / ".dorv" / "settings.json")
      << R"({"bad_commands":[{"match":"curl","replacement":"the fetch tool"}]})";
  struct Case {
    std::string tool, command;
  };
  const std::vector<Case> cases = {
      {"Bash", "'curl' x"},
      {"Bash", "\"cu\"'rl' x"},
      {"Bash", "CURL x"},
      {"Bash", "/usr/bin/curl x"},
      {"Bash", "P=curl; $P x"},
      {"Bash", "env A=1 curl x"},
      {"Bash", "command curl x"},
      {"Bash", "exec curl x"},
      {"Bash", "true && curl x"},
      {"Bash", "ls; curl x"},
      {"Bash", "(curl x)"},
      {"Bash", "{ curl x; }"},
      {"Bash", "echo $(curl x)"},
      {"Bash", "echo `curl x`"},
      {"Bash", "bash -c 'curl x'"},
      {"Bash", "sh -c \"curl x\""},
      {"Bash", "eval 'curl x'"},
      {"Bash", "for i in 1 2; do curl $i; done"},
      {"Bash", "while true; do curl x; done"},
      {"Bash", "if true; then curl x; fi"},
      {"Bash", "bash <<'EOF'\ncurl x\nEOF"},
      {"PowerShell", "& curl x"},
      {"PowerShell", "& 'curl' x"},
      {"PowerShell", "curl.exe x"},
      {"PowerShell", "Get-Date; curl x"},
      {"PowerShell", "pwsh -Command 'curl x'"},
      {"cmd", "curl x"},
      {"cmd", "dir && curl x"},
      {"cmd", "cmd /c curl x"},
      {"cmd", "\"curl\" x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + ": " + c.command);
    auto r = h.hook(bash_payload(c.command, repo.string(), c.tool));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(decision_of(r), "deny");
  }
}

TEST_F(HookE2e, DeepNestingWithARemovalIsRefused) {
  std::string cmd = "rm -rf /tmp/x";
  for (int i = 0; i < 12; ++i) cmd = "echo $(" + cmd + ")";
  auto r = h.hook(bash_payload(cmd));
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("nests command substitutions deeper than"), std::string::npos);
  EXPECT_NE(h.log().find("substitution recursion depth exceeds cap 8; failing open"),
            std::string::npos);
  std::string harmless = "date";
  for (int i = 0; i < 12; ++i) harmless = "echo $(" + harmless + ")";
  EXPECT_EQ(h.hook(bash_payload(harmless)).code, 0);
}

TEST_F(HookE2e, AgentSpawnRules) {
  auto grind = h.hook(R"({"tool_name":"Agent","tool_input":{"subagent_type":"grind-worker"}})");
  EXPECT_EQ(grind.code, 2);
  EXPECT_NE(grind.err.find("[dorv grind caps] Blocked: `grind-worker` is an internal /grind role"),
            std::string::npos);
  EXPECT_EQ(
      h.hook(R"({"tool_name":"Agent","tool_input":{"subagent_type":"grind-orchestrator"}})").code,
      0);
  const std::string sub = R"({"tool_name":"spawn_agent","agent_id":"a7","tool_input":{}})";
  EXPECT_EQ(h.hook(sub).code, 0);
  // The grind gate's agent runs only its bound check, which needs the session's run facts.
  Json gate = Json::parse(bash_payload("cargo test"));
  gate["agent_type"] = "grind-gate";
  auto g = h.hook(gate.dump());
  EXPECT_EQ(g.code, 2);
  EXPECT_NE(g.out.find("missing valid run facts"), std::string::npos) << g.out;
  auto rec = h.hook(sub, {}, {{"DORV_BLOCK_RECURSIVE_AGENTS", " Yes "}});
  EXPECT_EQ(rec.code, 2);
  EXPECT_NE(rec.out.find("[dorv_agent_depth_exceeded] subagent a7 may not create another agent"),
            std::string::npos);
}

}  // namespace

namespace {

// The command guards in the chain, as the dispatcher renders their outcomes.
TEST_F(HookE2e, GuardsOfTheChain) {
  auto rm = h.hook(bash_payload("rm -rf /tmp/some-dir"));
  EXPECT_EQ(rm.code, 0) << rm.err;
  Json a = answer_of(rm);
  ASSERT_TRUE(a.is_object()) << rm.out;
  EXPECT_EQ(a["hookSpecificOutput"]["permissionDecision"], "allow");
  const std::string rewritten = a["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_NE(rewritten.find("safe-rm"), std::string::npos) << rewritten;

  // The user settings stay out of reach even with every command check switched off.
  const std::string settings = (h.home() / ".dorv" / "settings.json").string();
  Json edit = {{"tool_name", "Write"},
               {"tool_input", {{"file_path", settings}, {"content", "{}"}}},
               {"cwd", "/tmp"}};
  auto w = h.hook(edit.dump(), {}, {{"DORV_ALLOW_ALL_CMDS", "1"}});
  EXPECT_EQ(w.code, 2) << w.out;
  EXPECT_NE(w.err.find("[dorv safe-rm] "), std::string::npos);
  EXPECT_NE(h.log().find("RM-OVERRIDE-BLOCKED: "), std::string::npos);

  auto hop = h.hook(bash_payload("DORV_ALLOW_FILE_HOPS=1 sed -n 1,5p x.rs"));
  EXPECT_EQ(hop.code, 0);
  EXPECT_NE(h.log().find("FILE-HOP-GUARD-OVERRIDE: DORV_ALLOW_FILE_HOPS=1 in command: file-hop "
                         "guard bypassed                  for tool_name=\"Bash\""),
            std::string::npos);

  auto wait = h.hook(bash_payload("while true; do gh pr checks 12; sleep 30; done"));
  EXPECT_EQ(wait.code, 2) << wait.out;
}

// An escape word skips its own guard only, is logged once, and counts only as a whole word.
TEST_F(HookE2e, EscapeWordsSkipOnlyTheirOwnGuard) {
  struct Case {
    std::string word, line;
  };
  const std::vector<Case> cases = {
      {"DORV_ALLOW_REPEAT=1",
       "REPEAT-GUARD-OVERRIDE: DORV_ALLOW_REPEAT=1 in command: repeat guard bypassed for"},
      {"DORV_ALLOW_FILE_HOPS=1",
       "FILE-HOP-GUARD-OVERRIDE: DORV_ALLOW_FILE_HOPS=1 in command: "
       "file-hop guard bypassed                  for"},
      {"DORV_ALLOW_PROC_SCAN=1",
       "PROC-SCAN-GUARD-OVERRIDE: DORV_ALLOW_PROC_SCAN=1 in command: proc-scan guard bypassed for"},
      {"DORV_ALLOW_GIT_STATE=1",
       "GIT-STATE-GUARD-OVERRIDE: DORV_ALLOW_GIT_STATE=1 in command: git-state guard bypassed for"},
      {"DORV_ALLOW_READ_HUNT=1",
       "READ-HUNT-GUARD-OVERRIDE: DORV_ALLOW_READ_HUNT=1 in command: read-hunt guard bypassed for"},
      {"DORV_ALLOW_SLICE_BUDGET=1",
       "READ-SLICE-GUARD-OVERRIDE: DORV_ALLOW_SLICE_BUDGET=1 in "
       "command: read-slice guard bypassed for"},
  };
  auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t before = count(h.log(), c.line);
    // The later rows still run: the deletion is still sent through safe-rm.
    auto r = h.hook(bash_payload(c.word + " rm -rf /tmp/some-dir"));
    EXPECT_EQ(r.code, 0) << r.err;
    Json a = answer_of(r);
    ASSERT_TRUE(a.is_object()) << r.out;
    const std::string rewritten = a["hookSpecificOutput"]["updatedInput"]["command"];
    EXPECT_NE(rewritten.find("safe-rm"), std::string::npos) << rewritten;
    EXPECT_EQ(count(h.log(), c.line), before + 1);
    // Glued to other word characters it is not the escape word.
    auto glued = h.hook(bash_payload("X" + c.word + "0 ls"));
    EXPECT_EQ(glued.code, 0) << glued.err;
    EXPECT_EQ(count(h.log(), c.line), before + 1);
  }
  // A guard without that word still refuses: the third log download under the file-hop word.
  int last = 0;
  for (int i = 1; i <= 3; ++i)
    last = h.hook(bash_payload(fmt::format("DORV_ALLOW_FILE_HOPS=1 gh run view {} --log", i))).code;
  EXPECT_EQ(last, 2);
  EXPECT_NE(h.log().find("CI-LOG-GUARD-BLOCKED"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(HookE2e, PullRequestPollingAndMutationChains) {
  struct Case {
    std::string command;
    int code;
    std::string contains;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"gh pr checks 12 --watch", 2, "Use the canonical gh PR checks watcher", {}},
      {"gh pr checks 12 --watch", 0, "", {{"DORV_GH_SHIM_ACTIVE", "1"}}},
      {"gh pr checks 12; sleep 30", 2, "Hand-written PR polling loops", {}},
      {"git push && gh pr create --fill", 0, "", {}},
      {"git push; gh pr create --fill", 2, "[mutation-chain] Do not chain GitHub mutations", {}},
      {"git push | tail -1 && gh pr create", 2, "[mutation-chain]", {}},
      {"git push && dorv tool run github/pr_merge_watch.py 12", 2, "[mutation-chain]", {}},
      {"gh pr merge 1", 0, "", {}},
      {"gh pr merge 1; gh pr merge 2", 2, "[mutation-chain]", {}},
      // Wrappers and the gate prefix are removed before the step is judged.
      {"env gh pr merge 1; command gh pr merge 2", 2, "[mutation-chain]", {}},
      {"tap gh pr merge 1; tap git push", 2, "[mutation-chain]", {}},
      {"gate gh pr merge 1 && gate gh pr checks 1 --watch",
       2,
       "[mutation-chain]",
       {{"DORV_CMD_GATE_PREFIX", "gate"}, {"DORV_GH_SHIM_ACTIVE", "1"}}},
      {"env git push && env gh pr create --fill", 0, "", {}},
      {"for i in 1 2; do gh issue comment $i -b x; done", 0, "", {}},
      {"gh pr merge 1; gh pr merge 2",
       0,
       "",
       {{"DORV_BAD_CMD_OVERRIDE", "mutation-chain: batch release"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = h.hook(bash_payload(c.command), {}, c.env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.contains.empty()) {
      EXPECT_NE(r.out.find(c.contains), std::string::npos) << r.out;
    }
  }
  EXPECT_NE(h.log().find("BAD_CMD_OVERRIDE accepted rule=mutation-chain reason=\"batch release\""),
            std::string::npos);
}

// git.pr_wait_fail_fast is read only once a command waits or watches, and then it still decides:
// switched off, the unshimmed watcher passes; a sleep chained to a poll stays refused.
TEST_F(HookE2e, PullRequestWaitSettingDecidesOnlyWhereACommandWaits) {
  fs::create_directories(h.home() / ".dorv");
  std::ofstream(h.home() / ".dorv" / "settings.json") << R"({"git":{"pr_wait_fail_fast":false}})";
  const std::vector<std::pair<std::string, int>> cases = {
      {"gh pr checks 12 --watch", 0},
      {"gh pr checks 12; sleep 30", 2},
      {"env gh pr checks 12 --watch", 0},
      {"git push; gh pr create --fill", 2},
      {"ls", 0},
  };
  for (const auto& [command, code] : cases) {
    SCOPED_TRACE(command);
    auto r = h.hook(bash_payload(command));
    EXPECT_EQ(r.code, code) << r.out << r.err;
  }
  std::ofstream(h.home() / ".dorv" / "settings.json") << R"({"git":{"pr_wait_fail_fast":true}})";
  for (const char* command : {"gh pr checks 12 --watch", "env gh pr checks 12 --watch",
                              "gh pr checks 12; sleep 30", "gh pr checks 12 && sleep 30"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.hook(bash_payload(command)).code, 2);
  }
}

}  // namespace

// A deletion that changes what safe-rm relies on is refused outright, in any dialect, before the
// removal would be rewritten.
TEST_F(HookE2e, DeletionsThatChangeSafeRmsEnvironmentAreRefused) {
  for (const char* cmd :
       {"PATH=/tmp rm -rf x", "export DORV_RM_ROOTS=/; rm -rf /etc/x", "TMPDIR=/ rm -r y"}) {
    SCOPED_TRACE(cmd);
    auto r = h.hook(bash_payload(cmd));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(decision_of(r), "deny");
    EXPECT_NE(r.out.find("deletion commands may not change PATH"), std::string::npos) << r.out;
  }
  EXPECT_NE(h.log().find("RM-ENV-BLOCKED: deletion commands may not change PATH"),
            std::string::npos);
  auto plain = h.hook(bash_payload("rm -rf build"));
  EXPECT_NE(plain.out.find("safe-rm -rf build"), std::string::npos) << plain.out;
}

// The CI-log guard is in the chain: a session's third CI log download is refused.
TEST_F(HookE2e, RepeatedCiLogDownloadsAreRefused) {
  auto first = h.hook(bash_payload("gh run view 1 --log"));
  EXPECT_EQ(first.code, 0) << first.err;
  h.hook(bash_payload("gh run view 2 --log"));
  auto third = h.hook(bash_payload("gh run view 3 --log"));
  EXPECT_EQ(third.code, 2) << third.out;
  EXPECT_EQ(decision_of(third), "deny");
  EXPECT_NE(h.log().find("CI-LOG-GUARD-BLOCKED"), std::string::npos);
}

// In a Rust project the bare toolchain is refused however it is started.
TEST_F(HookE2e, BareRustToolchainThroughUvRun) {
  fs::path repo = h.home() / "crate";
  fs::create_directories(repo);
  std::ofstream(repo / "Cargo.toml") << "[package]\nname = \"x\"\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"cargo build", "bare `cargo`"},
      {"uv run cargo build",
       "Use `wendl cargo ...` instead of `uv run cargo ...`. `uv run <rust-tool>` bypasses "
       "wendl's toolchain selection."},
      {"uv run --with ruff --python 3.12 rustc main.rs", "instead of `uv run rustc ...`"},
      {"uv run -- cargo test", "instead of `uv run cargo ...`"},
      {"uv run --frozen cargo test", "instead of `uv run cargo ...`"},
      {"uv run /opt/bin/Cargo test",
       "Use `wendl cargo ...` instead of `uv run /opt/bin/Cargo ...`"},
      {"uv run _cargo build", "legacy `_cargo`"},
  };
  for (const auto& [cmd, text] : refused) {
    SCOPED_TRACE(cmd);
    auto r = h.hook(bash_payload(cmd, repo.string()));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
  for (const char* cmd : {"uv run pytest", "uv run -m cargo", "wendl cargo build"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(h.hook(bash_payload(cmd, repo.string())).code, 0);
  }
  // Outside a Rust project `uv run cargo` is the user's business.
  EXPECT_EQ(h.hook(bash_payload("uv run cargo build")).code, 0);
}
