/*
 * Tests the guard that refuses writes into `.claude/worktrees/` unless they land inside a checkout
 * that already exists there. Shell lines are analysed for the paths they write, file tools are
 * judged by the path in their input, and a refusal may carry a replacement command obtained
 * through a callback. The fixture supplies that callback and records the repository names it is
 * asked about, so tests can check both the message and whether a suggestion was sought. Further
 * cases cover the override callback with its log entry, and the classifier that finds where a
 * clone or worktree would be created.
 */
#include "guards/block_bad_cmd_claude_worktrees/claude_worktrees.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guards/guard_fixture.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"

namespace dorv::block_bad_cmd_claude_worktrees {
namespace {

namespace fs = std::filesystem;
using shell_ast::ShellDialect;
using test::GuardSession;

// The session must stay declared before `repo`, whose initialiser calls s.cwd(). The callback
// captures `this`, so a copied or moved fixture would still write to the old object.
struct Placement {
  GuardSession s;
  fs::path repo = fs::path(s.cwd()) / "proj";
  std::vector<std::string> asked;  // repo names the suggestion was asked for
  WorktreeGuardServices services;
  Placement() {
    fs::create_directories(repo / ".git");
    // The nested .git makes agent-1 an existing checkout; writes below it pass, while writes
    // elsewhere in the folder are refused.
    fs::create_directories(repo / ".claude/worktrees/agent-1/.git");
    // Like the dispatcher's, it suggests only for `git worktree add`.
    services.suggest_worktree = [this](const shell_ast::ShellCommand& cmd, std::string_view,
                                       const fs::path& root,
                                       std::string_view name) -> std::optional<WorktreeSuggestion> {
      // Recorded before the command is looked at, so `asked` also grows for commands that get no
      // suggestion.
      asked.emplace_back(name);
      if (cmd.text.find("worktree add") == std::string::npos) return std::nullopt;
      // The second command leaves out `-b`, for the case that the branch already exists.
      return WorktreeSuggestion{"git worktree add " + (root / "x").string() + " -b feat", "feat",
                                "git worktree add " + (root / "x").string() + " feat"};
    };
  }
  // The dialect also picks the tool name, and `dir` is the folder the command runs in, the
  // repository by default. The method can be const although `asked` grows, because the callback
  // writes through its own pointer.
  std::optional<std::string> shell(std::string_view cmd, ShellDialect d = ShellDialect::Bash,
                                   std::optional<fs::path> dir = std::nullopt) const {
    auto in = GuardSession::bash(cmd);
    return check_claude_worktrees(d == ShellDialect::Bash ? "Bash" : "PowerShell", &in, cmd, d,
                                  dir.value_or(repo).string(), services);
  }
};

TEST(ClaudeWorktreesGuard, ShellWritesIntoTheFolderAreRefused) {
  Placement p;
  // The written path sits in a different place each time: the last operand of cp, the value of
  // `-t`, `of=` for dd, a redirect, a path relative to an earlier `cd`, or behind sudo. Naming the
  // folder itself is refused too.
  const char* refused[] = {"mkdir .claude/worktrees/scratch",
                           "echo hi > .claude/worktrees/a.txt",
                           "cp a.txt b.txt .claude/worktrees/",
                           "cp -t .claude/worktrees a b",
                           "dd if=/dev/zero of=.claude/worktrees/big",
                           "cd .claude/worktrees && mkdir x",
                           "sudo touch .claude/worktrees",
                           "tee -a .claude/worktrees/log"};
  for (const char* cmd : refused) EXPECT_TRUE(p.shell(cmd)) << cmd;
  // These pass because the target is in a checkout, no file is written (`2>&1` only duplicates a
  // descriptor), the folder is merely read, its name differs in case, or the path starts with an
  // unresolved variable.
  const char* allowed[] = {"touch .claude/worktrees/agent-1/src/x.rs",
                           "echo hi 2>&1",
                           "cp .claude/worktrees/x.txt /tmp/",
                           "mkdir .Claude/Worktrees/x",
                           "ls .claude/worktrees",
                           "mkdir $D/.claude/worktrees/x",
                           "   "};
  for (const char* cmd : allowed) EXPECT_EQ(p.shell(cmd), std::nullopt) << cmd;
  auto msg = p.shell("mkdir .claude/worktrees/scratch");
  // The callback returns nothing for mkdir, so the expected message is built without a suggestion.
  EXPECT_EQ(*msg, refusal_message((p.repo / ".claude/worktrees/scratch").string(), std::nullopt));
  EXPECT_EQ(
      msg->rfind("[claude-worktrees-dir] `" + (p.repo / ".claude/worktrees/scratch").string() +
                     "` is inside `.claude/worktrees/`",
                 0),
      0u);
  EXPECT_TRUE(p.asked.size() >= 1);
}

// The folder may be named only where the analysis resolved it: a variable's value, a `cd`, the
// working directory, or a `git -C` folder with the rest in the target.
TEST(ClaudeWorktreesGuard, TheFolderNamedOnlyThroughTheAnalysis) {
  Placement p;
  ::setenv("DORV_TEST_CLAUDE_DIR", (p.repo / ".claude").c_str(), 1);
  EXPECT_TRUE(p.shell("mkdir \"$DORV_TEST_CLAUDE_DIR/worktrees/x\""));
  EXPECT_TRUE(p.shell("cd \"$DORV_TEST_CLAUDE_DIR\" && mkdir worktrees/x"));
  ::unsetenv("DORV_TEST_CLAUDE_DIR");
  EXPECT_TRUE(p.shell("cd .claude && touch worktrees/x"));
  // The target is a bare `x`; only the working directory places it in the folder.
  EXPECT_TRUE(p.shell("touch x", ShellDialect::Bash, p.repo / ".claude/worktrees"));
  EXPECT_TRUE(p.shell("git -C .claude worktree add worktrees/w"));
  // The repository folder is called `proj`, so `../proj` leads out and straight back in.
  EXPECT_TRUE(p.shell("echo x > ../proj/.claude/worktrees/n.txt"));
  EXPECT_EQ(p.shell("cd .claude && touch notes.txt"), std::nullopt);
  // From the repository root this is `proj/worktrees/x`, with no `.claude` above it.
  EXPECT_EQ(p.shell("mkdir worktrees/x"), std::nullopt);
}

TEST(ClaudeWorktreesGuard, PowerShellAndFileTools) {
  Placement p;
  EXPECT_TRUE(p.shell("New-Item -ItemType Directory -Path .claude\\worktrees\\w1",
                      ShellDialect::PowerShell));
  // Here the path is the content to be written, and the file written is out.txt.
  EXPECT_EQ(p.shell("Set-Content -Value .claude/worktrees/v out.txt", ShellDialect::PowerShell),
            std::nullopt);
  // Drops the names collected by the shell calls above, so that the last check of this test covers
  // the file tools alone.
  p.asked.clear();
  // A path with a drive letter and backslashes is recognised, and the message repeats it as
  // written instead of joining it to the repository.
  nlohmann::ordered_json edit{{"file_path", "C:\\repo\\.claude\\worktrees\\notes.md"}};
  auto r =
      check_claude_worktrees("Edit", &edit, "", ShellDialect::Bash, p.repo.string(), p.services);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, refusal_message("C:\\repo\\.claude\\worktrees\\notes.md", std::nullopt));
  nlohmann::ordered_json inside{{"file_path", ".claude/worktrees/agent-1/a.rs"}};
  EXPECT_EQ(
      check_claude_worktrees("Write", &inside, "", ShellDialect::Bash, p.repo.string(), p.services),
      std::nullopt);
  nlohmann::ordered_json nb{{"notebook_path", ".claude/worktrees/n.ipynb"}};
  EXPECT_TRUE(check_claude_worktrees("NotebookEdit", &nb, "", ShellDialect::Bash, p.repo.string(),
                                     p.services));
  // The same input was refused for NotebookEdit, so the tool's name decides whether a path counts
  // as written.
  EXPECT_EQ(
      check_claude_worktrees("Read", &nb, "", ShellDialect::Bash, p.repo.string(), p.services),
      std::nullopt);
  EXPECT_TRUE(p.asked.empty());
}

TEST(ClaudeWorktreesGuard, CheckoutsAimedThereGetTheSuggestion) {
  Placement p;
  auto r = p.shell("git worktree add .claude/worktrees/feat");
  ASSERT_TRUE(r);
  // The callback only appends `x`, so this also checks that it was handed `.dorv/worktrees` under
  // the home folder as root.
  EXPECT_NE(r->find(" Run this instead: `git worktree add " +
                    (p.s.home() / ".dorv/worktrees/x").string() +
                    " -b feat`. If branch `feat` already exists, check it out instead: `"),
            std::string::npos);
  EXPECT_EQ(p.asked, std::vector<std::string>{"proj"});
  // A clone run inside the folder lands there; a clone of a variable is indeterminate.
  EXPECT_TRUE(p.shell("git clone ../proj.git", ShellDialect::Bash, p.repo / ".claude/worktrees"));
  EXPECT_EQ(p.shell("git clone $URL", ShellDialect::Bash, p.repo / ".claude/worktrees"),
            std::nullopt);
  // In the home directory the repository name comes from the command's directory.
  p.asked.clear();
  EXPECT_TRUE(p.shell("git worktree add ~/.claude/worktrees/w"));
  EXPECT_EQ(p.asked, std::vector<std::string>{"proj"});
  p.asked.clear();
  // `-C` moves the base for the relative target and also provides the repository name, `other`
  // instead of `proj`.
  EXPECT_TRUE(p.shell("git -C /srv/other worktree add .claude/worktrees/w"));
  EXPECT_EQ(p.asked, std::vector<std::string>{"other"});
}

TEST(ClaudeWorktreesGuard, OverrideFromTheDispatcher) {
  Placement p;
  std::string asked_rule;
  // Captures `asked_rule` by reference, which lets the test see which rule id the guard asked
  // about.
  p.services.check_override = [&](std::string_view id) -> std::optional<std::string> {
    asked_rule = id;
    return std::string("need it");
  };
  EXPECT_EQ(p.shell("mkdir .claude/worktrees/x"), std::nullopt);
  EXPECT_EQ(asked_rule, "claude-worktrees-dir");
  // The log is read only after the accepted override, since that call writes the entry.
  std::ifstream in(p.s.home() / ".dorv/tools/hooks/block-bad-cmd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(
      ss.str().find("BAD_CMD_OVERRIDE accepted rule=claude-worktrees-dir reason=need it path=" +
                    (p.repo / ".claude/worktrees/x").string()),
      std::string::npos);
  // An empty optional means that no override was given, so the same command is refused again.
  p.services.check_override = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_TRUE(p.shell("mkdir .claude/worktrees/x"));
}

TEST(ClaudeWorktreesGuard, ClassifiesCheckoutCreation) {
  struct Case {
    std::string_view cmd;
    std::string_view want;  // "none", "indeterminate:<kind>" or "<kind> <target>"
  };
  // Relative targets start from /w. With no destination the last part of the URL counts, without
  // `.git`: `repo.git` gives /w/repo. `--depth 1` and `-b main` take their values along, leaving
  // `u` and `../d`, and /w/../d becomes /d. Incomplete commands give none, while a variable as URL
  // or as program name leaves the result indeterminate.
  const Case cases[] = {
      {"git clone https://h/o/repo.git", "git-clone /w/repo"},
      {"git clone git@h:o/repo.git/ dest", "git-clone /w/dest"},
      {"git clone --depth 1 -b main u ../d", "git-clone /d"},
      {"git -C sub clone u", "git-clone /w/sub/u"},
      {"env git worktree add -b x ../wt", "git-worktree-add /wt"},
      {"git worktree add", "none"},
      {"git worktree list", "none"},
      {"git clone", "none"},
      {"git -C", "none"},
      {"ls clone x", "none"},
      {"git clone $URL", "indeterminate:git-clone"},
      {"$GIT clone u d", "indeterminate:git-clone"},
      {"git worktree add \"$(pwd)/x\"", "indeterminate:git-worktree-add"},
  };
  for (const auto& c : cases) {
    auto parsed = block_bad_cmd_rm_override::parse_command_with_home(c.cmd, ShellDialect::Bash,
                                                                     "/w", std::nullopt);
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(parsed.commands.empty()) << c.cmd;
    auto got = classify_checkout_creation(parsed.commands.back(), std::string("/w"));
    // Stays "none" when the result holds neither of the two types tested below.
    std::string text = "none";
    if (auto* r = std::get_if<ResolvedCreation>(&got)) text = r->kind + " " + r->target;
    if (auto* i = std::get_if<IndeterminateCreation>(&got)) text = "indeterminate:" + i->kind;
    EXPECT_EQ(text, c.want) << c.cmd;
  }
  // Options and empty words are dropped until `--`; after it `-b` counts as an operand.
  EXPECT_EQ(positional_args({"-p", "a", "", "--", "-b"}), (std::vector<std::string>{"a", "-b"}));
  // Only a word that starts with `of=` names an output; `of` alone does not.
  EXPECT_EQ(dd_output_files({"if=x", "of=y", "of"}), (std::vector<std::string>{"y"}));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_claude_worktrees
