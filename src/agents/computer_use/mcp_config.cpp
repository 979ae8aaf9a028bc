#include "agents/computer_use/mcp_config.hpp"

#include <nlohmann/json.hpp>

#include "agents/mcp_override/mcp_override.hpp"

namespace dorv::computer_use {

namespace {

nlohmann::ordered_json entry(const std::filesystem::path& exe, bool safe) {
  nlohmann::ordered_json e;
  e["type"] = "stdio";
  e["command"] = exe.string();
  e["args"] = {"computer-use", "mcp"};
  e["env"] = {{"DORV_ZETO_PERMISSION_MODE", safe ? "standard" : "unrestricted"}};
  e["alwaysLoad"] = false;
  return e;
}

}  // namespace

std::string claude_mcp_config_arg(const std::filesystem::path& exe, bool safe) {
  nlohmann::ordered_json cfg;
  cfg["mcpServers"]["zeto"] = entry(exe, safe);
  return "--mcp-config=" +
         cfg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> codex_mcp_config_args(const std::filesystem::path& exe, bool safe) {
  auto e = entry(exe, safe);
  std::vector<std::string> out;
  out.insert(out.end(), {"-c", "mcp_servers.zeto.command=" +
                                   mcp_override::toml_string(e["command"].get<std::string>())});
  out.insert(out.end(), {"-c", "mcp_servers.zeto.args=[\"computer-use\",\"mcp\"]"});
  out.insert(out.end(), {"-c", std::string("mcp_servers.zeto.env={DORV_ZETO_PERMISSION_MODE=\"") +
                                   (safe ? "standard" : "unrestricted") + "\"}"});
  out.insert(out.end(),
             {"-c",
              "mcp_servers.zeto.env_vars=[\"DISPLAY\",\"WAYLAND_DISPLAY\",\"XAUTHORITY\","
              "\"XDG_RUNTIME_DIR\",\"XDG_SESSION_TYPE\",\"DBUS_SESSION_BUS_ADDRESS\","
              "\"DORV_ZETO_DRIVER\",\"DORV_ZETO_NATIVE_WAYLAND\"]"});
  out.insert(out.end(), {"-c", "mcp_servers.zeto.startup_timeout_sec=180"});
  // Codex asks before each desktop tool unless the user let the driver act on its own.
  if (!safe)
    out.insert(out.end(), {"-c", "mcp_servers.zeto.default_tools_approval_mode=\"approve\""});
  return out;
}

}  // namespace dorv::computer_use
