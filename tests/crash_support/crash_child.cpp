// dorv_crash_child ROLE MODE [ARGS...]: attaches the crash handler under ROLE (the state
// directory comes from DORV_DAEMON_STATE_DIR) and fails as MODE says: abort, segv, panic,
// throw (a std::exception), throw-int (a payload that is no text), or attach-twice (prints how
// the handler behaves when attached again).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "entry/crash_report.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string role = argv[1], mode = argv[2];
  dorv::crash_report::attach_native_crash_handler(role);
  std::fflush(stderr);
  if (mode == "abort") std::abort();
  if (mode == "segv") {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (mode == "panic") dorv::crash_report::panic("invariant broken");
  if (mode == "throw") throw std::runtime_error("thrown text");
  if (mode == "throw-int") throw 42;
  if (mode == "idle") return 0;
  if (mode == "reattach") {
    dorv::crash_report::attach_native_crash_handler(role);  // same role: nothing changes
    dorv::crash_report::attach_native_crash_handler("daemon");
    std::abort();
  }
  return 3;
}
