// The built binary's help texts and usage errors for the subcommand records, in a temporary HOME.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

using dorv::test::slurp;

class HelpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-cli-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs dorv with `args`, stdin from /dev/null, in an environment of its own.
  Outcome run(std::vector<std::string> args) { return run_as(DORV_EXE, std::move(args)); }

  Outcome run_as(const std::string& exe, std::vector<std::string> args) {
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "DORV_DAEMON_STATE_DIR=" + (dir_ / "state").string(),
                                    "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=dumb"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fs::path out = dir_ / "out", err = dir_ / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome r;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path dir_;
};

TEST_F(HelpE2eTest, TestHelpShowsLongAboutAndHidesCapture) {
  Outcome r = run({"test", "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Record and report per-bucket test runtimes for this checkout (#407).\n\n"
                       "`dorv test run --bucket unit -- <cmd>` wraps a test command"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  run "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  stats "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("capture"), std::string::npos) << r.out;
}

TEST_F(HelpE2eTest, BareRequiredSetsShowTheirHelpAsAUsageError) {
  Outcome r = run({"daemon"});
  EXPECT_EQ(r.code, 2);
  std::string all = r.out + r.err;
  EXPECT_NE(all.find("ravelproc"), std::string::npos) << all;
  EXPECT_NE(all.find("orphan-status"), std::string::npos) << all;
  EXPECT_EQ(all.find("servicedef"), std::string::npos) << all;
}

TEST_F(HelpE2eTest, SudoLongHelpAndToolRunHelp) {
  Outcome sudo = run({"sudo", "--help"});
  EXPECT_EQ(sudo.code, 0) << sudo.err;
  EXPECT_NE(sudo.out.find("sees end of input. Pass sudo's own `-T`/`--command-timeout`"),
            std::string::npos)
      << sudo.out;
  EXPECT_EQ(sudo.out.find("--internal-leader"), std::string::npos) << sudo.out;

  // --help straight after the tool's path is still dorv's; after a first tool argument it is not.
  Outcome help = run({"tool", "run", "t.py", "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("Arguments forwarded verbatim to the tool"), std::string::npos)
      << help.out;
}

TEST_F(HelpE2eTest, UsageErrorsCarryTheRecordsOwnTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"setup", "--provider", "deepseek"},
       "expected one of claude, codex, openrouter, antigravity (got deepseek)"},
      {{"gate", "all"}, "[possible values: lint, test, both]"},
      {{"serve", "--port", "8000"}, "--claude"},
      {{"secret", "--title", "API key", "--label", "where to find it", "--vault", "kimi"},
       "generic credential prompts are unsafe."},
      {{"top", "--sort", "RSS"}, "[possible values: cpu, mem, rss, age]"},
      {{"loop", "--min-iterations", "0"}, "--min-iterations"},
      {{"claim", "release"}, "<CHECKOUT>"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args[0] << ":\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The secret personality parses only the prompt options, with the same rules as `dorv secret`.
TEST_F(HelpE2eTest, SecretPersonalityRefusesMissingDestinationAndGenericTitles) {
  fs::path exe = dir_ / "dorv-secret";
  fs::create_symlink(DORV_EXE, exe);
  Outcome none =
      run_as(exe, {"--title", "GitHub token for acme.example", "--label", "Needed to push"});
  EXPECT_EQ(none.code, 2);
  // Parse errors name the file the program was started as.
  EXPECT_NE(none.err.find("\nUsage: dorv-secret [OPTIONS] --title <TITLE> --label <LABEL> "
                          "<--to-file <PATH>|--vault <VAULT>|--to-command <COMMAND>...|"
                          "--to-keyring <SERVICE> <USER>>\n"),
            std::string::npos)
      << none.err;
  Outcome help = run_as(exe, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(
      help.out.find("      --to-keyring <SERVICE> <USER>  Store in pask\u2019s native keyring"),
      std::string::npos)
      << help.out;
  Outcome generic =
      run_as(exe, {"--title", "API key", "--label", "Needed to push", "--vault", "kimi"});
  EXPECT_EQ(generic.code, 2);
  EXPECT_NE(generic.err.find("generic credential prompts are unsafe."), std::string::npos)
      << generic.err;
  Outcome two =
      run_as(exe, {"--title", "GitHub token for acme.example", "--label", "Needed to push",
                   "--vault", "kimi", "--to-file", (dir_ / "secret-out").string()});
  EXPECT_EQ(two.code, 2);
  EXPECT_NE(two.err.find("cannot be used with"), std::string::npos) << two.err;
  EXPECT_FALSE(fs::exists(dir_ / "secret-out"));
}

}  // namespace
