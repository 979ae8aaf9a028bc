#pragma once
// What a launch asks of the daemon, served by this client: the entry builds the launch road's
// daemon port from it and passes it down.
#include "entry/console_title.hpp"
#include "runner/runner/daemon_port.hpp"

namespace dorv::daemon::daemon_client {

// Its board and centralized launches are left to the caller.
runner::DaemonPort launch_daemon_port();
// The console title keeper's CPU figure when the daemon wrote no metrics file.
console_title::MetricsQuery title_metrics_query();

}  // namespace dorv::daemon::daemon_client
