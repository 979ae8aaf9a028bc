/*
 * Exercises the guard that decides whether a `cd` in a shell line may move the session's working
 * directory. Most cases feed command strings to the pure check under a chosen pin mode, or call
 * the helpers that find `cd` targets, wrap a line in a subshell, build message texts and compare
 * paths. The last test runs check_cd on a repository built on disk, where the hook settings found
 * there choose the mode. The two tests that hold a GuardSession depend on the order of their
 * calls, because earlier calls leave state or files that later ones read.
 */
#include "guards/block_bad_cmd_cd/cd.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_cd {
namespace {

namespace fs = std::filesystem;
using shell_ast::ShellDialect;

const std::vector<Path> kRepo = {"/repo"};

// Turns the optional refusal into a string, so "" means the command may run and one call can be
// compared or searched directly. The home folder is fixed at /home/a, which makes `~` and a bare
// `cd` resolve alike on every machine.
std::string deny(std::string_view cmd, PinMode mode, std::string cwd = "/repo",
                 std::vector<Path> roots = kRepo) {
  auto r =
      check_cd_command(cmd, ShellDialect::Bash, mode, cwd, roots, Path("/home/a"), std::nullopt);
  return r ? *r : "";
}

TEST(CdGuard, AtRootPinsTheSessionToRegisteredRoots) {
  EXPECT_EQ(deny("cd /repo", PinMode::AtRoot), "");
  // /repo/src lies inside the root, but this mode accepts only a root itself.
  EXPECT_NE(deny("cd /repo/src", PinMode::AtRoot).find("it is not a registered repo root"),
            std::string::npos);
  EXPECT_NE(deny("cd $TARGET", PinMode::AtRoot)
                .find("its target cannot be resolved without running the shell"),
            std::string::npos);
  EXPECT_NE(deny("cd -", PinMode::AtRoot).find("cannot be resolved"), std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(deny("cd /repo/src", PinMode::AtRoot).rfind("Blocked `cd /repo/src`: it mutates", 0),
            0u);
}

TEST(CdGuard, InsideRootsAllowsSubfolders) {
  EXPECT_EQ(deny("cd src", PinMode::InsideRoots), "");
  // An unresolved target passes here, although AtRoot refuses the same line.
  EXPECT_EQ(deny("cd $TARGET", PinMode::InsideRoots), "");
  std::string out = deny("cd ..", PinMode::InsideRoots);
  EXPECT_EQ(out.rfind("Blocked `cd ..`: it moves the session cwd outside the registered repos "
                      "(/repo) for every later tool call.",
                      0),
            0u)
      << out;
  // The second `cd` starts from where the first one ended: /repo, then /repo/src, then /, which is
  // outside.
  EXPECT_NE(deny("cd src && cd ../..", PinMode::InsideRoots), "");
  // A bare `cd` goes to /home/a, outside /repo, and the message shows the implied target as
  // `<home>`.
  EXPECT_NE(deny("cd", PinMode::InsideRoots).find("Blocked `cd <home>`"), std::string::npos);
  EXPECT_EQ(deny("cd ~/work", PinMode::InsideRoots, "/repo", {"/home/a"}), "");
  EXPECT_EQ(deny("cd \"/repo two\"", PinMode::AtRoot, "/repo", {"/repo two"}), "");
  EXPECT_EQ(deny("cd /tmp", PinMode::Off), "");
  // With no registered root there is nothing to pin to, so even the strict mode lets the command
  // pass.
  EXPECT_EQ(deny("cd /tmp", PinMode::AtRoot, "/repo", {}), "");
}

TEST(CdGuard, OnlyPersistingCdsCount) {
  // Parentheses, a pipeline stage and a command substitution each run in a child shell, so their
  // `cd` never reaches the session.
  for (const char* c : {"(cd /tmp && make)", "foo | cd x", "echo $(cd x)"})
    EXPECT_EQ(deny(c, PinMode::AtRoot), "") << c;
  // `/d` is a switch of cmd's `cd`, so the line must give one target and not two.
  auto cmd_targets =
      command_cd_targets("cd /d D:\\other", ShellDialect::Cmd, "/repo", std::nullopt);
  ASSERT_EQ(cmd_targets.size(), 1u);
  // In cmd a bare `cd` prints the current directory instead of going home, hence no target.
  EXPECT_EQ(command_cd_targets("cd", ShellDialect::Cmd, "/repo", std::nullopt).size(), 0u);
  EXPECT_TRUE(mentions_cd_word("a;cd b", ShellDialect::Bash));
  EXPECT_TRUE(mentions_cd_word("(CD x)", ShellDialect::Bash));
  // A letter, dot or hyphen touching `cd` makes it part of another word, while the `;` and `(`
  // above end a word.
  for (const char* c : {"cd-tool", "abcd", "cd..", ".cd", "echo abcd", "pushd x"})
    EXPECT_FALSE(mentions_cd_word(c, ShellDialect::Bash)) << c;
  EXPECT_TRUE(mentions_cd_word("Set-Location x", ShellDialect::PowerShell));
}

TEST(CdGuard, SubshellRewrites) {
  EXPECT_EQ(subshell_rewrite("  cd foo && ls ", ShellDialect::Bash), "(cd foo && ls)");
  // Wrapping would change these lines or break them: the export would be lost with the subshell,
  // `#` would comment out the closing parenthesis, and `EOF)` would no longer end the
  // here-document.
  for (const char* c : {"cd foo && export X=1", "cd foo # note", "cd foo <<EOF\nx\nEOF", "cd foo &",
                        "ls && cd foo", "cd foo\nls"})
    EXPECT_EQ(subshell_rewrite(c, ShellDialect::Bash), std::nullopt) << c;
  EXPECT_EQ(subshell_rewrite("cd foo", ShellDialect::PowerShell), std::nullopt);
  EXPECT_EQ(describe_subshell_rewrite("cd foo && ls", "(cd foo && ls)"),
            "[dorv] ran `(cd foo && ls)` instead of `cd foo && ls`: cd would move the session cwd "
            "out of its pinned root(s) (bash.block_cd); the subshell runs the same commands and "
            "leaves the session where it was");
}

TEST(CdGuard, TextsAndPaths) {
  std::vector<Path> five = {"/a", "/b", "/c", "/d", "/e"};
  // Three roots are listed and the rest counted: 5 - 3 = 2.
  EXPECT_EQ(format_root_list(five), "/a, /b, /c, +2 more");
  EXPECT_EQ(quote_command_for_message(std::string(70, 'x')),
            "`" + std::string(60, 'x') + "\u2026`");
  EXPECT_EQ(quote_command_for_message("a   b\tc"), "`a b c`");
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), Path("/a/c"));
  // A `..` at the root has nothing to remove and is dropped.
  EXPECT_EQ(normalize_path_lexically("/../x"), Path("/x"));
  EXPECT_EQ(resolve_path_lexically("/repo", "src/../lib"), Path("/repo/lib"));
  EXPECT_EQ(resolve_path_lexically("/repo", "/tmp/x"), Path("/tmp/x"));
  EXPECT_TRUE(is_within_root("/repo/src", "/repo"));
  // The match must end at a path separator; a bare prefix test would take /repository for a child
  // of /repo.
  EXPECT_FALSE(is_within_root("/repository", "/repo"));
  EXPECT_TRUE(is_within_root("/x", "/"));
}

TEST(CdGuard, AdvisoryIsShortAfterTheFirst) {
  test::GuardSession s;
  const std::string full = deny("cd ..", PinMode::InsideRoots);
  EXPECT_EQ(append_advisory_once(s.state(), std::string("k"), full), full);
  // This text differs from the first one, yet it is shortened: the key decides what counts as a
  // repeat, not the message.
  EXPECT_EQ(append_advisory_once(s.state(), std::string("k"), deny("cd /etc", PinMode::AtRoot)),
            "[block-cd] Blocked `cd /etc` (session cwd is pinned); use `(cd DIR && CMD)` or an "
            "absolute path. override: DORV_BAD_CMD_OVERRIDE=block-cd:<reason>");
  EXPECT_EQ(append_advisory_once(s.state(), std::string("k"), full),
            "[block-cd] Blocked `cd ..` (cd back to a registered root); use `(cd DIR && CMD)` or "
            "an absolute path. override: DORV_BAD_CMD_OVERRIDE=block-cd:<reason>");
  EXPECT_EQ(append_advisory_once(s.state(), std::string("k"), "[dorv] ran x"),
            "[dorv] cd ran in a subshell to preserve the session cwd (bash.block_cd).");
  // Without a key no repeat can be recognised, so the text stays whole; an unused key also starts
  // with the full text.
  EXPECT_EQ(append_advisory_once(s.state(), std::nullopt, full), full);
  EXPECT_EQ(append_advisory_once(s.state(), std::string("other"), full), full);
}

TEST(CwdHookScan, ClassifiesHooks) {
  for (const char* c : {"python scripts/check.py", "bash .claude/hooks/x.sh",
                        "git rev-parse --show-superproject-working-tree || git rev-parse "
                        "--show-toplevel"})
    EXPECT_TRUE(is_cwd_sensitive_hook(c)) << c;
  // These do not depend on the session's directory: the script is anchored by the variable, a `cd`
  // comes first, the program path is absolute, or the only slash belongs to a URL or an option
  // value.
  for (const char* c :
       {"python \"$CLAUDE_PROJECT_DIR/scripts/check.py\"",
        "\"$CLAUDE_PROJECT_DIR\"/scripts/check.py",
        "cd \"$CLAUDE_PROJECT_DIR\" && python scripts/check.py", "/opt/tools/hook scripts/x.py",
        "dorv __cmd-scan", "curl https://x/y.sh", "tool -c --config=dir/x"})
    EXPECT_FALSE(is_cwd_sensitive_hook(c)) << c;
}

TEST(CwdHookScan, ChoosesThePinModeOfARealRepository) {
  test::GuardSession s;
  Path repo = Path(s.cwd()) / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "src");
  fs::create_directories(repo / ".claude");
  block_bad_cmd::HookToolCall call;
  call.tool_name = "Bash";
  call.cwd = repo.string();
  call.session_id = "cd-session";
  CdCheckContext ctx;
  // Captures by reference, so changes made to `call` and `ctx` between the steps below apply to
  // the next verdict.
  auto verdict = [&](std::string cmd) {
    call.command = std::move(cmd);
    return check_cd(call, ShellDialect::Bash, ctx);
  };
  // No hook configuration: auto leaves the session alone.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(verdict("cd src")));
  // A plain hook: relaxed, subfolders pass, leaving the repository is refused.
  std::ofstream(repo / ".claude" / "settings.json")
      << R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"dorv __cmd-scan"}]}]}})";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(verdict("cd src")));
  EXPECT_TRUE(std::holds_alternative<CdRefusal>(verdict("cd ..")));
  // A cwd-sensitive hook: strict, and named in the refusal.
  std::ofstream(repo / ".claude" / "settings.local.json")
      << R"({"hooks":{"Stop":[{"hooks":[{"command":"python scripts/check.py"}]}]}})";
  // A new session id keeps this refusal apart from the one above, since a shortened repeat would
  // lack the hook's name.
  call.session_id = "cd-session-2";
  auto strict = verdict("cd src");
  ASSERT_TRUE(std::holds_alternative<CdRefusal>(strict));
  EXPECT_NE(
      std::get<CdRefusal>(strict).text.find("cwd-sensitive hook (`python scripts/check.py` "
                                            "in " +
                                            (repo / ".claude" / "settings.local.json").string()),
      std::string::npos);
  // Rewriting allowed: the line runs in a subshell instead.
  ctx.rewrite_allowed = true;
  auto rw = verdict("cd src && ls");
  ASSERT_TRUE(std::holds_alternative<CdRewrite>(rw));
  EXPECT_EQ(std::get<CdRewrite>(rw).command, "(cd src && ls)");
  // An accepted override lets the command run; `false` turns the guard off.
  ctx.override_reason = [](std::string_view id) -> std::optional<std::string> {
    return id == "block-cd" ? std::optional<std::string>("needed") : std::nullopt;
  };
  EXPECT_TRUE(std::holds_alternative<std::monostate>(verdict("cd src")));
  ctx.override_reason = nullptr;
  ctx.block_cd = settings::BlockCdSetting::Off;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(verdict("cd /")));
  ctx.block_cd = settings::BlockCdSetting::On;
  // Must be reset, or `cd src` could come back as a rewrite instead of a refusal.
  ctx.rewrite_allowed = false;
  EXPECT_TRUE(std::holds_alternative<CdRefusal>(verdict("cd src")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(verdict("cd " + repo.string())));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_cd
