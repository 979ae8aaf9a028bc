// Every test binary runs its daemons in test mode, as ctest's environment gives them, also when
// the binary is run by hand: a full daemon outlives its test and sweeps the host's processes.
#include <cstdlib>

namespace {

const bool kTestMode = [] {
  ::setenv("DORV_DAEMON_TEST_MODE", "1", 0);
  return true;
}();

}  // namespace
