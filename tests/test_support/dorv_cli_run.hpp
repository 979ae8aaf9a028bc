#pragma once
// Runs the built dorv in a temporary HOME, without a desktop, and collects its exit code and its
// merged output.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support/temp_home.hpp"

namespace dorv::test {

struct DorvRun {
  int code;
  std::string out;
};

struct DorvRunOptions {
  std::string env;            // extra NAME=value words
  std::filesystem::path cwd;  // the home when empty
  std::string shell_prefix;   // shell words run first in the same shell ("umask 000 &&")
};

inline DorvRun run_dorv(const TempHome& h, const std::string& args, const DorvRunOptions& o = {}) {
  const std::filesystem::path cwd = o.cwd.empty() ? h.path() : o.cwd;
  // timeout: a run that would hang (a FIFO read) fails the test instead of stalling the suite.
  std::string cmd = o.shell_prefix + " cd " + cwd.string() +
                    " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + h.path().string() + " " +
                    o.env + " timeout 60 " + DORV_EXE + " " + args + " 2>&1 </dev/null";
  DorvRun r{-1, {}};
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

}  // namespace dorv::test
