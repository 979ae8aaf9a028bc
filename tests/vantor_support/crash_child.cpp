// vantor_crash_child SPOOL_DIR MODE [MARKER]: installs the crash handler, prints the pending
// file's path and crashes as MODE says. MARKER is a file the earlier abort handler appends to.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantor_api/crash.hpp"

namespace {
int g_marker = -1;
void earlier_abort_handler(int) {
  if (g_marker >= 0) (void)!write(g_marker, "earlier\n", 8);
}

vantor_api::crash::CrashMetadata meta(const char* role) {
  return {"cli", "dorv", "2.8.78", role, "/work/here", 1234};
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int recurse(int n) {
  volatile char pad[4096];
  pad[0] = char(n);
  return recurse(n + 1) + pad[0];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[2];
  if (argc > 3) {
    g_marker = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
    signal(SIGABRT, earlier_abort_handler);
  }
  vantor_api::crash::CrashHandlerOptions opt;
  opt.spool_dir = argv[1];
  auto g = vantor_api::crash::install(opt, false, meta("first"));
  if (!g) {
    std::printf("error: %s\n", g.error().message().c_str());
    return 3;
  }
  if (!g->active()) {
    std::printf("inactive\n");
    return 0;
  }
  std::printf("%s\n", g->pending_path().c_str());
  std::fflush(stdout);
  if (mode == "abort") std::abort();
  if (mode == "segv") {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (mode == "overflow") return recurse(0);
  if (mode == "released") {
    vantor_api::crash::release_guard(*g);
    std::abort();
  }
  if (mode == "two" || mode == "two-released") {
    auto second = vantor_api::crash::install(opt, false, meta("second"));
    if (mode == "two-released") vantor_api::crash::release_guard(*second);
    std::abort();
  }
  if (mode == "exit") return 0;
  return 4;
}
