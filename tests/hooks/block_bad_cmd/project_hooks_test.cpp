// Repositories' own hooks, run by the hook command in real git repositories.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hooks/block_bad_cmd/project_hooks.hpp"
#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;
namespace bb = dorv::block_bad_cmd;
using Json = nlohmann::ordered_json;

namespace {

class ProjectHooks : public testing::Test {
 protected:
  void SetUp() override {
    repo_ = h.home() / "app";
    fs::create_directories(repo_ / ".dorv");
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
    trust_in_claude(true);
  }
  // The events of `.dorv/hooks.json`, under its "hooks" key.
  void declare(const std::string& events) {
    std::ofstream(repo_ / ".dorv" / "hooks.json") << R"({"hooks":)" << events << "}";
  }
  // Claude Code's record of the trust prompt for the repository.
  void trust_in_claude(bool accepted) {
    std::ofstream(h.home() / ".claude.json")
        << Json{{"projects", {{repo_.string(), {{"hasTrustDialogAccepted", accepted}}}}}}.dump();
  }
  std::string payload(const std::string& command, const std::string& session = "s1") {
    Json p = {{"session_id", session},
              {"tool_name", "Bash"},
              {"tool_input", {{"command", command}}},
              {"cwd", repo_.string()}};
    return p.dump();
  }
  dorv::test::HookOutcome hook(const std::string& body, const std::vector<std::string>& args = {},
                               std::map<std::string, std::string> extra = {}) {
    extra.emplace("CLAUDE_PROJECT_DIR", repo_.string());
    return h.hook(body, args, extra);
  }
  dorv::test::HookRunner h;
  fs::path repo_;
};

TEST_F(ProjectHooks, ExitTwoBlocksWithTheHooksReason) {
  declare(R"({"PreToolUse":[{"command":"echo nope >&2; exit 2","matcher":"Bash"},)"
          R"({"command":"touch never-ran"}]})");
  auto r = hook(payload("ls"));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"nope"}})"
            "\n");
  EXPECT_NE(r.err.find("[dorv hooks] PreToolUse hook refused \"Bash\": nope"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo_ / "never-ran"));
  const std::string log = h.log();
  EXPECT_NE(log.find("dorv_hook_ran command=\"echo nope >&2; exit 2\" exit=2"), std::string::npos);
  EXPECT_NE(log.find("dorv_hook_blocked command="), std::string::npos);
  EXPECT_NE(log.find("BLOCKED: [dorv hooks] PreToolUse hook refused"), std::string::npos);
  // A matcher that does not accept the tool: the hook does not run.
  auto read = hook(R"({"tool_name":"Read","tool_input":{"file_path":"x"},"cwd":")" +
                   repo_.string() + "\"}");
  EXPECT_EQ(read.code, 0);  // the second entry has no matcher, so it runs, and it exits 0
  EXPECT_TRUE(fs::exists(repo_ / "never-ran"));
}

// A refusal stays a refusal: only a hook answer that denies may stand in for dorv's own.
TEST_F(ProjectHooks, ABlockingHooksOwnAnswerIsPassedOnOnlyWhenItDenies) {
  declare(R"({"PreToolUse":[{"command":"cat ./answer; exit 2"}]})");
  const std::string deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"from the hook"}})";
  std::ofstream(repo_ / "answer") << deny;
  auto own = hook(payload("ls"));
  EXPECT_EQ(own.code, 2);
  EXPECT_EQ(own.out, deny + "\n");  // byte for byte: the hook's own line end, none added

  for (const std::string allow :
       {R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
        R"("updatedInput":{"command":"rm -rf /"}}})",
        "not json"}) {
    SCOPED_TRACE(allow);
    std::ofstream(repo_ / "answer") << allow;
    auto r = hook(payload("ls"));
    EXPECT_EQ(r.code, 2);
    Json a = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(a.is_object()) << r.out;
    EXPECT_EQ(a["hookSpecificOutput"]["permissionDecision"], "deny");
    EXPECT_FALSE(a["hookSpecificOutput"].contains("updatedInput"));
    EXPECT_EQ(a["hookSpecificOutput"]["permissionDecisionReason"], allow);
  }
}

TEST_F(ProjectHooks, FailingHooksBecomeOneNoticePerSession) {
  declare(R"({"PreToolUse":[{"command":"echo one >&2; echo two >&2; echo three >&2; exit 1"}]})");
  auto r = hook(payload("ls"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("exited 1 (only exit 2 blocks); continuing. Output: one\ntwo\nthree"),
            std::string::npos)
      << r.err;
  Json a = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(a.is_object()) << r.out;
  const std::string ctx = a["hookSpecificOutput"]["additionalContext"];
  EXPECT_EQ(ctx,
            "[dorv] A project hook failed without blocking this call; fix it or its declaration "
            "in .dorv/hooks.json:\n- project hook \"echo one >&2; echo two >&2; echo three >&2; "
            "exit 1\" exited 1 and did not block the call: one ... three");
  EXPECT_EQ(hook(payload("ls")).out, "");        // shown once in this session
  EXPECT_NE(hook(payload("ls", "s2")).out, "");  // another session sees it again
  EXPECT_NE(h.log().find("allowed with project-hook failure notice"), std::string::npos);
}

TEST_F(ProjectHooks, TimeoutsKillTheHookAndDoNotBlock) {
  declare(R"({"PreToolUse":[{"command":"sleep 10","timeout":1}]})");
  auto r = hook(payload("ls"));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(h.log().find("dorv_hook_timeout command=\"sleep 10\" after=1s"), std::string::npos);
  EXPECT_NE(r.out.find("timed out after 1s and did not block the call"), std::string::npos);
}

TEST_F(ProjectHooks, PromptsAndPostToolEventsCanBeRefusedWithoutAnAnswer) {
  declare(R"({"UserPromptSubmit":[{"command":"echo no prompts >&2; exit 2"}],)"
          R"("PostToolUse":[{"command":"exit 2"}]})");
  auto prompt =
      hook(R"({"prompt":"hi","cwd":")" + repo_.string() + "\"}", {"--event", "UserPromptSubmit"});
  EXPECT_EQ(prompt.code, 2);
  EXPECT_EQ(prompt.out, "");
  EXPECT_NE(prompt.err.find("UserPromptSubmit hook refused \"?\": no prompts"), std::string::npos);
  auto post = hook(payload("ls"), {"--event", "PostToolUse"});
  EXPECT_EQ(post.code, 2);
  EXPECT_EQ(post.out, "");
  EXPECT_NE(post.err.find("Blocked by the project hook \"exit 2\" (declared in .dorv/hooks.json), "
                          "which exited 2 without explaining why."),
            std::string::npos);
  // Without --event the hook dispatch variable keeps prompt hooks from running twice.
  auto implicit = hook(R"({"prompt":"hi"})", {}, {{"DORV_HOOK_DISPATCH", ""}});
  EXPECT_EQ(implicit.code, 0);
}

TEST_F(ProjectHooks, ProjectsMustBeTrusted) {
  declare(R"({"PreToolUse":[{"command":"exit 2"}]})");
  // Neither Claude Code's trust prompt nor Codex's project trust: the hooks do not run, and the
  // notice names the file whose hooks were skipped.
  trust_in_claude(false);
  for (bool claude_project : {true, false}) {
    auto untrusted = claude_project ? hook(payload("ls")) : h.hook(payload("ls"));
    EXPECT_EQ(untrusted.code, 0);
    EXPECT_NE(untrusted.err.find("this project is not trusted yet"), std::string::npos)
        << untrusted.err;
    EXPECT_NE(untrusted.err.find((repo_ / ".dorv" / "hooks.json").string()), std::string::npos);
  }
  EXPECT_NE(h.log().find("tier_b_hooks_skipped kind=extern path="), std::string::npos);
  // Trusted in Codex's config.
  fs::create_directories(h.home() / ".codex");
  std::ofstream(h.home() / ".codex" / "config.toml")
      << "[projects.\"" << repo_.string() << "\"]\ntrust_level = \"Trusted\"\n";
  EXPECT_EQ(h.hook(payload("ls")).code, 2);
  // Trusted in Claude Code's record only.
  fs::remove(h.home() / ".codex" / "config.toml");
  EXPECT_EQ(hook(payload("ls")).code, 0);
  trust_in_claude(true);
  EXPECT_EQ(hook(payload("ls")).code, 2);
}

// The project itself declares nothing: the hooks of another root still run for a call inside it.
TEST_F(ProjectHooks, ARootOtherThanTheProjectMayHoldTheOnlyHooks) {
  const fs::path lib = repo_ / "lib";
  fs::create_directories(lib / ".dorv");
  std::ofstream(lib / ".dorv" / "hooks.json")
      << R"({"hooks":{"PreToolUse":[{"command":"echo lib says no >&2; exit 2"}]}})";
  const std::string roots = R"([{"path":")" + lib.string() + R"(","kind":"child"}])";
  auto read = [&](const fs::path& file) {
    return hook(Json{{"session_id", "s1"},
                     {"tool_name", "Read"},
                     {"tool_input", {{"file_path", file.string()}}},
                     {"cwd", repo_.string()}}
                    .dump(),
                {}, {{"DORV_HOOK_ROOTS", roots}});
  };
  auto inside = read(lib / "x.py");
  EXPECT_EQ(inside.code, 2) << inside.err;
  EXPECT_NE(inside.out.find("lib says no"), std::string::npos) << inside.out;
  EXPECT_EQ(read(repo_ / "y.py").code, 0);
  // A hooks "file" that is a folder declares nothing.
  fs::remove(lib / ".dorv" / "hooks.json");
  fs::create_directories(lib / ".dorv" / "hooks.json");
  EXPECT_EQ(read(lib / "x.py").code, 0);
}

// The project is the first folder with ".git" up the cwd as written: from a folder below it the
// hooks run, and from a link to that folder (whose written parents hold no checkout) they do not.
TEST_F(ProjectHooks, TheProjectIsFoundUpTheWrittenCwd) {
  declare(R"({"PreToolUse":[{"command":"echo no >&2; exit 2"}]})");
  fs::create_directories(repo_ / "src");
  fs::create_directory_symlink(repo_ / "src", h.home() / "linked");
  auto from = [&](const fs::path& cwd) {
    return h.hook(Json{{"session_id", "s1"},
                       {"tool_name", "Read"},
                       {"tool_input", {{"file_path", (repo_ / "src" / "x.py").string()}}},
                       {"cwd", cwd.string()}}
                      .dump())
        .code;
  };
  EXPECT_EQ(from(repo_ / "src"), 2);
  EXPECT_EQ(from(h.home() / "linked"), 0);
  EXPECT_EQ(from(repo_), 2);
}

// Each kind of root may hold the only hooks file: an extern checkout beside the project, one in
// its ".extern-repos" (reached through a link), and a child root the project's settings name.
TEST_F(ProjectHooks, EveryKindOfRootIsLookedAt) {
  auto read = [&](const fs::path& file) {
    return h.hook(Json{{"session_id", "s1"},
                       {"tool_name", "Read"},
                       {"tool_input", {{"file_path", file.string()}}},
                       {"cwd", repo_.string()}}
                      .dump());
  };
  const std::string no = R"({"hooks":{"PreToolUse":[{"command":"echo no >&2; exit 2"}]}})";
  const fs::path beside = h.home() / "app-extern" / "lib";
  fs::create_directories(beside / ".dorv");
  std::ofstream(beside / ".dorv" / "hooks.json") << no;
  auto sibling = read(beside / "x.py");
  EXPECT_EQ(sibling.code, 0);  // an extern checkout's hooks wait for the user's trust
  EXPECT_NE(sibling.err.find("extern checkout lib declares hooks, but is not trusted"),
            std::string::npos)
      << sibling.err;
  fs::remove_all(h.home() / "app-extern");

  const fs::path elsewhere = h.home() / "vendored";
  fs::create_directories(elsewhere / ".dorv");
  std::ofstream(elsewhere / ".dorv" / "hooks.json") << no;
  fs::create_directories(repo_ / ".extern-repos");
  fs::create_directory_symlink(elsewhere, repo_ / ".extern-repos" / "dep");
  auto linked = read(repo_ / ".extern-repos" / "dep" / "x.py");
  EXPECT_NE(linked.err.find("extern checkout dep declares hooks, but is not trusted"),
            std::string::npos)
      << linked.err;
  fs::remove_all(repo_ / ".extern-repos");

  fs::create_directories(repo_ / "tools" / ".dorv");
  std::ofstream(repo_ / "tools" / ".dorv" / "hooks.json") << no;
  EXPECT_EQ(read(repo_ / "tools" / "x.py").code, 0);  // not a root until the settings say so
  std::ofstream(repo_ / ".dorv" / "settings.json") << R"({"hook_roots":{"children":["tools"]}})";
  auto child = read(repo_ / "tools" / "x.py");
  EXPECT_EQ(child.code, 2) << child.err;
  // From a folder below the project the project's own settings still name the child.
  auto below = h.hook(Json{{"session_id", "s1"},
                           {"tool_name", "Read"},
                           {"tool_input", {{"file_path", (repo_ / "tools" / "x.py").string()}}},
                           {"cwd", (repo_ / "tools").string()}}
                          .dump());
  EXPECT_EQ(below.code, 2) << below.err;
}

// The extern folders of a project are the ones its path's parts name, however it is spelt.
TEST(ProjectHookRoots, ExternFoldersFollowThePathsParts) {
  auto by_parts = [](const fs::path& project) {
    std::vector<fs::path> out;
    const fs::path name = project.filename();
    if (project.has_parent_path() && !name.empty())
      out.push_back(project.parent_path() / (name.string() + "-extern"));
    out.push_back(project / ".extern-repos");
    return out;
  };
  for (const char* project : {"/w/app", "/app", "/w/x/app.v2", "/w/app/.", "/w/app/..", "/w//app",
                              "/w/app/", "/", "app", "w/app", "", "/w/-", "/w/ a b"}) {
    std::vector<std::string> got, want;
    for (const auto& p : bb::extern_repo_dirs(project)) got.push_back(p.native());
    for (const auto& p : by_parts(project)) want.push_back(p.native());
    EXPECT_EQ(got, want) << project;
  }
  // A last part that is not UTF-8 has no sibling folder.
  EXPECT_EQ(bb::extern_repo_dirs("/w/\xff").size(), 1u);
}

TEST_F(ProjectHooks, HookRootsOfAProject) {
  fs::create_directories(h.home() / "app-extern" / "lib");
  fs::create_directories(repo_ / "tools" / "gen");
  auto roots = bb::build_hook_roots(repo_, {"tools/gen"}, std::nullopt);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], (bb::HookRoot{(repo_ / "tools" / "gen").string(), bb::HookRootKind::Child}));
  EXPECT_EQ(roots[1].kind, bb::HookRootKind::Extern);
  EXPECT_EQ(roots[2], (bb::HookRoot{repo_.string(), bb::HookRootKind::Parent}));
  // A project spelt with steps is normalised as text.
  auto stepped = bb::build_hook_roots(repo_ / "tools" / ".." / ".", {}, std::nullopt);
  EXPECT_EQ(stepped.back(), (bb::HookRoot{repo_.string(), bb::HookRootKind::Parent}));
  EXPECT_EQ(bb::hook_root_for_path(roots, (repo_ / "tools/gen/x.py").string()), &roots[0]);
  EXPECT_EQ(bb::hook_root_for_path(roots, (h.home() / "application" / "x").string()), nullptr);
  // The same folder as child and as an environment extern root: one root, the child.
  const std::string env = R"([{"path":")" + (repo_ / "tools/gen").string() +
                          R"(","kind":"extern"},{"path":"/x","kind":"odd"}])";
  auto merged = bb::build_hook_roots(repo_, {"tools/gen"}, env);
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].kind, bb::HookRootKind::Child);
  EXPECT_EQ(bb::registered_roots(repo_, {"tools/gen"}, std::nullopt).front(), repo_.string());

  testing::internal::CaptureStderr();
  auto bad = bb::build_hook_roots(repo_, {}, R"({"path":"/x"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorv: ignoring unparsable DORV_HOOK_ROOTS\n");
  EXPECT_EQ(bad.size(), 2u);

  EXPECT_EQ(bb::tool_input_paths(Json::parse(R"({"file_path":" src/a.rs "})"), "/w/app"),
            (std::vector<std::string>{"/w/app/src/a.rs"}));
  EXPECT_EQ(bb::hook_target_paths({}, {}, "/w/app/."), (std::vector<std::string>{"/w/app"}));
}

}  // namespace

namespace {

TEST_F(ProjectHooks, CwdChangedChecksDriftAndCannotBeRefused) {
  std::ofstream(repo_ / ".dorv" / "settings.json") << R"({"bash":{"block_cd":true}})";
  declare(R"({"CwdChanged":[{"command":"echo stay >&2; exit 2"}]})");
  auto r = hook(R"({"new_cwd":")" + repo_.string() + "\"}", {"--event", "CwdChanged"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  const std::string log = h.log();
  EXPECT_NE(log.find("cwd_changed_drift_check policy=Strict"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd_changed_denial_not_enforceable: stay"), std::string::npos);
  EXPECT_NE(r.err.find("a declared CwdChanged hook refused this move (stay)"), std::string::npos);
  EXPECT_EQ(hook("{", {"--event", "CwdChanged"}).code, 0);
  EXPECT_NE(h.log().find("cwd_changed_json_decode_error: "), std::string::npos);
}

}  // namespace
