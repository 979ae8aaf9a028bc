#pragma once
// What a shell command prints on its standard output, whole. Header-only, like the other fixtures
// here.
#include <cstdio>
#include <string>

namespace dorv::test {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace dorv::test
