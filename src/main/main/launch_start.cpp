#include "main/main/launch_start.hpp"

#include <unistd.h>

#include "common/log.hpp"
#include "entry/console_title.hpp"
#include "entry/crash_report.hpp"
#include "entry/hot_reload.hpp"
#include "entry/verbose_log.hpp"

namespace dorv::main {

void launch_start(const LaunchStartOptions& options) {
  verbose_log::start_clock();
  crash_report::attach_native_crash_handler("foreground");
  if (options.verbose) {
    if (auto path = verbose_log::open_log_file()) {
      common::log::plain("verbose log: {}", path->string());
    } else {
      common::log::plain("verbose log unavailable: {}", path.error().message());
    }
    common::log::plain("pid {}", static_cast<long>(::getpid()));
  }
  if (options.unlock) hot_reload::unlock_running_exe();
  if (options.set_title) {
    console_title::set_initial_title();
    console_title::ensure_keeper_started(options.title_metrics);
  }
}

}  // namespace dorv::main
