// The entry: nothing but the call into the handler chain.
#include <cstdio>
#include <cstring>

#include "common/version.hpp"

int main(int argc, char** argv) {
  // Until the command-line engine lands, only the version query is answered.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("dorv %.*s\n", static_cast<int>(common::kVersion.size()), common::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "[dorv] error: this build only answers --version\n");
  return 2;
}
