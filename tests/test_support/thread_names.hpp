#pragma once
// The kernel's names of a process's threads (/proc/<pid>/task/*/comm), to check that a thread
// carries its name and that an owner left none of its threads behind.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "test_support/eventually.hpp"

namespace dorv::test {

// `process` is "self" or a pid of this user's.
inline std::vector<std::string> thread_names(const std::string& process = "self") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read has no comm left: skip it.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t == name;
  return n;
}

// Whether the count of this process's threads named `name` becomes `n` within `limit`. A thread
// that was just joined can stay listed for a moment while the kernel finishes its exit, so checks
// after a join wait for the count instead of reading it once.
inline bool threads_named_become(
    std::string_view name, std::size_t n,
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  return eventually([&] { return threads_named(name) == n; }, limit, std::chrono::milliseconds(5));
}

}  // namespace dorv::test
