#include "ravelproc/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/temp_dir.hpp"
#include "test_util.hpp"

using namespace ravelproc;
using namespace std::chrono_literals;

namespace {

CommandSpec child_cmd(std::vector<std::string> steps) {
  CommandSpec c;
  c.program = rptest::kChild;
  c.args = std::move(steps);
  return c;
}

std::string read_fd_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  return out;
}

using dorv::test::slurp;

}  // namespace

TEST(KillOnCloseJob, PipesEnvironmentAndExitCode) {
  auto cmd = child_cmd({"env", "RV_A", "env", "HOME", "exit", "5"});
  cmd.set_env("RV_A", "x").set_env("RV_A", "y");
  JobSpawnOptions opt;
  opt.stdout_spec = StdioSpec::pipe();
  auto jc = spawn_in_kill_on_close_job(cmd, opt, EnvironmentSource::Empty);
  ASSERT_TRUE(jc) << jc.error().message();
  EXPECT_EQ(read_fd_all(jc->stdout_pipe.get()), "y\n<unset>\n");
  EXPECT_EQ(jc->child->wait().value_or(-1), 5);
  EXPECT_EQ(jc->child->try_wait().value(), 5);

  auto inherit = child_cmd({"env", "HOME"});
  inherit.remove_env("NOT_THERE");
  auto ji = spawn_in_kill_on_close_job(inherit, opt, EnvironmentSource::Inherit);
  ASSERT_TRUE(ji);
  EXPECT_NE(read_fd_all(ji->stdout_pipe.get()), "<unset>\n");
}

TEST(KillOnCloseJob, ReleasingTheChildEndsGrandchildrenEvenAfterTheChildExited) {
  JobSpawnOptions opt;
  opt.stdout_spec = StdioSpec::pipe();
  auto jc = spawn_in_kill_on_close_job(child_cmd({"grandchild", "30000", "exit", "0"}), opt,
                                       EnvironmentSource::Inherit);
  ASSERT_TRUE(jc);
  std::string out = read_fd_all(jc->stdout_pipe.get());
  pid_t gc = std::stoi(out.substr(out.find('=') + 1));
  EXPECT_EQ(jc->child->wait().value_or(-1), 0);
  EXPECT_TRUE(rptest::alive(gc));
  jc->child.reset();
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(gc); }));
}

TEST(KillOnCloseJob, KillAloneSparesTheTreeKillTreeDoesNot) {
  JobSpawnOptions opt;
  opt.stdout_spec = StdioSpec::pipe();
  auto jc = spawn_in_kill_on_close_job(child_cmd({"grandchild", "30000", "sleep", "30000"}), opt,
                                       EnvironmentSource::Inherit);
  ASSERT_TRUE(jc);
  char buf[64] = {};
  ASSERT_GT(::read(jc->stdout_pipe.get(), buf, sizeof buf - 1), 0);
  pid_t gc = std::stoi(std::string(buf).substr(11));
  ASSERT_TRUE(jc->child->kill());
  EXPECT_EQ(jc->child->wait().value_or(-1), 1);
  EXPECT_TRUE(rptest::alive(gc));

  auto jt = spawn_in_kill_on_close_job(child_cmd({"grandchild", "30000", "sleep", "30000"}), opt,
                                       EnvironmentSource::Inherit);
  ASSERT_TRUE(jt);
  char b2[64] = {};
  ASSERT_GT(::read(jt->stdout_pipe.get(), b2, sizeof b2 - 1), 0);
  pid_t gc2 = std::stoi(std::string(b2).substr(11));
  jt->child->kill_tree();
  EXPECT_EQ(jt->child->wait().value_or(-1), 1);
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(gc2); }));
  jc->child->close();
  EXPECT_TRUE(rptest::eventually([&] { return !rptest::alive(gc); }));
  EXPECT_EQ(jc->child->wait().error().message(), "child handle absent");
}

TEST(KillOnCloseJob, MissingProgramFails) {
  auto jc = spawn_in_kill_on_close_job(CommandSpec{"/nonexistent/x", {}, {}, {}}, {},
                                       EnvironmentSource::Inherit);
  ASSERT_FALSE(jc);
  EXPECT_EQ(jc.error().code, ENOENT);
}

// A name found on PATH only as a file that may not be run is refused with EACCES, even when a
// later PATH entry lacks the name altogether (execvp's rule); a later runnable copy wins.
TEST(PathSearch, PermissionDeniedOutlivesLaterMissingEntries) {
  dorv::test::TempDir dir{"dorv-path-search"};
  const auto locked = dir.path() / "locked", empty = dir.path() / "empty",
             runnable = dir.path() / "runnable";
  for (const auto& d : {locked, empty, runnable}) std::filesystem::create_directory(d);
  std::ofstream(locked / "dorv-tool") << "#!/bin/sh\nexit 0\n";
  std::ofstream(runnable / "dorv-tool") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(locked / "dorv-tool", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
  std::filesystem::permissions(runnable / "dorv-tool", std::filesystem::perms::owner_all);
  struct Case {
    std::string path;
    int code;  // 0: starts
  } cases[] = {{locked.string() + ":" + empty.string(), EACCES},
               {empty.string() + ":" + locked.string(), EACCES},
               {empty.string(), ENOENT},
               {locked.string() + ":" + runnable.string(), 0}};
  for (const auto& c : cases) {
    CommandSpec cmd{"dorv-tool", {}, {}, {}};
    cmd.set_env("PATH", c.path);
    auto job = spawn_in_kill_on_close_job(cmd, {}, EnvironmentSource::Inherit);
    auto detached = spawn_detached(cmd, std::nullopt, std::nullopt, EnvironmentSource::Inherit);
    if (c.code == 0) {
      ASSERT_TRUE(job) << c.path << ": " << job.error().message();
      EXPECT_EQ(job->child->wait().value_or(-1), 0);
      ASSERT_TRUE(detached) << c.path << ": " << detached.error().message();
      EXPECT_TRUE(detached->first.wait());
    } else {
      ASSERT_FALSE(job) << c.path;
      EXPECT_EQ(job.error().code, c.code) << c.path;
      ASSERT_FALSE(detached) << c.path;
      EXPECT_EQ(detached.error().code, c.code) << c.path;
    }
  }
}

TEST(DetachedDaemon, RunsOutsideOurTreeWithTheDaemonMark) {
  rptest::TempDir dir;
  auto out = dir.path() / "out";
  auto r = spawn_daemon_detached(child_cmd({"to-file", out.string(), "env", "RAVELPROC_IS_DAEMON",
                                            "ppid", "ids", "isatty", "sleep", "200"}),
                                 EnvironmentSource::Inherit);
  ASSERT_TRUE(r) << r.error().message();
  auto& [child, pid] = *r;
  EXPECT_FALSE(child.try_wait().value());
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(child.try_wait().value());
  std::string text = slurp(out);
  EXPECT_NE(text.find("1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ppid=" + std::to_string(::getpid())), std::string::npos) << text;
  EXPECT_NE(text.find("pid=" + std::to_string(pid) + " "), std::string::npos) << text;
  EXPECT_EQ(text.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("000\n"), std::string::npos) << text;  // no terminal on any stream

  auto missing = spawn_daemon_detached(CommandSpec{"/nonexistent/daemon", {}, {}, {}},
                                       EnvironmentSource::Inherit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(DetachedDaemon, StreamsGivenAsEachOthersSlotsStayApart) {
  // Our own stderr handed over as the child's stdout and our stdout as its stderr: the child's
  // slot moves must not leave both streams on one descriptor.
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  int saved1 = ::dup(1), saved2 = ::dup(2);
  ::dup2(out_pipe[1], 2);
  ::dup2(err_pipe[1], 1);
  CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo out; echo err >&2"};
  auto r = spawn_detached(cmd, 2, 1, EnvironmentSource::Inherit);
  ::dup2(saved1, 1);
  ::dup2(saved2, 2);
  ::close(saved1);
  ::close(saved2);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->first.wait());
  EXPECT_EQ(read_fd_all(out_pipe[0]), "out\n");
  EXPECT_EQ(read_fd_all(err_pipe[0]), "err\n");
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
}

TEST(WindowsCommandLine, QuoteArgument) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "\"\""},
               {"a b", "\"a b\""},
               {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
               {"C:\\plain\\path", "C:\\plain\\path"},
               {"C:\\a b\\", "\"C:\\a b\\\\\""},
               {"x\vy", "\"x\vy\""},
               {"cr\rok", "cr\rok"}};
  for (const auto& c : cases) EXPECT_EQ(platform_win_cmdline::quote_argument(c.in), c.out) << c.in;
}

TEST(WindowsCommandLine, CommandInterpreterPassesTheRestThrough) {
  EXPECT_EQ(platform_win::command_line("cmd", {"/c", "echo", "a b"}), "cmd /c \"echo a b\"");
  EXPECT_EQ(platform_win::command_line("tool", {"x y", "z"}), "tool \"x y\" z");
  EXPECT_EQ(platform_win::command_line("cmd", {"/c", "dir", "\"x y\""}), "cmd /c \"dir \"x y\"\"");
  EXPECT_EQ(platform_win::command_line("cmd", {"/c"}), "cmd /c");
  EXPECT_TRUE(platform_win::is_command_interpreter("C:\\Windows\\System32\\CMD.EXE"));
  EXPECT_FALSE(platform_win::is_command_interpreter("cmd.com"));
  EXPECT_EQ(platform_win::shell_command_pieces("a \"b\""),
            (std::vector<std::string>{"/D /S /C \"", "a \"b\"", "\""}));
}

TEST(WindowsCommandLine, EnvironmentBlockIgnoresCase) {
  std::vector<std::pair<std::string, std::string>> env;
  platform_win::insert_environment_entry(env, "Path", "C:\\bin");
  platform_win::insert_environment_entry(env, "ALPHA", "1");
  platform_win::insert_environment_entry(env, "path", "D:\\bin");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "ALPHA");
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"path", "D:\\bin"}));
  platform_win::insert_environment_entry(env, "PATH", std::nullopt);
  EXPECT_EQ(platform_win::environment_block(env), std::string("ALPHA=1\0\0", 9));
  EXPECT_EQ(platform_win::environment_block({}), std::string("\0\0", 2));
}

TEST(RunInheritingStreams, ExitCodesSignalsAndStartFailures) {
  CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exit 3"};
  EXPECT_EQ(run_inheriting_streams(cmd).value(), 3);
  cmd.args = {"-c", "kill -TERM $$"};
  EXPECT_EQ(run_inheriting_streams(cmd).value(), 128 + SIGTERM);
  cmd.program = "/nonexistent/program";
  auto missing = run_inheriting_streams(cmd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}
