#pragma once
// Runs the built binary as an agent harness runs its hook: a payload on standard input, a clean
// environment with a temporary HOME, and the answer, the messages and the exit code collected.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace dorv::test {

struct HookOutcome {
  int code = -1;
  std::string out, err;
};

class HookRunner {
 public:
  HookRunner() : home_("dorv-hook") {
    env_ = {{"HOME", home_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"DORV_DAEMON_STATE_DIR", (home_.path() / "state").string()},
            // A daemon a hook starts ends by itself once idle instead of outliving the test.
            {"DORV_DAEMON_TEST_MODE", "1"}};
  }
  const std::filesystem::path& home() const { return home_.path(); }
  void set_env(const std::string& k, const std::string& v) { env_[k] = v; }
  void unset_env(const std::string& k) { env_.erase(k); }

  // `stdin_text` absent leaves standard input open and silent until the hook gives up on it.
  HookOutcome run(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_text,
                  const std::map<std::string, std::string>& extra = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt,
                  const std::filesystem::path& exe = DORV_EXE) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    const auto out = home_.path() / ".out", err = home_.path() / ".err";
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) return {};
    ::signal(SIGPIPE, SIG_IGN);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
      std::vector<std::string> argv_s = {exe.string()};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_s;
      for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : env_s) envp.push_back(s.data());
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    if (stdin_text) {
      std::string_view rest = *stdin_text;
      while (!rest.empty()) {
        ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(in_pipe[1]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!stdin_text) ::close(in_pipe[1]);
    HookOutcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  HookOutcome hook(const std::string& payload, const std::vector<std::string>& args = {},
                   const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> a = {"__cmd-scan"};
    a.insert(a.end(), args.begin(), args.end());
    return run(a, payload, extra);
  }

  std::string log() const {
    return slurp(home_.path() / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log");
  }

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
};

}  // namespace dorv::test
