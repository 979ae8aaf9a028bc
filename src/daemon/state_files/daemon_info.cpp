#include "daemon/state_files/daemon_info.hpp"
#include "common/error.hpp"

#include "daemon/state_files/state_files.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::state_files {

using strict_json::Field;
using strict_json::Presence;

namespace {
constexpr Field kFields[] = {{"pid"},
                             {"pid_start", Presence::defaulted},
                             {"port"},
                             {"dashboard_port", Presence::defaulted},
                             {"dashboard_token", Presence::defaulted},
                             {"api_token", Presence::defaulted},
                             {"version", Presence::defaulted}};
constexpr strict_json::Record kRecord{"struct DaemonInfo", kFields, false, false};
}  // namespace

strict_json::Status read_json(strict_json::Reader& r, DaemonInfo& out) {
  return r.read_record(kRecord, [&](strict_json::Reader& f, std::size_t i) -> strict_json::Status {
    switch (i) {
      case 0:
        return f.read(out.pid);
      case 1:
        return f.read(out.pid_start);
      case 2:
        return f.read(out.port);
      case 3:
        return f.read(out.dashboard_port);
      case 4:
        return f.read(out.dashboard_token);
      case 5:
        return f.read(out.api_token);
      default:
        return f.read(out.version);
    }
  });
}

std::string daemon_info_text(const DaemonInfo& info) {
  strict_json::Writer w(strict_json::Style::pretty);
  w.begin_object();
  w.field("pid", info.pid);
  w.field("pid_start", info.pid_start);
  w.field("port", info.port);
  w.field("dashboard_port", info.dashboard_port);
  w.field("dashboard_token", info.dashboard_token);
  w.field("api_token", info.api_token);
  w.field("version", info.version);
  w.end_object();
  return w.take();
}

common::Result<DaemonInfo, std::string> parse_daemon_info(std::string_view text) {
  auto r = strict_json::parse<DaemonInfo>(text);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

common::Result<void, client::IoError> write_daemon_info_file(const std::filesystem::path& path,
                                                             const DaemonInfo& info) {
  return write_state_file(path, daemon_info_text(info));
}

common::Result<DaemonInfo, client::IoError> read_daemon_info_file(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto info = parse_daemon_info(*text);
  if (!info)
    return std::unexpected(client::IoError::of(client::IoError::Kind::InvalidData, info.error()));
  return *info;
}

}  // namespace dorv::daemon::state_files
