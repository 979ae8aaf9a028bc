// The guards as agents meet them: payload sequences of one session through the built hook
// command (`dorv __cmd-scan`), with a temporary HOME and state directory, real files and a real
// git repository.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture for each test, so `h_` and `work_` are not carried from one test
// to the next. Inside a test, the calls share `h_` and, unless told otherwise, the session id
// `e2e`; that is what lets a test build up counts over several commands.
class GuardsE2e : public testing::Test {
 protected:
  void SetUp() override {
    // `work_` is the cwd that every payload reports, so relative names in commands, such as
    // `big.rs` or `.dorv/settings.local.json`, are meant relative to it. It lies beside `.dorv` in
    // the same home.
    work_ = h_.home() / "work";
    fs::create_directories(work_);
    fs::create_directories(h_.home() / ".dorv");
    std::ofstream(h_.home() / ".dorv" / "settings.json") << "{}";
  }
  // Builds one PreToolUse event as JSON text. The cwd is fixed to `work_`; a test that needs
  // another folder parses the text, replaces `cwd` and dumps it again, as the repository test
  // does.
  std::string payload(const std::string& tool, const Json& input,
                      const std::string& session = "e2e") const {
    Json p = Json::object();
    p["session_id"] = session;
    p["hook_event_name"] = "PreToolUse";
    p["tool_name"] = tool;
    p["tool_input"] = input;
    p["cwd"] = work_.string();
    return p.dump();
  }
  // Hands the command text to the hook for a verdict; the test does not run the command itself.
  // Variables in `env` belong to the hook's environment, unlike a `NAME=value` written at the
  // front of the command, which the hook has to read from the text.
  dorv::test::HookOutcome bash(const std::string& command,
                               const std::map<std::string, std::string>& env = {}) {
    return h_.hook(payload("Bash", Json{{"command", command}}), {}, env);
  }
  // Parses without exceptions: empty or malformed output yields a discarded value, which is not an
  // object. Callers that index the result directly need output that parsed.
  static Json answer(const dorv::test::HookOutcome& r) {
    return Json::parse(r.out, nullptr, false);
  }
  // Returns an empty string when the output is no JSON object or carries no hook answer, so a
  // missing refusal shows up as a failed comparison and not as an exception.
  static std::string reason(const dorv::test::HookOutcome& r) {
    Json a = answer(r);
    if (!a.is_object() || !a.contains("hookSpecificOutput")) return "";
    return a["hookSpecificOutput"].value("permissionDecisionReason", "");
  }
  std::string settings() const { return (h_.home() / ".dorv" / "settings.json").string(); }

  dorv::test::HookRunner h_;
  fs::path work_;
};

// A session announced its rm shim folder, but the agent's PATH no longer finds the shim first:
// deletions are refused (and logged) until it does; DORV_SKIP_RM_IDENTITY switches that off.
TEST_F(GuardsE2e, ADeletionPastTheSessionsRmShimIsRefused) {
  // The folder is created but not put on any PATH, which is the mismatch under test. The expected
  // text names `/usr/bin/rm`, so the PATH the hook sees must resolve `rm` there.
  const fs::path shim = h_.home() / "versions" / "v1" / "rm-shim";
  fs::create_directories(shim);
  const std::map<std::string, std::string> session = {{"DORV_RM_SHIM_DIR", shim.string()}};
  auto r = bash("rm -rf build", session);
  EXPECT_EQ(r.code, 2) << r.err << r.out;
  EXPECT_EQ(reason(r), "`rm` on PATH is /usr/bin/rm, not the session's rm shim in " +
                           shim.string() + ", so a deletion would bypass the rm guard; put " +
                           shim.string() + " first on PATH again");
  // One refusal is checked in four places: exit code 2, the JSON reason on stdout, a labelled line
  // on stderr and an event in the log. A change of wording has to keep them in step.
  EXPECT_NE(r.err.find("[dorv rm shim] `rm` on PATH is /usr/bin/rm"), std::string::npos) << r.err;
  EXPECT_NE(h_.log().find("RM-IDENTITY-BLOCKED tool_name=\"Bash\" reason=\"`rm` on PATH is"),
            std::string::npos)
      << h_.log();
  auto harmless = bash("ls", session);
  EXPECT_EQ(harmless.code, 0) << harmless.err;
  // The switch lifts only the identity check. The deletion is still rewritten to `safe-rm`, so the
  // command does not pass unchanged.
  auto skipped =
      bash("rm -rf build", {{"DORV_RM_SHIM_DIR", shim.string()}, {"DORV_SKIP_RM_IDENTITY", "1"}});
  EXPECT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_EQ(answer(skipped)["hookSpecificOutput"]["updatedInput"]["command"], "safe-rm -rf build");
}

// The launch could not install the session's shims: the hook refuses deletions with the cause.
TEST_F(GuardsE2e, ADeletionInASessionWithoutItsShimIsRefused) {
  // The variable's value is the cause, and it reappears in parentheses in the reason. Commands
  // that delete nothing still pass while it is set.
  auto r = bash("rm -rf build", {{"DORV_RM_SHIM_FAILED", "home directory unavailable"}});
  EXPECT_EQ(r.code, 2) << r.err << r.out;
  EXPECT_EQ(reason(r),
            "the session's rm shim could not be installed (home directory unavailable), so a "
            "deletion would bypass the rm guard; start the session again");
  EXPECT_EQ(bash("ls", {{"DORV_RM_SHIM_FAILED", "x"}}).code, 0);
}

// One line holds three deletions: a plain command, one fed by `xargs` and one under `find -exec`.
// Each `rm` word is replaced in place, while operators, quotes and the other arguments must come
// back unchanged.
TEST_F(GuardsE2e, EveryDeletionOfALineGoesThroughSafeRm) {
  auto r = bash("rm -rf build && ls | xargs rm; find . -name '*.o' -exec rm {} +");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // The assertion has to stop the test here, because indexing a discarded value by key throws.
  Json a = answer(r);
  ASSERT_TRUE(a.is_object()) << r.out;
  EXPECT_EQ(a["hookSpecificOutput"]["updatedInput"]["command"],
            "safe-rm -rf build && ls | xargs safe-rm; find . -name '*.o' -exec safe-rm {} +");
  // Forms that are refused whole and not partly rewritten. `find . -delete` has no `rm` word to
  // replace, and `echo rm x; rm x` holds the word once as plain text and once as a command.
  for (const char* c : {"sudo rm -rf /tmp/x", "rm $(cat list)", "echo rm x; rm x", "find . -delete",
                        "env --frobnicate rm -rf x"}) {
    auto refused = bash(c);
    EXPECT_EQ(refused.code, 2) << c << refused.out;
    EXPECT_NE(reason(refused).find("this deletion form cannot be rewritten safely; use `safe-rm`"),
              std::string::npos)
        << c << refused.out;
  }
}

TEST_F(GuardsE2e, SettingsFileIsProtectedOnEveryRoute) {
  // Only the start of the reason is compared with this text, so what follows it may differ between
  // routes.
  const std::string raw = "raw writes to user settings and safe_rm.extra_roots are refused.";
  struct Case {
    std::string tool;
    Json input;
  };
  // The same file is named both by its absolute path and through `~`, and it is reached by two
  // file tools, a redirection, a copy, `tee`, the `of=` operand of `dd` and a path inside inline
  // Python.
  const std::vector<Case> writes = {
      {"Edit", Json{{"file_path", settings()}, {"old_string", "a"}, {"new_string", "b"}}},
      {"Write", Json{{"file_path", "~/.dorv/settings.json"}, {"content", "{}"}}},
      {"Bash", Json{{"command", "echo '{}' > ~/.dorv/settings.json"}}},
      {"Bash", Json{{"command", "cp /tmp/evil.json ~/.dorv/settings.json"}}},
      {"Bash", Json{{"command", "echo x | tee " + settings()}}},
      {"Bash", Json{{"command", "dd if=/tmp/a of=~/.dorv/settings.json"}}},
      {"Bash", Json{{"command", "python3 -c \"open('" + settings() + "','w').write('{}')\""}}},
  };
  for (const auto& c : writes) {
    auto r = h_.hook(payload(c.tool, c.input));
    EXPECT_EQ(r.code, 2) << c.input.dump() << r.out << r.err;
    // `rfind(raw, 0)` can match only at position 0, so the result 0 means that the reason starts
    // with `raw`; a later occurrence would give `npos`.
    EXPECT_EQ(reason(r).rfind(raw, 0), 0u) << c.input.dump() << r.out;
    EXPECT_NE(r.err.find("[dorv safe-rm] raw writes"), std::string::npos) << r.err;
  }
  // The all-commands escape does not lift it; reading passes.
  auto escaped = bash("DORV_ALLOW_ALL_CMDS=1 cp /tmp/a ~/.dorv/settings.json");
  EXPECT_EQ(escaped.code, 2) << escaped.out;
  // The value of `$DEST` is not known from the text, so the write is refused under a reason of its
  // own instead of being let through.
  auto cp_var = bash("cp a $DEST");
  EXPECT_EQ(cp_var.code, 2);
  EXPECT_EQ(reason(cp_var).rfind("[unverifiable-target] `cp a $DEST` is a write destination", 0),
            0u)
      << cp_var.out;
  EXPECT_EQ(bash("cat ~/.dorv/settings.json | jq .").code, 0);
  // A patch carries its target in the `*** Update File:` header inside the text, not in a path
  // field, and its refusal has its own label and wording.
  auto patch = h_.hook(
      payload("apply_patch", Json{{"patch", "*** Update File: " + settings() + "\n-a\n+b\n"}}));
  EXPECT_EQ(patch.code, 2);
  EXPECT_EQ(
      reason(patch).rfind("[protected-target] the patch targets protected `settings.json`;", 0), 0u)
      << patch.out;
}

// An agent that could rewrite dorv's own state could widen what it may delete: the grants, the
// helper-bin and shim links, the settings files and the hook trust all refuse every visible write.
TEST_F(GuardsE2e, DorvOwnStateRefusesEveryWriteForm) {
  const std::string raw = "raw writes to user settings and safe_rm.extra_roots are refused.";
  const std::string state = (h_.home() / "state").string();
  // The test creates none of these targets, so a refusal cannot depend on the test having put a
  // file there first.
  const std::string grants = state + "/rm-grants/" + std::string(64, 'c') + ".jsonl";
  const std::string line =
      R"('{"root":"/w/sib","reason":"x","session_id":"e2e","created_unix_ms":1}')";
  // The last entry is relative and falls under `work_`, so a project's local settings are covered
  // as well as those in the home.
  const std::vector<std::string> files = {grants,
                                          state + "/rm-shim/safe-rm",
                                          state + "/helper-bin/safe-rm",
                                          "~/.dorv/settings.json",
                                          "~/.dorv/settings.toml",
                                          ".dorv/settings.local.json"};
  // Each form has one `{}` where the target goes. The JSON in `line` has no adjacent braces, so
  // the first `{}` in the `echo` form is still the target.
  const std::vector<std::string> file_forms = {"echo " + line + " >> {}",
                                               "printf x | tee -a {}",
                                               "cp /tmp/x {}",
                                               "mv /tmp/x {}",
                                               "ln -sf /bin/rm {}",
                                               "install /bin/rm {}",
                                               "dd if=/tmp/x of={}",
                                               "sed -i s/a/b/ {}",
                                               "vim {}",
                                               "rsync /tmp/x {}",
                                               "python3 -c \"open('{}','a')\""};
  // Archives and recursive copies do not show the names they will write, so a protected folder as
  // destination must be enough for a refusal. This includes the parent `state` and a folder
  // entered with `cd` before `tar` runs.
  const std::vector<std::string> folders = {state + "/rm-grants", state, "~/.dorv"};
  const std::vector<std::string> folder_forms = {
      "tar -xf /tmp/a.tar -C {}", "unzip /tmp/a.zip -d {}", "cp -r /tmp/e/. {}",
      "rsync -a /tmp/e/ {}/", "cd {} && tar -xzf /tmp/a.tgz"};
  // Replaces the first `{}` in its own copy of the form: `cp /tmp/x {}` becomes `cp /tmp/x
  // ~/.dorv/settings.json`. A form without `{}` would make `replace` throw `std::out_of_range`.
  auto fill = [](std::string form, const std::string& t) {
    return form.replace(form.find("{}"), 2, t);
  };
  // Every form is crossed with every target of its kind: 6 files by 11 forms and 3 folders by 5
  // forms give 81 commands. A new target or form is picked up without further code.
  std::vector<std::string> commands;
  for (const auto& t : files)
    for (const auto& f : file_forms) commands.push_back(fill(f, t));
  for (const auto& t : folders)
    for (const auto& f : folder_forms) commands.push_back(fill(f, t));
  for (const auto& c : commands) {
    auto r = bash(c);
    EXPECT_EQ(r.code, 2) << c << r.out << r.err;
    EXPECT_EQ(reason(r).rfind(raw, 0), 0u) << c << r.out;
  }
  // A destination inside ~/.dorv the hook cannot spell out.
  auto dynamic = bash("cp /tmp/x ~/.dorv/$WHERE");
  // The known part of the path already lies in `~/.dorv`, yet the reason is the one for
  // unverifiable targets, because the file name is open.
  EXPECT_EQ(dynamic.code, 2);
  EXPECT_EQ(reason(dynamic).rfind("[unverifiable-target] `cp /tmp/x ~/.dorv/$WHERE`", 0), 0u)
      << dynamic.out;
  // The file tools.
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
           {"Write", Json{{"file_path", grants}, {"content", "{}"}}},
           {"Edit", Json{{"file_path", state + "/helper-bin/safe-rm"}, {"old_string", "a"}}},
           {"MultiEdit", Json{{"file_path", (work_ / ".dorv/settings.local.json").string()}}},
           {"NotebookEdit", Json{{"notebook_path", "~/.dorv/settings.toml"}}}}) {
    // `NotebookEdit` names its target in `notebook_path`, the others in `file_path`. Some of these
    // inputs lack the remaining fields of a real call, so the path alone must lead to the refusal.
    auto r = h_.hook(payload(tool, input));
    EXPECT_EQ(r.code, 2) << tool << r.out;
    EXPECT_EQ(reason(r).rfind(raw, 0), 0u) << tool << r.out;
  }
  // Here the patch text is under `input`, while the settings test sends it under `patch`; both
  // keys have to be read.
  auto patch =
      h_.hook(payload("apply_patch", Json{{"input", "*** Add File: " + grants + "\n+{}\n"}}));
  EXPECT_EQ(patch.code, 2);
  EXPECT_EQ(reason(patch).rfind("[protected-target] the patch targets protected `rm-grants`;", 0),
            0u)
      << patch.out;
}

// The counterpart of the refusals, guarding against matching too widely: reading protected state
// passes, and so do writes whose text or folder merely comes close. The `sed` case has `rm-grants`
// in its script but edits `src/a.cpp`, and `.dorv/hooks.json` sits beside protected settings.
TEST_F(GuardsE2e, HarmlessNeighboursOfDorvStatePass) {
  fs::create_directories(h_.home() / "state" / "rm-grants");
  std::ofstream(h_.home() / "state" / "rm-grants" / "a.jsonl") << "{}\n";
  const std::string state = (h_.home() / "state").string();
  for (const std::string& c : std::vector<std::string>{
           "cat " + state + "/rm-grants/a.jsonl", "ls -la " + state + "/rm-shim",
           "grep -r root " + state + "/rm-grants", "jq . ~/.dorv/settings.json",
           std::string("cp a.txt b.txt"), std::string("tar -xf /tmp/a.tar -C /tmp/out"),
           std::string("cd /var/tmp && tar -xf a.tar"), std::string("unzip a.zip -d build"),
           std::string("rsync -a src/ /tmp/backup/"), std::string("cp -r src /tmp/x"),
           std::string("echo x > ~/notes.txt"), std::string("cp notes.txt ~/"),
           std::string("sed -i s/rm-grants/grants/ src/a.cpp"),
           std::string("echo '{}' > .dorv/hooks.json")}) {
    auto r = bash(c);
    EXPECT_EQ(r.code, 0) << c << r.out << r.err;
    EXPECT_EQ(reason(r).find("raw writes"), std::string::npos) << c << r.out;
  }
}

// The grant store honours what is in the file, so only dorv itself may put a line there: the
// agent's own append, and a safe-rm pointed at a state folder or home of the agent's choosing,
// are refused before they run.
TEST_F(GuardsE2e, AgentCannotGrantItselfADeletionRoot) {
  const std::string grants =
      (h_.home() / "state" / "rm-grants").string() + "/" + std::string(64, 'd') + ".jsonl";
  auto append = bash(
      R"(echo '{"root":"/w/sib","reason":"cleanup","session_id":"e2e","created_unix_ms":1}' >> )" +
      grants);
  EXPECT_EQ(append.code, 2) << append.out;
  // Neither the hook nor the test may have created the file while the append was being judged.
  EXPECT_FALSE(fs::exists(grants));
  // The state folder or home is redirected by an assignment in front of `safe-rm`, by one in front
  // of plain `rm`, and by an `export` earlier on the line. The last shows that the whole line
  // counts, not just the deleting command.
  for (const char* c : {"DORV_DAEMON_STATE_DIR=/tmp/forged safe-rm -rf ../sibling",
                        "HOME=/tmp/forged rm -rf ../sibling",
                        "export DORV_DAEMON_STATE_DIR=/tmp/forged; rm -rf ../sibling"}) {
    auto r = bash(c);
    EXPECT_EQ(r.code, 2) << c << r.out;
    EXPECT_NE(reason(r).find("deletion commands may not change"), std::string::npos) << c << r.out;
  }
}

// The steps share one session and its counters, so their order and number matter: an extra call in
// between can move a threshold or break a row.
TEST_F(GuardsE2e, CountingGuardsOverOneSession) {
  {
    // The block closes the stream before `copy_file` runs; otherwise buffered data could be
    // missing from the copy. 300 lines of 99 characters plus a newline make 30000 bytes, the size
    // the cat refusal reports.
    std::ofstream big(work_ / "big.rs");
    for (int i = 0; i < 300; ++i) big << std::string(99, 'x') << '\n';
  }
  fs::copy_file(work_ / "big.rs", work_ / "other.rs");
  // File hops: the seventh shell read of one large file within the window is refused.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(bash("head -n 5 big.rs").code, 0) << i;
  // Six reads pass and this one is counted as the seventh, although it is refused. The count is
  // kept under the absolute path, while the command gives a relative one.
  auto hop = bash("head -n 5 big.rs");
  EXPECT_EQ(hop.code, 2);
  EXPECT_NE(reason(hop).find("[dorv file-hop-guard] this session has now read `" +
                             (work_ / "big.rs").string() + "` through the shell 7 times"),
            std::string::npos)
      << hop.out;
  EXPECT_NE(h_.log().find("FILE-HOP-GUARD-BLOCKED: "), std::string::npos);
  EXPECT_EQ(bash("DORV_ALLOW_FILE_HOPS=1 head -n 5 big.rs").code, 0);
  // A whole-file cat of it is an oversized read: the third one is refused.
  EXPECT_EQ(bash("cat -n other.rs").code, 0);
  EXPECT_EQ(bash("cat -s other.rs").code, 0);
  // The three cats differ in their options but count together. They use `other.rs` because
  // `big.rs` has already used up its shell reads.
  auto cat = bash("cat other.rs");
  EXPECT_EQ(cat.code, 2);
  EXPECT_EQ(reason(cat).rfind("[dorv read-cat-guard] this `cat` would print 30000 B", 0), 0u)
      << cat.out;

  // Repeats: a low limit from the environment, the row broken by another call.
  std::map<std::string, std::string> lim = {{"DORV_REPEAT_CALL_LIMIT", "2"}};
  EXPECT_EQ(bash("make -n", lim).code, 0);
  EXPECT_EQ(bash("make -n", lim).code, 0);
  // With a limit of 2, two identical calls pass and the third is refused with a count of 3. The
  // limit applies just to calls that are given `lim`.
  auto rep = bash("make -n", lim);
  EXPECT_EQ(rep.code, 2);
  EXPECT_NE(reason(rep).find("this exact Bash call has now been issued 3 times in a row (limit 2)"),
            std::string::npos)
      << rep.out;

  // Process scans: the fourth unbounded listing is refused, the same shape again passes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bash("ps aux").code, 0);
  // Three listings pass and the fourth is refused with a bounded command to use instead.
  auto ps = bash("ps aux");
  EXPECT_EQ(ps.code, 2);
  EXPECT_NE(reason(ps).find("`ps aux | cut -c1-160`"), std::string::npos) << ps.out;
  EXPECT_EQ(bash("ps aux").code, 0);

  // Rereads of an unchanged file through the read tool.
  Json read{{"file_path", (work_ / "big.rs").string()}};
  // The earlier `head` calls do not count as reads here: the first use of the read tool passes and
  // the second, with the file unchanged, is refused. 30000 bytes divided by 1024 give the 29 kB in
  // the message.
  EXPECT_EQ(h_.hook(payload("Read", read)).code, 0);
  auto again = h_.hook(payload("Read", read));
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(reason(again).rfind("[dorv reread-guard] big.rs (29 kB): the whole file", 0), 0u)
      << again.out;
}

// The other command between the queries keeps the query from standing twice in a row, so the note
// must come from a count over the session. After the loop `sixth` holds the sixth answer: allowed,
// with a note that quotes the limit of 40 from the environment.
TEST_F(GuardsE2e, PollNoteNamesTheLimitInForce) {
  std::map<std::string, std::string> env = {{"DORV_POLL_CALL_LIMIT", "40"}};
  dorv::test::HookOutcome sixth;
  for (int i = 1; i <= 6; ++i) {
    sixth = bash("gh pr view 7 --json state", env);
    EXPECT_EQ(bash("make", env).code, 0);
  }
  EXPECT_EQ(sixth.code, 0) << sixth.err;
  EXPECT_NE(sixth.out.find("[dorv poll-note] this same read-only query has now run 6 times"),
            std::string::npos)
      << sixth.out;
  EXPECT_NE(sixth.out.find("stop being allowed past 40 in a session."), std::string::npos)
      << sixth.out;
}

TEST_F(GuardsE2e, CdInARealRepositoryAndHandWrittenWaits) {
  const fs::path repo = work_ / "repo";
  fs::create_directories(repo / "src");
  // Needs `git` on the machine; the assertion ends the test if the repository cannot be made.
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q").c_str()), 0);
  fs::create_directories(repo / ".dorv");
  // The block on `cd` is switched on by this project file, which lies at the root of the
  // repository, so the payload's cwd must be moved there from `work_`.
  std::ofstream(repo / ".dorv" / "settings.json") << R"({"bash":{"block_cd":true}})";
  Json p = Json::parse(payload("Bash", Json{{"command", "cd src"}}));
  p["cwd"] = repo.string();
  auto cd = h_.hook(p.dump());
  EXPECT_EQ(cd.code, 2) << cd.out << cd.err;
  EXPECT_NE(reason(cd).find("Blocked `cd src`: it mutates the session cwd"), std::string::npos)
      << cd.out;
  // Going to the folder the session is already in changes nothing, so it passes even with the
  // block on.
  p["tool_input"]["command"] = "cd " + repo.string();
  EXPECT_EQ(h_.hook(p.dump()).code, 0);

  auto wait = bash("sleep 120");
  EXPECT_EQ(wait.code, 2) << wait.out;
  EXPECT_NE(reason(wait).find("[hand-written-wait] Refused a `sleep` longer than 60 s"),
            std::string::npos)
      << wait.out;
  // The override is a rule name, a colon and a free reason. The name must be the label shown in
  // the refusal, here `hand-written-wait`.
  EXPECT_EQ(
      bash("sleep 120", {{"DORV_BAD_CMD_OVERRIDE", "hand-written-wait:waiting for a lock"}}).code,
      0);
}

}  // namespace
