#pragma once
// A real daemon started by the built binary in a temporary state folder, for tests that talk to
// it over its HTTP API or wire port, and a shell runner that keeps what the command printed.
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dorv::test {

struct ShellRun {
  int code = -1;
  std::string out;  // standard output and error together
};

inline ShellRun run_shell(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class LiveDaemon {
 public:
  // `home` and `state` default to folders of a temporary directory of its own.
  explicit LiveDaemon(std::filesystem::path home = {}, std::filesystem::path state = {})
      : tmp_("dorv-live-daemon"),
        home_(home.empty() ? tmp_.path() / "home" : std::move(home)),
        state_(state.empty() ? tmp_.path() / "state" : std::move(state)) {
    std::filesystem::create_directories(home_);
    env_ = "env HOME='" + home_.string() + "' DORV_DAEMON_STATE_DIR='" + state_.string() +
           "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 ";
  }
  ~LiveDaemon() { (void)run_shell(env_ + DORV_EXE " daemon stop"); }
  LiveDaemon(const LiveDaemon&) = delete;
  LiveDaemon& operator=(const LiveDaemon&) = delete;

  // Success, or a failure that says why: the command's exit status, what it printed on each
  // stream, how long it ran, and the end of the daemon's own log when there is one.
  ::testing::AssertionResult start() {
    const auto out = tmp_.path() / "restart.out", err = tmp_.path() / "restart.err";
    const auto began = std::chrono::steady_clock::now();
    const int code = run_shell(env_ + DORV_EXE " daemon restart >'" + out.string() + "' 2>'" +
                               err.string() + "'")
                         .code;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
    if (code == 0) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "`dorv daemon restart` exited " << code << " after " << ms << " ms\n"
            << "stdout: " << slurp(out) << "\nstderr: " << slurp(err);
    for (const char* log : {"daemon.stderr.log", "daemon-events.jsonl"}) {
      const std::string text = slurp(state_ / log);
      if (text.empty()) continue;
      failure << "\n" << log << " (last 4 KiB): "
              << text.substr(text.size() > 4096 ? text.size() - 4096 : 0);
    }
    return failure;
  }
  bool stop() { return run_shell(env_ + DORV_EXE " daemon stop").code == 0; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& state() const { return state_; }
  const std::filesystem::path& scratch() const { return tmp_.path(); }
  // "env HOME=... DORV_DAEMON_STATE_DIR=... " to put before a command.
  const std::string& env() const { return env_; }

 private:
  TempDir tmp_;
  std::filesystem::path home_, state_;
  std::string env_;
};

}  // namespace dorv::test
