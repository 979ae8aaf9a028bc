#pragma once
// `dorv computer-use`: what the pinned zeto-driver is and whether this desktop can use it, its
// installation, its diagnostics, the `zeto` MCP server for agents (the driver itself, or the lazy
// proxy while it is not installed) and the regeneration of the built-in snapshot.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/computer_use/driver.hpp"
#include "agents/computer_use/lazy_mcp/install.hpp"
#include "common/error.hpp"

namespace dorv::cli {
struct ComputerUsageCommand;
}

namespace dorv::computer_use {

struct ZetoStatus {
  std::string pinned_version;
  std::optional<std::string> installed_version;
  std::string manifest_url;
  std::optional<std::string> target;
  std::optional<std::string> driver;
  std::optional<lazy_mcp::DriverSource> source;
  std::optional<std::string> problem;
  DisplayMode display;
  std::optional<std::string> xauthority_repaired;
  bool native_wayland = false;
  PermissionMode default_permission_mode = PermissionMode::unrestricted;
  PermissionMode safe_permission_mode = PermissionMode::standard;
  std::vector<std::string> notes;
};

std::vector<std::string> platform_notes(const DisplayMode& d);
ZetoStatus collect_status();
nlohmann::ordered_json status_json(const ZetoStatus& s);
std::vector<std::string> status_lines(const ZetoStatus& s);

struct DriverHome {
  std::filesystem::path home;
  lazy_mcp::PinnedDriverAsset pinned;
};
common::Result<DriverHome> driver_home_and_target();
common::Result<std::filesystem::path> ensure_driver();

// None when computer use can be offered to a session, else why not.
std::optional<std::string> session_unavailable_reason();
std::string session_unavailable_message(const std::string& reason);

int run_status(bool json);
int run_install();
int run_doctor();
int run_mcp();
int run_mcp_snapshot();
int dispatch(const cli::ComputerUsageCommand& cmd);

}  // namespace dorv::computer_use
