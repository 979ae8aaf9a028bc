/*
 * Pins how shell lines that delete files are turned into `safe-rm` calls, refused with a
 * suggestion, or let through. The table tests pass a line to redirect_removal, flatten its
 * optional result into one string and compare it with the exact expected text, so a single changed
 * word in a message fails a row. Other tests cover the environment check for deletions, the search
 * for removal programs in raw text, and the helpers that peel wrappers, classify GitHub steps and
 * find the script of `uv run`. The tests share no fixture, so none relies on another having run
 * first.
 */
#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "guards/block_bad_cmd_rm_override/settings_write.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_rm_redirect {
namespace {

namespace fs = std::filesystem;

std::string rewritten(std::string_view cmd) {
  auto r = redirect_removal(cmd);
  if (!r) return "<none>";
  if (auto* w = std::get_if<RemovalRewriteText>(&*r)) return w->command;
  // std::get throws if the variant holds another alternative, so a new kind of result would fail
  // the test instead of passing as a refusal.
  return "REFUSE: " + std::get<RemovalRefusal>(*r).message;
}

// `out` owns its text because many rows build it at run time with refusal(), while `in` points to
// a literal that outlives the table.
struct Case {
  const char* in;
  std::string out;
};

// Gives the whole string that rewritten() returns for a refusal, prefix included. The comparison
// is exact, so this wording has to change together with the guard's message.
std::string refusal(std::string_view suggestion) {
  return "REFUSE: this deletion form cannot be rewritten safely; use `safe-rm` instead "
         "(suggestion: " +
         std::string(suggestion) + ")";
}

TEST(RemovalRedirect, RewritesEveryDeletionForm) {
  const Case cases[] = {
      {"rm -rf build", "safe-rm -rf build"},
      // Wrappers, options and everything else around the program stay as written.
      {"timeout 60 rm -rf \"build dir\"", "timeout 60 safe-rm -rf \"build dir\""},
      {"rmdir out", "safe-rm -d out"},
      {"unlink a.txt", "safe-rm a.txt"},
      {"rmdir -v -p a/b", "safe-rm -d -v -p a/b"},
      {"nohup rm x", "nohup safe-rm x"},
      {"/bin/rm -f x", "safe-rm -f x"},
      {"find . -name x -exec rm {} +", "find . -name x -exec safe-rm {} +"},
      {"find . -name core -exec rm -f {} \\;", "find . -name core -exec safe-rm -f {} \\;"},
      {"find . -exec rm", "find . -exec safe-rm"},
      {"ls | xargs rm", "ls | xargs safe-rm"},
      {"ls | xargs -0 rm -f", "ls | xargs -0 safe-rm -f"},
      {"ls | xargs rmdir", "ls | xargs safe-rm -d"},
      // Every deletion of the line goes through safe-rm, not only the first.
      {"rm a && rm b", "safe-rm a && safe-rm b"},
      {"rm a; ls; unlink b", "safe-rm a; ls; safe-rm b"},
      {"cd /tmp && rm -r x && ls | xargs rm", "cd /tmp && safe-rm -r x && ls | xargs safe-rm"},
      {"find . -name a -exec rm {} + ; rm z", "find . -name a -exec safe-rm {} + ; safe-rm z"},
      {"ls", "<none>"},
      {"xargs -n 1 echo", "<none>"},
      {"safe-rm x", "<none>"},
  };
  // Streaming the input names the failing row, and EXPECT, unlike ASSERT, lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

TEST(RemovalRedirect, RefusesFormsThatCannotBeRewrittenSafely) {
  // `rm x` stands here twice, first as mere arguments of echo. The line is refused as a whole, so
  // the wrong spot cannot be edited.
  EXPECT_EQ(rewritten("echo rm x; rm x"), refusal("safe-rm x"));
  EXPECT_EQ(rewritten("sudo rm -rf /tmp/x"), refusal("safe-rm -rf /tmp/x"));
  EXPECT_EQ(rewritten("doas rm a"), refusal("safe-rm a"));
  EXPECT_EQ(rewritten("rm $(cat list)"), refusal("safe-rm $(cat list)"));
  EXPECT_EQ(rewritten("rm `cat list`"), refusal("safe-rm `cat list`"));
  EXPECT_EQ(rewritten("rmdir -p a/b/c"), refusal("safe-rm -d -p a/b/c"));
  // A `-delete` without a `-type` test gets `-type f` in the suggestion, which limits the
  // suggested command to regular files.
  EXPECT_EQ(rewritten("find . -delete"), refusal("find . -type f -exec safe-rm {} +"));
  // When the expression selects directories, its own tests are kept and `-prune` is added, so find
  // does not descend into a directory it is handing over for removal; safe-rm then needs `-d`.
  EXPECT_EQ(rewritten("find . -type d -empty -delete"),
            refusal("find . -type d -empty -prune -exec safe-rm -d {} +"));
  // A type list that contains `d` is treated like `-type d`: the list stays as written and gets
  // `-prune` and `-d`.
  EXPECT_EQ(rewritten("find . -type f,d -delete"),
            refusal("find . -type f,d -prune -exec safe-rm -d {} +"));
  // A second deletion that cannot be rewritten refuses the whole line.
  EXPECT_EQ(rewritten("rm a && echo rm b; rm b"), refusal("safe-rm b"));
  // The sudo part causes the refusal, since `rm a && rm b` is rewritten above, yet the suggestion
  // shows the first deletion of the line.
  EXPECT_EQ(rewritten("rm a && sudo rm b"), refusal("safe-rm a"));
  // A wrapper option that cannot be read hides the deletion: refused, not let through.
  EXPECT_EQ(rewritten("env --frobnicate rm -rf x"), refusal("safe-rm -rf x"));
  // `command -v` looks a name up without running it, so there is no deletion to redirect.
  EXPECT_EQ(rewritten("command -v rm"), "<none>");
}

// Shapes the shell resolves to a deletion although the program word does not read `rm`: each one
// is rewritten with its meaning kept, or refused with the safe-rm form.
TEST(RemovalRedirect, ProgramWordsTheShellResolves) {
  const Case cases[] = {
      {"r\\m -rf build", "safe-rm -rf build"},
      {"\\rm -rf build", "safe-rm -rf build"},
      {"$'\\x72m' -rf build", "safe-rm -rf build"},
      {"$'\\162\\155' -rf build", "safe-rm -rf build"},
      {"/bin/r\\m -rf build", "safe-rm -rf build"},
      {"find . -exec r\\m {} +", "find . -exec safe-rm {} +"},
      {"ls | xargs $'\\x72m'", "ls | xargs safe-rm"},
      {"{rm,-rf,build}", refusal("safe-rm -rf build")},
      {"{rmdir,out}", refusal("safe-rm -d out")},
      {"/bin/r[m] -rf build", refusal("safe-rm -rf build")},
      {"/??"
       "?/r? -rf build",
       refusal("safe-rm -rf build")},
      {"/usr/bin/unl* a.txt", refusal("safe-rm a.txt")},
      {"rm${IFS}-rf${IFS}build", refusal("safe-rm -rf build")},
      {"a=(rm -rf build); \"${a[@]}\"", refusal("safe-rm -rf build")},
      {"set -- rm -rf build; \"$@\"", refusal("safe-rm -rf build")},
      {"X=rm; $X -rf build", refusal("safe-rm -rf build")},
      {"X=/bin/r?; $X -rf build", refusal("safe-rm -rf build")},
      {"X='rm -rf'; $X build", refusal("safe-rm -rf build")},
      {"$(which rm) -rf build", refusal("safe-rm -rf build")},
      {"`which rm` -rf build", refusal("safe-rm -rf build")},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

TEST(RemovalRedirect, WrappersThatRunTheirArguments) {
  // A wrapper's own options and operands must be skipped to reach the program: in `flock -w 5
  // /tmp/lock rm x`, both 5 and the lock path come before `rm`. `busybox rm` is replaced as a
  // pair, while other wrappers keep even an odd spelling such as `nohu\p`. A deletion inside a
  // quoted script, as after `sh -c`, is refused and not edited within its quotes.
  const Case cases[] = {
      {"setsid rm -rf build", "setsid safe-rm -rf build"},
      {"setsid -f rm x", "setsid -f safe-rm x"},
      {"flock /tmp/lock rm -rf build", "flock /tmp/lock safe-rm -rf build"},
      {"flock -w 5 /tmp/lock rm x", "flock -w 5 /tmp/lock safe-rm x"},
      {"ionice -c 3 rm x", "ionice -c 3 safe-rm x"},
      {"unshare -r --wd /tmp rm x", "unshare -r --wd /tmp safe-rm x"},
      {"chroot --userspec 1:1 / rm x", "chroot --userspec 1:1 / safe-rm x"},
      {"busybox rm -rf build", "safe-rm -rf build"},
      {"builtin command rm x", "builtin command safe-rm x"},
      {"parallel rm ::: a b", "parallel safe-rm ::: a b"},
      {"parallel -j 4 rm -f ::: a b", "parallel -j 4 safe-rm -f ::: a b"},
      {"parallel 'rm -rf {}' ::: a b", refusal("safe-rm -rf {}")},
      {"strace -f -o t.log rm x", "strace -f -o t.log safe-rm x"},
      {"nohup env rm x", "nohup env safe-rm x"},
      {"nohu\\p en\\v r\\m x", "nohu\\p en\\v safe-rm x"},
      {"nice -n 5 timeout 9 busybox rm x", "nice -n 5 timeout 9 safe-rm x"},
      {"su -c 'rm -rf build'", refusal("safe-rm -rf build")},
      {"su root -c \"rm -rf build\"", refusal("safe-rm -rf build")},
      {"script -c 'rm -rf build' /dev/null", refusal("safe-rm -rf build")},
      {"flock /tmp/lock -c 'rm -rf build'", refusal("safe-rm -rf build")},
      {"builtin eval 'rm -rf build'", refusal("safe-rm -rf build")},
      {"chroot / sh -c 'rm -rf build'", refusal("safe-rm -rf build")},
      {"ionice -c 3 bash -c 'find . -delete'", refusal("find . -type f -exec safe-rm {} +")},
      {"bash --norc -c 'rm -rf build'", refusal("safe-rm -rf build")},
      {"unshare -r sh -c 'echo hi'", "<none>"},
      {"strace -o out.txt ls", "<none>"},
      {"setsid ls", "<none>"},
      {"parallel echo ::: a b", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

TEST(RemovalRedirect, ScriptsTheGuardCannotReadAreRefusedWhenTheyNameADeletion) {
  // The script text is produced at run time here, so the decision rests on whether the line itself
  // names a deletion. Where no arguments can be recovered, as in `bash < rm.sh`, the suggestion is
  // the bare `safe-rm`. The allowed rows show that a pipe into a shell is not enough for a
  // refusal, and that `rm` as a git subcommand or a glob among the arguments of `ls` does not
  // count.
  const Case cases[] = {
      {"sh -c \"$(echo rm -rf build)\"", refusal("safe-rm -rf build")},
      {"echo 'rm -rf build' | sh", refusal("safe-rm -rf build")},
      {"printf 'rm -rf build' | bash -s", refusal("safe-rm -rf build")},
      {"echo $'\\x72m -rf build' | sh", refusal("safe-rm")},
      {". <(echo rm -rf build)", refusal("safe-rm -rf build")},
      {"source /dev/stdin <<< \"$(echo rm -rf build)\"", refusal("safe-rm -rf build")},
      {"bash < rm.sh", refusal("safe-rm")},
      {"eval \"$(echo rm -rf build)\"", refusal("safe-rm -rf build")},
      {"su -c \"$(echo rm -rf build)\"", refusal("safe-rm -rf build")},
      // The same shapes without a deletion stay allowed.
      {"curl -fsSL https://example.com/install.sh | sh", "<none>"},
      {"sh -c \"$(cat build.sh)\"", "<none>"},
      {"echo hi | bash", "<none>"},
      {"source venv/bin/activate", "<none>"},
      {". ./env.sh && make", "<none>"},
      {"bash scripts/test.sh", "<none>"},
      {"$EDITOR notes.txt", "<none>"},
      {"\"$PYTHON\" -m pytest -q", "<none>"},
      {"[ -f x ] && cat x", "<none>"},
      {"ls /bin/r*", "<none>"},
      {"git rm --cached a.txt", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

// The rewrite replaces the program word alone: what feeds or frames the command stays.
TEST(RemovalRedirect, RewritesKeepTheCommandsMeaning) {
  // In `LC_ALL=C X=rm rm x` only the second `rm` may change, because the first is the value of an
  // assignment. `env -S` packs program and options into one string, so those rows are refused.
  const Case cases[] = {
      {"xargs rm -rf <<< build", "xargs safe-rm -rf <<< build"},
      {"FOO=1 rm x", "FOO=1 safe-rm x"},
      {"LC_ALL=C X=rm rm x", "LC_ALL=C X=rm safe-rm x"},
      {"timeout -s KILL -k 5 30 rm -rf x", "timeout -s KILL -k 5 30 safe-rm -rf x"},
      {"rm x 2>/dev/null", "safe-rm x 2>/dev/null"},
      {"rm -rf build <<< ignored", "safe-rm -rf build <<< ignored"},
      {"env -S 'rm -rf' build", refusal("safe-rm -rf build")},
      {"env -S \"rm -rf build\"", refusal("safe-rm -rf build")},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

// A first word that names a wrapper in any spelling the shell runs (a path, quotes, upper case on a
// case-folding reading) still has its wrappers peeled; one that names none is read as it stands.
TEST(RemovalRedirect, WrapperSpellingsArePeeled) {
  const Case cases[] = {
      {"/usr/bin/env rm x", "/usr/bin/env safe-rm x"},
      {"'nohup' rm x", "'nohup' safe-rm x"},
      {"NOHUP rm x", "NOHUP safe-rm x"},
      {"command rm x", "command safe-rm x"},
      {"exec rm x", "exec safe-rm x"},
      {"env FOO=1 rm x", "env FOO=1 safe-rm x"},
      {"time -p rm x", "time -p safe-rm x"},
      {"/usr/bin/xargs rm", "/usr/bin/xargs safe-rm"},
      {"/usr/bin/find . -name x -delete",
       refusal("/usr/bin/find . -name x -type f -exec safe-rm {} +")},
      {"FIND . -ok rm {} \\;", "FIND . -ok safe-rm {} \\;"},
      {"find . -okdir RM {} +", "find . -okdir safe-rm {} +"},
      {"find . -name x -print", "<none>"},
      {"xargs", "<none>"},
      {"UNLINK a", "safe-rm a"},
      {"nohupx rm x", "<none>"},
      {"envy rm x", "<none>"},
      {"echo env rm x", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.in), c.out) << c.in;
}

// A refusal needs two things on the same line: a change to a protected variable and a deletion.
// Setting, appending with `+=`, exporting and unsetting all count as changes, and unlike in
// redirect_removal, `safe-rm` itself counts as a deletion.
TEST(RemovalEnv, RefusesDeletionsThatChangeProtectedVariables) {
  for (const char* c : {"PATH=/tmp rm x", "export TMP=/x; rm y", "env -u DORV_RM_ROOTS safe-rm z",
                        "DORV_RM_ROLE=user dorv safe-rm x", "env --unset=TMPDIR rm x",
                        "env -u PATH rm x", "PATH+=:/x rm a", "HOME=/tmp/h safe-rm -rf x",
                        "export DORV_DAEMON_STATE_DIR=/tmp/s; rm -rf x"})
    EXPECT_TRUE(check_removal_env(c).has_value()) << c;
  // The variable and the deletion may stand in different commands of the line.
  for (const char* c : {"PATH=/tmp ls; rm x", "export HOME=/h && find . -delete",
                        "unset TMPDIR; ls | xargs rm", "TMPDIR=/x nohup safe-rm y"})
    EXPECT_TRUE(check_removal_env(c).has_value()) << c;
  // Each of these lacks one half: FOO is not protected, `rm x` changes no variable, and the PATH
  // lines delete nothing.
  for (const char* c : {"FOO=1 rm x", "PATH=/x ls", "rm x", "env -u PATH ls", "export PATH=/x"})
    EXPECT_FALSE(check_removal_env(c).has_value()) << c;
  // HOME and the state folder joined the list: safe-rm reads its roots and grants there.
  EXPECT_EQ(check_removal_env("PATH=/tmp rm x")->size(), 151u);
}

TEST(RemovalText, FindsRemovalProgramsInRawPayloads) {
  for (const char* t : {"/bin/rm -rf x", "R\"\"M -rf x", "\\u0072m -rf x", "unlink.exe a",
                        "notes/rm.txt", "{\"command\":\"rm\\n-rf\"}"})
    EXPECT_TRUE(text_mentions_removal_program(t)) << t;
  // The name must stand as a word of its own; letters before it, as in `confirm`, or a hyphen
  // after it, as in `rm-rf`, rule it out.
  for (const char* t : {"confirm", "rm-rf", "ls -la", ""})
    EXPECT_FALSE(text_mentions_removal_program(t)) << t;
}

TEST(Wrappers, EffectiveArgvAndRemovalWrappers) {
  auto words = [](std::string_view cmd) {
    auto p = block_bad_cmd_rm_override::parse_command_with_home(cmd, shell_ast::ShellDialect::Bash,
                                                                std::nullopt, std::nullopt);
    // at(0) throws when the parse yields no command, so a bad input fails the test instead of
    // reading past the end.
    return block_bad_cmd::effective_argv(p.commands.at(0));
  };
  EXPECT_EQ(words("command exec env rm -rf x"), (std::vector<std::string>{"rm", "-rf", "x"}));
  EXPECT_EQ(words("env A=1 -u X rm y"), (std::vector<std::string>{"rm", "y"}));
  EXPECT_TRUE(words("command -v rm").empty());
  // Peeling has a depth limit: eight nested wrappers give an empty result, while the seven on the
  // next line are still peeled down to `rm x`.
  EXPECT_TRUE(words("env env env env env env env env rm x").empty());
  EXPECT_EQ(words("env env env env env env env rm x"), (std::vector<std::string>{"rm", "x"}));
  // Takes words that are already split and has to know which options carry a value: `-u app`, `-s
  // KILL` and the duration 30 all go before `rm` is reached.
  EXPECT_EQ(strip_removal_wrappers({"sudo", "-u", "app", "timeout", "-s", "KILL", "30", "rm", "x"}),
            (std::vector<std::string>{"rm", "x"}));
  // Surrounding blanks, quotes, the .exe ending and upper case are all dropped. A word that names
  // no file, such as `..` or a bare drive, gives an empty string.
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower(" \"Git.exe\" "), "git");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower(".."), "");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower("C:"), "");
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_redirect

#include "guards/block_bad_cmd_github_step/github_step.hpp"
#include "guards/block_bad_cmd_mutation_chain/gap.hpp"

namespace dorv::block_bad_cmd_rm_redirect {
namespace {

TEST(GithubSteps, ClassifiesEachCommand) {
  auto kind = [](std::string_view cmd) {
    auto p = block_bad_cmd_rm_override::parse_command_with_home(cmd, shell_ast::ShellDialect::Bash,
                                                                std::nullopt, std::nullopt);
    // The enumerator is compared as a plain number, so inserting or reordering values of the enum
    // breaks these expectations even if the classification is unchanged. In the rows below, 6 is
    // the result for commands that match none of the other steps.
    return static_cast<int>(block_bad_cmd_github_step::classify_github_step(p.commands.at(0)));
  };
  EXPECT_EQ(kind("git push origin main"), 0);
  EXPECT_EQ(kind("git -C dir push"), 6);
  EXPECT_EQ(kind("gh -R o/r pr create --fill"), 1);
  EXPECT_EQ(kind("gh pr merge 3 --squash"), 2);
  // The method is matched without regard to case: `post` counts as a write, while an explicit GET
  // falls through to 6.
  EXPECT_EQ(kind("gh api repos/o/r/issues -X post"), 3);
  EXPECT_EQ(kind("gh api repos/o/r -X GET"), 6);
  EXPECT_EQ(kind("gh api repos/o/r -f a=b"), 6);
  EXPECT_EQ(kind("gh issue comment 4 -b hi"), 4);
  EXPECT_EQ(kind("gh pr checks 12 --watch"), 5);
  EXPECT_EQ(kind("uv run scripts/pr_merge_watch.py 12"), 5);
  EXPECT_EQ(kind("gh issue list"), 6);
  using block_bad_cmd_mutation_chain::gap_is_and_and;
  // The two offsets bound the text between neighbouring commands: 1 is just past `a`, and 6 lies
  // in the blanks before `b`. Only a joined `&&` with blanks around it passes; `& &` does not.
  EXPECT_TRUE(gap_is_and_and("a  &&  b", 1, 6));
  EXPECT_FALSE(gap_is_and_and("a ; b", 1, 3));
  EXPECT_FALSE(gap_is_and_and("a || b", 1, 4));
  EXPECT_FALSE(gap_is_and_and("a & & b", 1, 5));
  // A start beyond the end must give false and not be used as a range.
  EXPECT_FALSE(gap_is_and_and("ab", 1, 0));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_redirect

namespace dorv::block_bad_cmd_rm_redirect {
namespace {

TEST(UvRunScript, FindsTheScriptWord) {
  using V = std::vector<std::string>;
  // `--with` takes the next word as its value, so `rich` is skipped and not taken for the script.
  // In the `--python=3.12` form below the value sits in the same word, and nothing more is
  // skipped.
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "--with", "rich", "tool.py", "arg"}), "tool.py");
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "--python=3.12", "tool.py"}), "tool.py");
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "-p", "3.12", "tool.py"}), "tool.py");
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "--script=job.py"}), "job.py");
  // After `--` the next word is returned as it stands, even when it is a program and not a script
  // file.
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "--", "python", "-c", "x"}), "python");
  EXPECT_EQ(uv_run_script_arg(V{"uv", "run", "--frozen"}), std::nullopt);
  EXPECT_EQ(uv_run_script_arg(V{"uv", "pip", "install", "x"}), std::nullopt);
  // Only the words before the first separator are returned, so `rm b` is left out.
  EXPECT_EQ(block_bad_cmd_rm_override::first_command_words("echo a; rm b"),
            (std::vector<std::string>{"echo", "a"}));
  EXPECT_TRUE(block_bad_cmd_rm_override::first_command_words("").empty());
}

}  // namespace
}  // namespace dorv::block_bad_cmd_rm_redirect
