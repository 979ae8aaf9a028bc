/*
 * Words the reasons a client has no daemon: EnsureError hands the call to whichever alternative
 * its variant holds, so each type added there needs a message() of its own.
 */
#include "daemon/client/ensure_error.hpp"

#include <fmt/format.h>

#include "core/version.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::client {

std::string IncompatibleDaemonVersion::message() const {
  return version::DaemonVersionConflict{running, client, pid}.message();
}

std::string IncompatibleDaemonVersion::debug() const {
  return fmt::format("IncompatibleDaemonVersion {{ running: {}, client: {}, pid: {} }}",
                     strict_json::quoted(running), strict_json::quoted(client), pid);
}

std::string EnsureError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, what);
}

}  // namespace dorv::daemon::client
