#pragma once
// The kernel's names of this process's threads (/proc/self/task/*/comm), to check that a thread
// carries its name and that an owner left none of its threads behind.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace dorv::test {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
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

}  // namespace dorv::test
