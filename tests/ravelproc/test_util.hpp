#pragma once
// Shared helpers of the process-supervision tests.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"
#include "test_support/eventually.hpp"

namespace rptest {

inline const std::string kChild = RAVEL_CHILD;

inline std::vector<std::string> child(std::vector<std::string> steps) {
  steps.insert(steps.begin(), kChild);
  return steps;
}

using dorv::test::ScopedEnv;

struct TempDir : dorv::test::TempDir {
  TempDir() : dorv::test::TempDir("rvtest") {}
};

inline bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); look at its state.
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(stat.c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

using dorv::test::eventually;

}  // namespace rptest
