#pragma once
// What a launch asks of the daemon, served by this client: the entry builds the launch road's
// daemon port from it and passes it down.
#include "runner/runner/daemon_port.hpp"

namespace dorv::daemon::daemon_client {

// Its board and centralized launches are left to the caller.
runner::DaemonPort launch_daemon_port();

}  // namespace dorv::daemon::daemon_client
