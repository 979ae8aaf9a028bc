#include "daemon/entry/ravelproc_status.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/main/home.hpp"
#include "daemon/entry/discovery.hpp"
#include "daemon/wire/records.hpp"
#include "entry/version_dir.hpp"
#include "ravelproc/servicedef.hpp"
#include "strict_json/document.hpp"

namespace dorv::daemon::entry {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {
std::string text(const fs::path& p) {
  return common::utf8::lossy(p.native());
}
const char* kDeferred[] = {
    "broker-spawned backend adoption (the dorv daemon remains self-managed; see the daemon "
    "design note on broker adoption)",
    "Phase 8 escape-hatch removal"};
}  // namespace

ordered_json servicedef_v2_status(const fs::path& services) {
  auto home = main::home_dir();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!home || ec) return nullptr;
  auto folder = version_dir::sync_version_image(*home, exe);
  if (!folder) return nullptr;
  auto name = version_dir::service_name_from_version(*folder);
  if (!name) return nullptr;
  fs::path path = services / (*name + ".servicedef.v2");
  ordered_json o = ordered_json::object();
  o["service_name"] = *name;
  o["path"] = text(path);
  o["installed_by_dorv"] = fs::exists(path, ec);
  return o;
}

int render_ravelproc_status(const fs::path& state, bool json) {
  const fs::path services = ravelproc::servicedef::service_definition_dir();
  const fs::path v1 = services / "dorv.servicedef";
  const fs::path info_path = state / "daemon.json";
  auto recorded = state_files::read_daemon_info_file(info_path);
  const bool live = probe_live_daemon(state).has_value();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const bool broker_switch = common::env::is_one("DORV_RAVELPROC_BROKER");
  const bool disabled = common::env::is_one("RAVELPROC_DISABLE");
  const bool installed = fs::exists(v1, ec);
  const ordered_json v2 = servicedef_v2_status(services);
  const std::string mode = disabled ? "disabled-direct-daemon" : "frame-lane-with-tcp-fallback";
  const std::string wire_mode = disabled ? "json-legacy" : std::string(wire::kProtobufWord);
  const std::string summary =
      disabled ? "RAVELPROC_DISABLE=1 selects json-legacy + the direct TCP daemon endpoint; the "
                 "broker frame lane is bypassed."
               : "Dorv serves a ravelproc broker v1 frame lane (payload protocol 0x7C4C) next to "
                 "its TCP wire; the client adopts the broker session (BrokerSession::adopt) and "
                 "falls back to legacy JSON over TCP on any miss.";
  if (!json) {
    std::printf(
        "ravelproc adoption status for dorv\nservice: dorv\nisolation: SHARED_BROKER\n"
        "min_version: 2.0.0\nservicedef: %s\nservicedef installed: %s\nv2: %s\n"
        "daemon state: %s\ndaemon info: %s\nlive daemon reachable: %s\nmode: %s\n"
        "wire_mode: %s\n%s\ndeferred:\n- %s\n- %s\n",
        v1.c_str(), installed ? "true" : "false", strict_json::to_text(v2).c_str(), state.c_str(),
        info_path.c_str(), live ? "true" : "false", mode.c_str(), wire_mode.c_str(),
        summary.c_str(), kDeferred[0], kDeferred[1]);
    return 0;
  }
  ordered_json doc = ordered_json::object();
  doc["service_name"] = "dorv";
  doc["service_definition"] = {
      {"file_name", "dorv.servicedef"},
      {"directory", text(services)},
      {"path", text(v1)},
      {"directory_env_override", "RAVELPROC_SERVICE_DEF_DIR"},
      {"isolation", "SHARED_BROKER"},
      {"min_version", "2.0.0"},
      {"installed_by_dorv", installed},
      {"status", installed ? "installed" : "pending_first_daemon_bringup"}};
  ordered_json daemon = ordered_json::object();
  daemon["state_dir"] = text(state);
  daemon["info_path"] = text(info_path);
  if (recorded) {
    daemon["recorded"] = {
        {"pid", recorded->pid},
        {"port", recorded->port},
        {"dashboard_port", recorded->dashboard_port ? ordered_json(*recorded->dashboard_port)
                                                    : ordered_json(nullptr)},
        {"version", recorded->version ? ordered_json(*recorded->version) : ordered_json(nullptr)}};
  } else {
    daemon["recorded"] = nullptr;
  }
  daemon["live_reachable"] = live;
  daemon["recorded_version_matches_current"] =
      recorded ? ordered_json(recorded->version == std::string(common::kVersion))
               : ordered_json(nullptr);
  daemon["current_binary"] = ec ? ordered_json(nullptr) : ordered_json(text(exe));
  doc["daemon"] = daemon;
  doc["service_definition_v2"] = v2;
  doc["mode"] = {{"current", mode},
                 {"wire_mode", wire_mode},
                 {"summary", summary},
                 {"uses_direct_daemon_fallback", disabled},
                 {"broker_client_wired", !disabled},
                 {"adopts_broker_session", !disabled}};
  doc["environment"] = {{"RAVELPROC_DISABLE", disabled}, {"DORV_RAVELPROC_BROKER", broker_switch}};
  doc["deferred"] = {kDeferred[0], kDeferred[1]};
  std::printf("%s\n", strict_json::to_text(doc, strict_json::Style::pretty).c_str());
  return 0;
}

}  // namespace dorv::daemon::entry
