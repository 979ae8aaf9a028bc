/*
 * Converts a DaemonInfo to and from the JSON text of daemon.json. One field table serves both
 * directions, so reader and writer agree on the member names. Writing goes through
 * write_state_file and replaces the file whole, while reading gives an IoError whether the file or
 * its text is at fault.
 */
#include "daemon/state_files/daemon_info.hpp"
#include "common/error.hpp"

#include "daemon/state_files/state_files.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::state_files {

namespace {
using strict_json::defaulted;
// A new member of the struct needs a line here too, or it is neither written nor read. pid and
// port are the two without the defaulted mark.
constexpr auto daemon_info_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("pid_start", o.pid_start, defaulted);
  v("port", o.port);
  v("dashboard_port", o.dashboard_port, defaulted);
  v("dashboard_token", o.dashboard_token, defaulted);
  v("api_token", o.api_token, defaulted);
  v("version", o.version, defaulted);
};
constexpr strict_json::Fields kDaemonInfo{
    "struct DaemonInfo", daemon_info_fields, {.allow_array = false}};
}  // namespace

strict_json::Status read_json(strict_json::Reader& r, DaemonInfo& out) {
  return kDaemonInfo.read(r, out);
}

// Seven members and the two braces make up the nine lines of the pretty style.
std::string daemon_info_text(const DaemonInfo& info) {
  strict_json::Writer w(strict_json::Style::pretty);
  kDaemonInfo.write(w, info);
  return w.take();
}

strict_json::Result<DaemonInfo> parse_daemon_info(std::string_view text) {
  return strict_json::parse<DaemonInfo>(text);
}

common::Result<void, common::IoError> write_daemon_info_file(const std::filesystem::path& path,
                                                             const DaemonInfo& info) {
  return write_state_file(path, daemon_info_text(info));
}

common::Result<DaemonInfo, common::IoError> read_daemon_info_file(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto info = parse_daemon_info(*text);
  if (!info)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, info.error().message()));
  return *info;
}

}  // namespace dorv::daemon::state_files
